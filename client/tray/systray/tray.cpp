/*
 * Keeps the whole menu tree in one Model behind one mutex, and hands every change on to the
 * backend in call order. Item, Tray and Batch hold a shared_ptr to that Model, and Item also holds
 * one to its Node; each public call locks, edits the node, and passes at most one Change through
 * emit. While a Batch is open, those changes are held back and sent on together. Clicks come in
 * through Backend::Events or Tray::click and go one of two ways: they settle a Waiter blocked in
 * waitAny, or they start a served item's handler through the task starter. Quit, removal and
 * destruction wake waiting listeners with Closed.
 */
#include "systray/tray.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace systray {
namespace detail {

// One listener blocked in waitClick/waitAny. It lives on the listener's stack and is registered
// with every node it waits on; whoever settles it (a click, a removal, quit) does so under the
// model lock, so it cannot vanish while being settled.
struct Waiter {
  std::condition_variable cv;
  bool done = false;
  WaitStatus status = WaitStatus::TimedOut;
  // Position in the list given to waitAny; status and index are read only once done is true.
  size_t index = 0;
};

struct Node {
  uint64_t id = 0;
  // Weak so a child never keeps its parent alive; children own each other through the children
  // vector, and top-level nodes have an empty parent.
  std::weak_ptr<Node> parent;
  std::string title, tooltip;
  bool enabled = true, visible = true, checkable = false, checked = false;
  std::vector<uint8_t> icon;
  bool templateIcon = false;
  // Once set it is never cleared. A node created under a removed parent starts with it set and
  // keeps id 0.
  bool removed = false;
  std::vector<std::shared_ptr<Node>> children;
  // The size_t is the node's index in that waiter's waitAny list, so one Waiter can sit on several
  // nodes under different indexes.
  std::vector<std::pair<Waiter*, size_t>> waiters;  // oldest first
  // Set by Item::serve: clicks start this on a task instead of waking a listener.
  std::shared_ptr<const std::function<void()>> handler;
  Overlap overlap = Overlap::Drop;
  bool busy = false;  // a task of an earlier click runs (Overlap::Drop only)
};

// Everything below is guarded by mu, node fields included. Backend::apply runs under mu, which
// is what keeps the changes in the order the calls were made.
struct Model {
  std::mutex mu;
  std::unique_ptr<Backend> backend;
  // Starts at 1 because 0 means "top level" in Change::parent and "no item" in Item::id; ids are
  // never reused.
  uint64_t nextId = 1;
  std::vector<std::shared_ptr<Node>> items;
  // Holds only nodes that are not retired, so click and listenerCount find nothing for a removed
  // id.
  std::unordered_map<uint64_t, std::shared_ptr<Node>> live;
  std::vector<uint8_t> icon;
  bool templateIcon = false;
  std::string tooltip;
  std::shared_ptr<const std::function<void()>> onLeftClick;
  TaskStarter startTask;
  // Counted when handed on, so changes held in a batch count only when endBatch flushes them.
  uint64_t changes = 0;
  int batchDepth = 0;        // open Batches
  std::vector<Change> held;  // their changes, for the backend once the last one ends
  bool quit = false;  // every queue reads Closed from here on
  bool gone = false;  // the Tray is destroyed: nothing reaches a backend any more

  // Caller holds mu. The count still grows when there is no backend, which lets tests check
  // changeCount with a null backend.
  void emit(const Change& c) {
    if (gone) return;
    if (batchDepth > 0) {
      held.push_back(c);
      return;
    }
    ++changes;
    if (backend) backend->apply(c);
  }

  void endBatch() {
    std::lock_guard lk(mu);
    // Nested batches: with two open, the inner end leaves depth 1 and returns; the outer end
    // reaches 0 and flushes both batches' changes in one applyAll.
    if (--batchDepth > 0 || held.empty()) return;
    std::vector<Change> batch;
    // Swapping empties held even when gone, so a later batch never resends these changes.
    batch.swap(held);
    if (gone) return;
    changes += batch.size();
    if (backend) backend->applyAll(batch);
  }

  static void settle(Waiter* w, WaitStatus status, size_t index) {
    // The first settlement wins; a click arriving after removal, or a second click, finds done set
    // and is skipped by click's loop.
    if (w->done) return;
    w->done = true;
    w->status = status;
    w->index = index;
    w->cv.notify_one();
  }

  static void closeQueue(Node& n) {
    for (auto& [w, index] : n.waiters) settle(w, WaitStatus::Closed, index);
  }

  void closeAllQueues() {
    for (auto& [id, n] : live) closeQueue(*n);
  }

  // Marks the subtree removed and closes its queues; the caller unlinks the top node.
  void retire(Node& n) {
    n.removed = true;
    // Erasing from live first makes any click on this id Dropped from now on, even while the
    // caller still unlinks the top node.
    live.erase(n.id);
    closeQueue(n);
    n.handler.reset();  // a task already started keeps its own reference
    for (auto& c : n.children) retire(*c);
  }

  bool deliverable(const Node& n) const {
    if (n.removed || !n.enabled || !n.visible) return false;
    // A nested item sits in a submenu that cannot open while its parent is hidden or disabled.
    for (auto p = n.parent.lock(); p; p = p->parent.lock())
      if (!p->enabled || !p->visible) return false;
    return true;
  }

  // A served item that would take a click now.
  bool idle(const Node& n) const { return n.handler && !n.busy && startTask; }

  // Starts the handler of a served item for one click; mu held.
  ClickResult serveLocked(const std::shared_ptr<Model>& self, const std::shared_ptr<Node>& n) {
    if (!idle(*n)) return ClickResult::Dropped;
    const bool drop = n->overlap == Overlap::Drop;
    // Set before starting, so a second click while the task runs fails idle and is Dropped.
    if (drop) n->busy = true;
    std::weak_ptr<Model> weak = self;
    // The handler is copied into the task, so retire's reset does not free it mid-run. The Model
    // is held weakly so a long task does not keep a destroyed tray's model alive.
    auto task = [weak, n, handler = n->handler, drop] {
      // Runs on the new task, after the starter has returned and let go of the lock.
      struct Done {
        const std::weak_ptr<Model>& weak;
        const std::shared_ptr<Node>& n;
        bool drop;
        // Clears busy when the task body ends, even if the handler throws. If the Model is already
        // gone, nothing needs clearing.
        ~Done() {
          if (!drop) return;
          if (auto m = weak.lock()) {
            std::lock_guard lk(m->mu);
            n->busy = false;
          }
        }
      } done{weak, n, drop};
      (*handler)();
    };
    bool started = false;
    try {
      started = startTask(std::move(task));
    } catch (...) {
      started = false;  // a starter that throws refuses like one that says so
    }
    if (!started) {
      // A refused start frees the item again; for Overlap::Start busy was never set, so this
      // changes nothing.
      n->busy = false;
      return ClickResult::Dropped;
    }
    return ClickResult::Delivered;
  }

  ClickResult click(const std::shared_ptr<Model>& self, uint64_t id) {
    std::lock_guard lk(mu);
    if (quit) return ClickResult::Dropped;
    auto it = live.find(id);
    if (it == live.end() || !deliverable(*it->second)) return ClickResult::Dropped;
    // A served item never wakes listeners, even if some are waiting on it.
    if (it->second->handler) return serveLocked(self, it->second);
    // Oldest waiter first: one click wakes exactly one listener, and entries already settled but
    // not yet unregistered are passed over.
    for (auto& [w, index] : it->second->waiters) {
      if (!w->done) {
        settle(w, WaitStatus::Clicked, index);
        return ClickResult::Delivered;
      }
    }
    return ClickResult::Dropped;
  }

  Item add(const std::shared_ptr<Model>& self, const std::shared_ptr<Node>& parent, std::string_view title,
           std::string_view tooltip, bool checkable, bool checked) {
    // The node is filled before taking the lock, to keep the locked part short.
    auto n = std::make_shared<Node>();
    n->title = title;
    n->tooltip = tooltip;
    n->checkable = checkable;
    n->checked = checked;
    std::lock_guard lk(mu);
    // Such a handle is non-empty but has id 0 and is not in live, so every update on it returns
    // early and removed() reads true.
    if (gone || (parent && parent->removed)) {
      // Adding under a removed item changes nothing: the handle reads as removed.
      n->removed = true;
      return Item(self, n);
    }
    n->id = nextId++;
    n->parent = parent;
    (parent ? parent->children : items).push_back(n);
    live.emplace(n->id, n);
    Change c{Change::Kind::Add};
    c.id = n->id;
    c.parent = parent ? parent->id : 0;
    c.text = n->title;
    c.text2 = n->tooltip;
    c.flag = checkable;
    c.flag2 = checked;
    emit(c);
    return Item(self, n);
  }

  // Applies fn to a live node; fn returns the change to hand on, or nothing when the call
  // changed nothing.
  template <class Fn>
  void update(const std::shared_ptr<Node>& n, Fn fn) {
    if (!n) return;
    std::lock_guard lk(mu);
    if (n->removed || gone) return;
    std::optional<Change> c = fn(*n);
    if (c) {
      c->id = n->id;
      emit(*c);
    }
  }

  template <class T>
  T read(const std::shared_ptr<Node>& n, T Node::*field) {
    // No removed check, so a removed item still reads its last values.
    if (!n) return T{};
    std::lock_guard lk(mu);
    return (*n).*field;
  }

  static AnyClick waitAny(const std::vector<Item>& items, std::optional<std::chrono::milliseconds> timeout) {
    std::shared_ptr<Model> m;
    // The Model of the first usable item decides which tray is waited on; items of any other Model
    // are ignored by mine.
    for (auto& it : items)
      if (it.node_ && it.model_) {
        m = it.model_;
        break;
      }
    if (!m) return {WaitStatus::Closed, 0};
    auto mine = [&](const Item& it) { return it.node_ && it.model_ == m; };

    std::unique_lock lk(m->mu);
    // Checked before registering: if any item is already removed or the tray has quit, the call
    // returns Closed at once with the first such index.
    for (size_t i = 0; i < items.size(); ++i)
      if (mine(items[i]) && (items[i].node_->removed || m->quit)) return {WaitStatus::Closed, i};

    // Lives on this stack; settle can only reach it through the node lists, and it is taken off
    // every one of them before return.
    Waiter w;
    for (size_t i = 0; i < items.size(); ++i)
      if (mine(items[i])) items[i].node_->waiters.emplace_back(&w, i);
    // The predicate guards against spurious wakeups; a click that settles just as the timeout
    // expires still counts as settled.
    auto settled = [&] { return w.done; };
    if (timeout)
      w.cv.wait_for(lk, *timeout, settled);
    else
      w.cv.wait(lk, settled);
    // Unregisters under the lock so no node keeps a pointer to this stack frame; a node listed
    // twice loses both entries.
    for (auto& it : items) {
      if (!mine(it)) continue;
      auto& ws = it.node_->waiters;
      ws.erase(std::remove_if(ws.begin(), ws.end(), [&](auto& r) { return r.first == &w; }), ws.end());
    }
    if (!w.done) return {WaitStatus::TimedOut, 0};
    return {w.status, w.index};
  }
};

// Deep copy of the subtree; the caller holds mu, as snapshot does.
void snapshotInto(const Node& n, ItemState& s) {
  s.id = n.id;
  s.title = n.title;
  s.tooltip = n.tooltip;
  s.enabled = n.enabled;
  s.visible = n.visible;
  s.checkable = n.checkable;
  s.checked = n.checked;
  s.icon = n.icon;
  s.templateIcon = n.templateIcon;
  s.children.resize(n.children.size());
  for (size_t i = 0; i < n.children.size(); ++i) snapshotInto(*n.children[i], s.children[i]);
}

// Pre-order search: a parent is checked before its children, and earlier siblings before later
// ones, so the first matching title wins.
const ItemState* findIn(const std::vector<ItemState>& items, std::string_view title) {
  for (auto& s : items) {
    if (s.title == title) return &s;
    if (auto* f = findIn(s.children, title)) return f;
  }
  return nullptr;
}

}  // namespace detail

using detail::Node;
using Kind = Change::Kind;

namespace {

std::optional<Change> setFlag(bool& field, bool value, Kind kind) {
  if (field == value) return std::nullopt;
  field = value;
  Change c{kind};
  c.flag = value;
  return c;
}

std::optional<Change> setImage(std::vector<uint8_t>& icon, bool& isTemplate, std::vector<uint8_t>&& png,
                               bool asTemplate, Kind kind) {
  // Either different bytes or a switch between colour and template counts as a change; the same
  // bytes set through the other setter still emit.
  if (isTemplate == asTemplate && icon == png) return std::nullopt;
  icon = std::move(png);
  isTemplate = asTemplate;
  Change c{kind};
  // Copies the stored bytes, since icon now owns what was moved in.
  c.png = icon;
  return c;
}

}  // namespace

// 0 for an empty handle and for one made under a removed parent.
uint64_t Item::id() const { return node_ ? node_->id : 0; }

void Item::setTitle(std::string_view title) {
  if (!model_) return;
  model_->update(node_, [&](Node& n) -> std::optional<Change> {
    if (n.title == title) return std::nullopt;
    n.title = title;
    Change c{Kind::Title};
    c.text = n.title;
    return c;
  });
}

void Item::setTooltip(std::string_view tooltip) {
  if (!model_) return;
  model_->update(node_, [&](Node& n) -> std::optional<Change> {
    if (n.tooltip == tooltip) return std::nullopt;
    n.tooltip = tooltip;
    Change c{Kind::Tooltip};
    c.text = n.tooltip;
    return c;
  });
}

void Item::setIcon(std::vector<uint8_t> png) {
  if (!model_) return;
  // If the node is removed, fn never runs and png is simply dropped.
  model_->update(
      node_, [&](Node& n) { return setImage(n.icon, n.templateIcon, std::move(png), false, Kind::Icon); });
}

void Item::setTemplateIcon(std::vector<uint8_t> png) {
  if (!model_) return;
  model_->update(node_, [&](Node& n) {
    return setImage(n.icon, n.templateIcon, std::move(png), true, Kind::TemplateIcon);
  });
}

void Item::enable() {
  if (model_) model_->update(node_, [](Node& n) { return setFlag(n.enabled, true, Kind::Enabled); });
}
void Item::disable() {
  if (model_) model_->update(node_, [](Node& n) { return setFlag(n.enabled, false, Kind::Enabled); });
}
void Item::show() {
  if (model_) model_->update(node_, [](Node& n) { return setFlag(n.visible, true, Kind::Visible); });
}
void Item::hide() {
  if (model_) model_->update(node_, [](Node& n) { return setFlag(n.visible, false, Kind::Visible); });
}
void Item::check() {
  if (model_) model_->update(node_, [](Node& n) { return setFlag(n.checked, true, Kind::Checked); });
}
void Item::uncheck() {
  if (model_) model_->update(node_, [](Node& n) { return setFlag(n.checked, false, Kind::Checked); });
}

void Item::remove() {
  if (!model_) return;
  auto* m = model_.get();
  // m stays valid because this handle's model_ keeps the Model alive for the whole call.
  m->update(node_, [m](Node& n) -> std::optional<Change> {
    auto parent = n.parent.lock();
    // Unlinked from its siblings first; retire then marks the whole subtree, yet only one Remove
    // change goes out for all of it.
    auto& siblings = parent ? parent->children : m->items;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [&](auto& s) { return s.get() == &n; }),
                   siblings.end());
    m->retire(n);
    return Change{Kind::Remove};
  });
}

std::string Item::title() const { return model_ ? model_->read(node_, &Node::title) : std::string(); }
bool Item::checked() const { return model_ && model_->read(node_, &Node::checked); }
bool Item::disabled() const { return model_ && !model_->read(node_, &Node::enabled); }
bool Item::hidden() const { return model_ && !model_->read(node_, &Node::visible); }
// An empty handle reads as removed, while the other readers return false or empty for it.
bool Item::removed() const { return !model_ || model_->read(node_, &Node::removed); }

Item Item::addSubItem(std::string_view title, std::string_view tooltip) {
  if (!model_ || !node_) return {};
  return model_->add(model_, node_, title, tooltip, false, false);
}

Item Item::addSubItemCheckbox(std::string_view title, std::string_view tooltip, bool checked) {
  if (!model_ || !node_) return {};
  return model_->add(model_, node_, title, tooltip, true, checked);
}

WaitStatus Item::waitClick(std::optional<std::chrono::milliseconds> timeout) {
  // A one-item waitAny; the index is meaningless here and dropped.
  return detail::Model::waitAny({*this}, timeout).status;
}

void Item::serve(std::function<void()> handler, Overlap overlap) {
  if (!model_ || !node_) return;
  // A null handler clears serving, and clicks go back to waiting listeners. The shared_ptr lets
  // tasks already started keep the old handler alive.
  auto h = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard lk(model_->mu);
  if (node_->removed) return;
  node_->handler = std::move(h);
  node_->overlap = overlap;
}

AnyClick waitAny(const std::vector<Item>& items, std::optional<std::chrono::milliseconds> timeout) {
  return detail::Model::waitAny(items, timeout);
}

const ItemState* Snapshot::find(std::string_view title) const { return detail::findIn(items, title); }

// With a null backend, no events are attached; clicks can then only come through Tray::click.
Tray::Tray(std::unique_ptr<Backend> backend) : model_(std::make_shared<detail::Model>()) {
  model_->backend = std::move(backend);
  if (!model_->backend) return;
  std::weak_ptr<detail::Model> weak = model_;
  Backend::Events events;
  // Both events hold the Model weakly, so a backend calling them after the Tray is gone gets
  // Dropped or false.
  events.click = [weak](uint64_t id) {
    auto m = weak.lock();
    return m ? m->click(m, id) : ClickResult::Dropped;
  };
  events.leftClick = [weak] {
    auto m = weak.lock();
    if (!m) return false;
    std::shared_ptr<const std::function<void()>> handler;
    {
      std::lock_guard lk(m->mu);
      // Copied under the lock and run outside it, so the handler may call back into the tray.
      if (!m->gone) handler = m->onLeftClick;
    }
    if (!handler) return false;
    (*handler)();
    return true;
  };
  model_->backend->attach(std::move(events));
}

Tray::~Tray() {
  std::unique_ptr<Backend> backend;
  {
    std::lock_guard lk(model_->mu);
    // gone is set before closing the queues, so a listener that wakes and acts on its items
    // reaches no backend.
    model_->gone = true;
    model_->quit = true;
    model_->closeAllQueues();
    backend = std::move(model_->backend);
  }
  // Destroyed outside the lock: a backend may join a ready thread that still touches items.
  backend.reset();
}

void Tray::run(std::function<void()> onReady, std::function<void()> onExit) {
  Backend* backend = model_->backend.get();
  if (backend) backend->run(std::move(onReady), std::move(onExit));
  // However the loop ended, no click can come any more: wake the listeners.
  std::lock_guard lk(model_->mu);
  // quit may already have closed the queues; doing it twice would only re-settle Waiters that are
  // already done.
  if (!model_->quit) {
    model_->quit = true;
    model_->closeAllQueues();
  }
}

void Tray::quit() {
  std::lock_guard lk(model_->mu);
  if (model_->quit) return;
  model_->quit = true;
  model_->closeAllQueues();
  // Called under mu, like apply, so it must not wait for the GUI either.
  if (model_->backend) model_->backend->quit();
}

bool Tray::quitRequested() const {
  std::lock_guard lk(model_->mu);
  return model_->quit;
}

void Tray::setIcon(std::vector<uint8_t> png) {
  std::lock_guard lk(model_->mu);
  auto c = setImage(model_->icon, model_->templateIcon, std::move(png), false, Kind::TrayIcon);
  if (c) model_->emit(*c);
}

void Tray::setTemplateIcon(std::vector<uint8_t> png) {
  std::lock_guard lk(model_->mu);
  auto c = setImage(model_->icon, model_->templateIcon, std::move(png), true, Kind::TrayTemplateIcon);
  if (c) model_->emit(*c);
}

void Tray::setTooltip(std::string_view tooltip) {
  std::lock_guard lk(model_->mu);
  if (model_->tooltip == tooltip) return;
  model_->tooltip = tooltip;
  Change c{Kind::TrayTooltip};
  c.text = model_->tooltip;
  model_->emit(c);
}

void Tray::setOnLeftClick(std::function<void()> handler) {
  auto h = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard lk(model_->mu);
  model_->onLeftClick = std::move(h);
}

void Tray::setTaskStarter(TaskStarter starter) {
  TaskStarter old;
  {
    std::lock_guard lk(model_->mu);
    // The starter is only called under mu, so swapping under mu ensures no call of the old one is
    // still running once the lock is released.
    old = std::exchange(model_->startTask, std::move(starter));
  }
  // Destroyed outside the lock: what the old starter captured may own tray items.
}

Item Tray::addMenuItem(std::string_view title, std::string_view tooltip) {
  return model_->add(model_, nullptr, title, tooltip, false, false);
}

Item Tray::addMenuItemCheckbox(std::string_view title, std::string_view tooltip, bool checked) {
  return model_->add(model_, nullptr, title, tooltip, true, checked);
}

ClickResult Tray::click(uint64_t id) { return model_->click(model_, id); }

bool Tray::leftClick() {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lk(model_->mu);
    handler = model_->onLeftClick;
  }
  // Unlike the backend's event, this path does not check gone; it runs whatever handler is set.
  if (!handler) return false;
  (*handler)();  // outside the lock: the handler may well touch the menu
  return true;
}

Snapshot Tray::snapshot() const {
  std::lock_guard lk(model_->mu);
  Snapshot s;
  s.icon = model_->icon;
  s.templateIcon = model_->templateIcon;
  s.tooltip = model_->tooltip;
  s.items.resize(model_->items.size());
  for (size_t i = 0; i < model_->items.size(); ++i) detail::snapshotInto(*model_->items[i], s.items[i]);
  return s;
}

uint64_t Tray::changeCount() const {
  std::lock_guard lk(model_->mu);
  return model_->changes;
}

// The Batch holds the Model itself, so it may outlive the Tray; endBatch then finds gone and
// discards the held changes.
Batch::Batch(Tray* tray) : model_(tray ? tray->model_ : nullptr) {
  if (!model_) return;
  std::lock_guard lk(model_->mu);
  ++model_->batchDepth;
}

Batch::~Batch() {
  if (model_) model_->endBatch();
}

size_t Tray::listenerCount(uint64_t id) const {
  std::lock_guard lk(model_->mu);
  auto it = model_->live.find(id);
  if (it == model_->live.end()) return 0;
  auto& ws = it->second->waiters;
  // Example: two waiters, one just settled by a click but not yet unregistered, gives 1; a served
  // idle item adds one more.
  const bool served = model_->idle(*it->second);
  return static_cast<size_t>(std::count_if(ws.begin(), ws.end(), [](auto& r) { return !r.first->done; })) +
         (served ? 1 : 0);
}

void* Tray::nativeStatusItem() const {
  std::lock_guard lk(model_->mu);
  // Read under mu because the destructor moves the backend out under the same lock.
  return model_->backend ? model_->backend->nativeStatusItem() : nullptr;
}

bool Tray::simulateSystemExit() {
  Backend* backend = model_->backend.get();
  return backend && backend->simulateSystemExit();
}

}  // namespace systray
