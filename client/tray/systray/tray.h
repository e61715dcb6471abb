// The tray library: one status item in the menu bar with an icon, a tooltip and a menu of items.
//
// The menu model lives here, in portable code; a Backend mirrors it into a real status item (Qt)
// or keeps nothing at all (the in-memory backend that tests inspect through snapshot()).
//
// Semantics the program relies on:
//  - a click is handed to an item's queue only while a listener waits on it, otherwise dropped;
//    disabled or hidden items deliver nothing; a click never toggles a check mark by itself;
//  - an item served by a handler (Item::serve) needs no listener: each click starts the handler
//    on a task of its own, so an item that nobody clicks holds no thread;
//  - removing an item removes its nested items and closes all their click queues (a waiting
//    listener wakes and learns that the queue is closed); operations on a removed item do nothing;
//  - every call is safe from any thread, never waits for the GUI thread, and takes effect in the
//    order made; an update that changes nothing does not reach the backend;
//  - titles may hold invalid UTF-8 (a byte cut) without harm.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace systray {

namespace detail {
struct Node;
struct Model;
}  // namespace detail

enum class WaitStatus { Clicked, Closed, TimedOut };

// What a served item does with a click that comes while the task of an earlier click still runs.
enum class Overlap {
  Drop,   // the item is busy until the task returns; the click is dropped, as one that finds no
          // listener waiting
  Start,  // the click starts a task of its own beside the running one
};

// Starts fn on a task of its own; false when no task could be started (fn then never runs).
using TaskStarter = std::function<bool(std::function<void()> fn)>;

// How a backend starts the thread of the ready callback. Tests replace it to play a system that
// has no thread to spare.
struct ReadyThread {
  // Starts fn on a new thread; throws std::system_error, as std::thread does, when the system
  // refuses one. Empty: std::thread.
  std::function<std::thread(std::function<void()> fn)> start;
  // A refused start is tried again this much later, from the loop, which goes on meanwhile.
  std::chrono::milliseconds retryAfter{1000};
};

// A handle to one menu item. Copyable; a default-constructed handle is "no item" and every
// operation on it does nothing.
class Item {
 public:
  Item() = default;
  explicit operator bool() const { return node_ != nullptr; }
  uint64_t id() const;
  bool operator==(const Item& o) const { return node_ == o.node_; }

  void setTitle(std::string_view title);
  void setTooltip(std::string_view tooltip);
  void setIcon(std::vector<uint8_t> png);          // colour image
  void setTemplateIcon(std::vector<uint8_t> png);  // template image, tinted by the menu's appearance
  void enable();
  void disable();
  void show();
  void hide();
  void check();
  void uncheck();
  void remove();

  // Current model state (for readers of the program; a removed item reads as it was last).
  std::string title() const;
  bool checked() const;
  bool disabled() const;
  bool hidden() const;
  bool removed() const;

  Item addSubItem(std::string_view title, std::string_view tooltip);
  Item addSubItemCheckbox(std::string_view title, std::string_view tooltip, bool checked);

  // Blocks until a click reaches this item (Clicked) or its queue is closed (Closed).
  WaitStatus waitClick(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Serves every later click with handler, run through the tray's task starter (see
  // Tray::setTaskStarter) instead of waking a listener. A click is dropped while the item is
  // busy (Overlap::Drop), when no starter is set or when it refuses the task; nothing is started
  // for a click once the item is removed or the tray quits. Removal lets go of the handler.
  void serve(std::function<void()> handler, Overlap overlap = Overlap::Drop);

 private:
  friend class Tray;
  friend struct detail::Model;
  Item(std::shared_ptr<detail::Model> m, std::shared_ptr<detail::Node> n)
      : model_(std::move(m)), node_(std::move(n)) {}
  std::shared_ptr<detail::Model> model_;
  std::shared_ptr<detail::Node> node_;
};

struct AnyClick {
  WaitStatus status = WaitStatus::Closed;
  size_t index = 0;  // which item of the list, when Clicked or Closed
};

// Waits on several items at once, like a select over their click queues: the first click that
// reaches one of them is handed here. Closed when one of the queues is closed (index tells which).
// Empty handles are skipped, as are items of another Tray than the first item's; with no item
// left to wait on the result is Closed at once. After Tray::quit every queue reads Closed.
AnyClick waitAny(const std::vector<Item>& items,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// One change of the model, as handed to a backend in order.
struct Change {
  enum class Kind {
    TrayIcon,
    TrayTemplateIcon,
    TrayTooltip,
    Add,  // parent (0 = top level), title, tooltip, checkable, checked
    Title,
    Tooltip,
    Icon,
    TemplateIcon,
    Enabled,
    Visible,
    Checked,
    Remove,  // the item together with all its nested items
  };
  Kind kind;
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string text;   // title or tooltip
  std::string text2;  // tooltip for Add
  std::vector<uint8_t> png;
  bool flag = false;   // enabled / visible / checked / checkable
  bool flag2 = false;  // checked for Add
};

enum class ClickResult { Delivered, Dropped };

// What a backend does with the model. apply() is called from any thread, in order, never while
// the caller would have to wait for the GUI; run() runs the event loop on the calling thread.
// apply() runs under the model's lock: it must neither block on the GUI nor call back into the
// Tray or its items.
class Backend {
 public:
  // Where a backend reports what the user did. Safe to call from any thread (the GUI thread in
  // practice) and after the Tray is gone (then they do nothing).
  struct Events {
    std::function<ClickResult(uint64_t id)> click;  // a click on an item
    std::function<bool()> leftClick;                // true when a left-click handler took it
  };

  virtual ~Backend() = default;
  // Called once by the Tray before any change is applied.
  virtual void attach(Events events) { (void)events; }
  virtual void apply(const Change& change) = 0;
  // Several changes that belong together (see Batch): a backend with a screen of its own shows
  // them in one step. By default they are applied one by one.
  virtual void applyAll(const std::vector<Change>& changes) {
    for (const Change& c : changes) apply(c);
  }
  // Runs the loop; calls ready() once on a thread of its own once the status item exists (when
  // the system refuses that thread, it is tried again, see ReadyThread, until the loop ends);
  // returns after quit(). exit() is called only when the operating system ends the application.
  virtual void run(std::function<void()> ready, std::function<void()> exit) = 0;
  virtual void quit() = 0;
  // Test side: behave as if the operating system ended the application (exit runs, then run()
  // returns). False when the backend cannot simulate it.
  virtual bool simulateSystemExit() { return false; }
  // The platform's own status item object for native calls (Qt: the QSystemTrayIcon*); exists
  // from construction on. nullptr when there is none.
  virtual void* nativeStatusItem() const { return nullptr; }
};

// Snapshot of the menu tree, for tests and diagnostics.
struct ItemState {
  uint64_t id = 0;
  std::string title, tooltip;
  bool enabled = true, visible = true, checkable = false, checked = false;
  std::vector<uint8_t> icon;
  bool templateIcon = false;
  std::vector<ItemState> children;
};
struct Snapshot {
  std::vector<uint8_t> icon;
  bool templateIcon = false;
  std::string tooltip;
  std::vector<ItemState> items;
  // Depth-first search by title; nullptr when absent.
  const ItemState* find(std::string_view title) const;
};

class Tray {
 public:
  explicit Tray(std::unique_ptr<Backend> backend);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the loop on the calling thread (see Backend::run). Returns after quit().
  void run(std::function<void()> onReady, std::function<void()> onExit);
  // Ends the loop; effective at most once; does not call onExit. Wakes every waiting listener.
  void quit();
  bool quitRequested() const;

  void setIcon(std::vector<uint8_t> png);
  void setTemplateIcon(std::vector<uint8_t> png);
  void setTooltip(std::string_view tooltip);
  // While set, a left click on the status item calls it instead of opening the menu. nullptr clears.
  void setOnLeftClick(std::function<void()> handler);
  // How clicks on served items start their tasks. It is called under the tray's lock, so it must
  // not call back into the tray; a task it starts may. nullptr clears: clicks on served items
  // are dropped from then on, and once this returns no call of the old starter is under way.
  void setTaskStarter(TaskStarter starter);

  Item addMenuItem(std::string_view title, std::string_view tooltip);
  Item addMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked);

  // Backend and test side.
  ClickResult click(uint64_t id);  // a click on an item
  // A left click on the status item: true when a handler took it (else the menu would open).
  bool leftClick();
  Snapshot snapshot() const;
  // Number of changes handed to the backend so far (a no-op update adds none).
  uint64_t changeCount() const;
  // Memory backend: as if the operating system ended the application while run() runs.
  bool simulateSystemExit();
  // The backend's native status item (see Backend::nativeStatusItem), for the native bridge.
  void* nativeStatusItem() const;
  // Listeners waiting on the item right now (0 for an unknown or removed item); a served item
  // that would take a click now counts as one.
  size_t listenerCount(uint64_t id) const;

 private:
  friend class Batch;
  std::shared_ptr<detail::Model> model_;
};

// Holds back every change made meanwhile, from any thread, and hands them to the backend
// together, in order, when the outermost Batch ends: a menu open on screen goes from the old
// entries to the new ones in one step, never through the states in between. Keep it short: the
// status item and the menu stand still until it ends. A null tray makes it do nothing.
class Batch {
 public:
  explicit Batch(Tray* tray);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  std::shared_ptr<detail::Model> model_;
};

// A backend that keeps nothing (the Tray's snapshot() is the state to inspect); run() calls ready
// on a thread of its own and blocks until quit(). The ready thread is joined when the backend is
// destroyed, so run() returns even while ready still runs.
std::unique_ptr<Backend> makeMemoryBackend(ReadyThread readyThread = {});

namespace detail {
// Starts ready on a thread of its own into thread; false when the system refused it. The first
// refusal of a run is logged, and so is the start that ends the run; refused counts the run.
bool startReadyThread(const ReadyThread& how, const std::function<void()>& ready, std::thread& thread,
                      int& refused);
}  // namespace detail

}  // namespace systray
