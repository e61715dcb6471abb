/*
 * Tests for the tray model: clicks reaching waiting listeners, removal and its closed queues,
 * no-op updates, the order and batching of changes sent to the backend, the run loop, and served
 * items. Most tests use the TrayTest fixture over the memory backend. The order and batch tests
 * use RecordingBackend instead, which appends every change it gets to a shared Recorder that the
 * test reads afterwards. A listener is started on an async thread by listen(), and awaitListeners
 * spins until the tray reports it waiting, because a click with nobody waiting is dropped.
 * ServedItemTest installs a HeldTasks starter so that served handlers queue up and run only when
 * the test calls runOne.
 */
#include "systray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/log_capture.h"

using namespace std::chrono_literals;
using systray::Change;
using systray::ClickResult;
using systray::Item;
using systray::Tray;
using systray::WaitStatus;

namespace {

// Records what reaches the backend, in the order it arrives.
struct Recorder {
  // Guards all four fields; the backend methods lock it, and the tests lock it before reading.
  std::mutex mu;
  std::vector<Change> changes;
  std::vector<size_t> steps;  // how many changes each call handed over
  // Counted by quit(); TrayQuit expects exactly one after two calls to tray.quit().
  int quits = 0;
};

// Replaces the backend's calls with records only; run returns at once and calls neither callback.
class RecordingBackend : public systray::Backend {
 public:
  explicit RecordingBackend(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void apply(const Change& c) override {
    std::lock_guard lk(r_->mu);
    r_->changes.push_back(c);
    // apply records a step of 1 and applyAll records the size of its batch, so steps.back() == 3
    // after a three-change batch proves a single applyAll call.
    r_->steps.push_back(1);
  }
  void applyAll(const std::vector<Change>& cs) override {
    std::lock_guard lk(r_->mu);
    r_->changes.insert(r_->changes.end(), cs.begin(), cs.end());
    r_->steps.push_back(cs.size());
  }
  void run(std::function<void()>, std::function<void()>) override {}
  void quit() override {
    std::lock_guard lk(r_->mu);
    ++r_->quits;
  }

 private:
  // Shared with the test, so the recorder outlives the backend that the Tray owns and destroys.
  std::shared_ptr<Recorder> r_;
};

// Blocks until a listener waits on the item, so that a click can be aimed at a waiting queue.
void awaitListeners(Tray& tray, const Item& item, size_t n = 1) {
  // A failing ASSERT here returns only from this helper, so the calling test goes on and its later
  // expectations fail as well.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tray.listenerCount(item.id()) < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no listener showed up";
    std::this_thread::yield();
  }
}

// The handle is copied into the task, so the wait does not depend on the caller's Item staying in
// scope; mutable lets the lambda call waitClick on that copy.
std::future<WaitStatus> listen(Item item, std::chrono::milliseconds timeout = 10s) {
  return std::async(std::launch::async, [item, timeout]() mutable { return item.waitClick(timeout); });
}

class TrayTest : public ::testing::Test {
 protected:
  // Every TEST_F gets its own fresh Tray, so items from one test never show up in another.
  Tray tray{systray::makeMemoryBackend()};
};

TEST_F(TrayTest, ClickWithoutListenerIsDroppedNotQueued) {
  Item item = tray.addMenuItem("Open", "");
  // Nobody is waiting yet, so the click is Dropped.
  EXPECT_EQ(tray.click(item.id()), ClickResult::Dropped);

  // The dropped click must not be waiting for the next listener.
  EXPECT_EQ(item.waitClick(50ms), WaitStatus::TimedOut);
}

TEST_F(TrayTest, ClickReachesWaitingListenerOnce) {
  Item item = tray.addMenuItem("Open", "");
  auto got = listen(item);
  awaitListeners(tray, item);
  EXPECT_EQ(tray.click(item.id()), ClickResult::Delivered);
  // The listener has its click; a second one finds nobody waiting, even before it wakes.
  EXPECT_EQ(tray.click(item.id()), ClickResult::Dropped);
  EXPECT_EQ(got.get(), WaitStatus::Clicked);
}

TEST_F(TrayTest, EachWaitingListenerTakesOneClick) {
  Item item = tray.addMenuItem("Open", "");
  // Two listeners take two clicks, one each, and the third click finds the queue empty.
  auto a = listen(item), b = listen(item);
  awaitListeners(tray, item, 2);
  EXPECT_EQ(tray.click(item.id()), ClickResult::Delivered);
  EXPECT_EQ(tray.click(item.id()), ClickResult::Delivered);
  EXPECT_EQ(tray.click(item.id()), ClickResult::Dropped);
  EXPECT_EQ(a.get(), WaitStatus::Clicked);
  EXPECT_EQ(b.get(), WaitStatus::Clicked);
}

TEST_F(TrayTest, ItemsThatCannotBeClickedDeliverNothing) {
  struct Case {
    const char* name;
    std::function<void(Item& parent, Item& item)> setup;
  };
  // Two cases change the item itself and two change only its parent; a child under a hidden or
  // disabled parent drops clicks as well.
  const Case cases[] = {
      {"disabled", [](Item&, Item& i) { i.disable(); }},
      {"hidden", [](Item&, Item& i) { i.hide(); }},
      {"parent hidden", [](Item& p, Item&) { p.hide(); }},
      {"parent disabled", [](Item& p, Item&) { p.disable(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item parent = tray.addMenuItem("Parent", "");
    Item item = parent.addSubItem("Child", "");
    c.setup(parent, item);
    // The short timeout turns a late-arriving click into a failure, since the listener must end
    // TimedOut rather than Clicked.
    auto got = listen(item, 300ms);
    awaitListeners(tray, item);
    EXPECT_EQ(tray.click(item.id()), ClickResult::Dropped);
    EXPECT_EQ(got.get(), WaitStatus::TimedOut);
    // Removing the parent also removes the child, so each case starts again from an empty menu.
    parent.remove();
  }
}

TEST_F(TrayTest, ClickNeverTogglesCheckMark) {
  // Both starting states are tried, so a toggle in either direction would be caught.
  for (bool initial : {false, true}) {
    Item item = tray.addMenuItemCheckbox("Auto", "", initial);
    auto got = listen(item);
    awaitListeners(tray, item);
    ASSERT_EQ(tray.click(item.id()), ClickResult::Delivered);
    EXPECT_EQ(got.get(), WaitStatus::Clicked);
    EXPECT_EQ(item.checked(), initial);
    // The snapshot is checked as well as the handle, so the model's stored state is covered too.
    EXPECT_EQ(tray.snapshot().find("Auto")->checked, initial);
    item.remove();
  }
}

TEST_F(TrayTest, WaitAnyHandsOverTheClickedItem) {
  Item a = tray.addMenuItem("A", ""), b = tray.addMenuItem("B", ""), c = tray.addMenuItem("C", "");
  // The empty Item() at index 1 is skipped but still counted, so c, the fourth entry, is reported
  // at index 3.
  auto got = std::async(std::launch::async, [&] { return systray::waitAny({a, Item(), b, c}, 10s); });
  awaitListeners(tray, c);
  ASSERT_EQ(tray.click(c.id()), ClickResult::Delivered);
  auto r = got.get();
  EXPECT_EQ(r.status, WaitStatus::Clicked);
  EXPECT_EQ(r.index, 3u);
  // The listener is gone from every queue it waited on.
  EXPECT_EQ(tray.listenerCount(a.id()), 0u);
  EXPECT_EQ(tray.click(a.id()), ClickResult::Dropped);
}

TEST_F(TrayTest, WaitAnyReportsClosedQueueAndTimeout) {
  Item a = tray.addMenuItem("A", ""), b = tray.addMenuItem("B", "");
  // With no click at all, the 20ms wait ends TimedOut.
  EXPECT_EQ(systray::waitAny({a, b}, 20ms).status, WaitStatus::TimedOut);

  auto got = std::async(std::launch::async, [&] { return systray::waitAny({a, b}, 10s); });
  // Waiting until b has a listener makes sure Closed comes from the removal waking it, not from
  // the already-closed path tested below.
  awaitListeners(tray, b);
  b.remove();
  auto r = got.get();
  EXPECT_EQ(r.status, WaitStatus::Closed);
  // The index is b's position in the list {a, b}.
  EXPECT_EQ(r.index, 1u);

  // Already closed: answered at once.
  r = systray::waitAny({a, b});
  EXPECT_EQ(r.status, WaitStatus::Closed);
  EXPECT_EQ(r.index, 1u);
  // Nothing to wait on at all.
  EXPECT_EQ(systray::waitAny({}).status, WaitStatus::Closed);
  // A list that holds only empty handles is answered Closed at once, just like an empty list.
  EXPECT_EQ(systray::waitAny({Item(), Item()}).status, WaitStatus::Closed);
  EXPECT_EQ(Item().waitClick(), WaitStatus::Closed);
}

TEST_F(TrayTest, RemovalClosesNestedQueuesAndDropsTheSubtree) {
  Item keep = tray.addMenuItem("Keep", "");
  Item top = tray.addMenuItem("Top", "");
  Item mid = top.addSubItem("Mid", "");
  Item leaf = mid.addSubItemCheckbox("Leaf", "", true);
  // keep gets a short timeout, so TimedOut shows that removing a sibling subtree leaves its queue
  // open.
  auto wTop = listen(top), wMid = listen(mid), wLeaf = listen(leaf), wKeep = listen(keep, 300ms);
  for (auto* i : {&top, &mid, &leaf, &keep}) awaitListeners(tray, *i);

  // One removal closes the queues of top, mid and leaf, all three levels.
  top.remove();
  EXPECT_EQ(wTop.get(), WaitStatus::Closed);
  EXPECT_EQ(wMid.get(), WaitStatus::Closed);
  EXPECT_EQ(wLeaf.get(), WaitStatus::Closed);
  EXPECT_EQ(wKeep.get(), WaitStatus::TimedOut);

  for (auto* i : {&top, &mid, &leaf}) {
    EXPECT_TRUE(i->removed());
    EXPECT_EQ(i->waitClick(), WaitStatus::Closed);
    EXPECT_EQ(tray.click(i->id()), ClickResult::Dropped);
  }
  EXPECT_FALSE(keep.removed());
  auto snap = tray.snapshot();
  // Only keep is left at the top level; the whole removed subtree is gone from the snapshot.
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0].title, "Keep");
  EXPECT_EQ(snap.find("Leaf"), nullptr);
}

TEST_F(TrayTest, OperationsOnRemovedItemChangeNothing) {
  // Each operation is applied to a removed item and to its removed nested child, and the change
  // count must not move.
  const std::pair<const char*, std::function<void(Item&)>> ops[] = {
      {"setTitle", [](Item& i) { i.setTitle("New"); }},
      {"setTooltip", [](Item& i) { i.setTooltip("tip"); }},
      {"setIcon",
       [](Item& i) {
         i.setIcon({1, 2, 3});
       }},
      {"setTemplateIcon",
       [](Item& i) {
         i.setTemplateIcon({1, 2, 3});
       }},
      {"disable", [](Item& i) { i.disable(); }},
      {"hide", [](Item& i) { i.hide(); }},
      {"check", [](Item& i) { i.check(); }},
      {"remove", [](Item& i) { i.remove(); }},
      {"addSubItem", [](Item& i) { EXPECT_TRUE(i.addSubItem("Sub", "").removed()); }},
      {"addSubItemCheckbox", [](Item& i) { EXPECT_TRUE(i.addSubItemCheckbox("Sub", "", true).removed()); }},
  };
  Item parent = tray.addMenuItem("Parent", "");
  Item item = parent.addSubItemCheckbox("Old", "", false);
  Item nested = item.addSubItem("Nested", "");
  // Removing the parent marks both item and nested as removed before any operation runs.
  parent.remove();
  auto before = tray.changeCount();
  for (auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    for (Item* i : {&item, &nested}) op(*i);
    EXPECT_EQ(tray.changeCount(), before);
    // The handle still reports the state it had at removal: titled Old, unchecked and enabled.
    EXPECT_EQ(item.title(), "Old");
    EXPECT_FALSE(item.checked());
    EXPECT_FALSE(item.disabled());
    EXPECT_TRUE(tray.snapshot().items.empty());
  }
  // Empty handles are just as inert.
  Item none;
  none.setTitle("x");
  none.remove();
  // On an empty handle, addSubItem returns an item that converts to false.
  EXPECT_FALSE(none.addSubItem("x", ""));
  EXPECT_TRUE(none.removed());
  EXPECT_EQ(tray.changeCount(), before);
}

TEST_F(TrayTest, UpdatesThatChangeNothingDoNotReachTheBackend) {
  struct Case {
    const char* name;
    std::function<void(Tray&, Item&)> op;
  };
  // Each case runs three times: the first call may change something, and the second and third must
  // add no change.
  const Case cases[] = {
      {"title", [](Tray&, Item& i) { i.setTitle("Same"); }},
      {"tooltip", [](Tray&, Item& i) { i.setTooltip("Tip"); }},
      {"icon",
       [](Tray&, Item& i) {
         i.setIcon({9, 9});
       }},
      {"template icon",
       [](Tray&, Item& i) {
         i.setTemplateIcon({9, 9});
       }},
      {"enable", [](Tray&, Item& i) { i.enable(); }},
      {"disable", [](Tray&, Item& i) { i.disable(); }},
      {"show", [](Tray&, Item& i) { i.show(); }},
      {"hide", [](Tray&, Item& i) { i.hide(); }},
      {"check", [](Tray&, Item& i) { i.check(); }},
      {"uncheck", [](Tray&, Item& i) { i.uncheck(); }},
      {"tray icon", [](Tray& t, Item&) { t.setIcon({7}); }},
      {"tray template icon", [](Tray& t, Item&) { t.setTemplateIcon({7}); }},
      {"tray tooltip", [](Tray& t, Item&) { t.setTooltip("Status"); }},
  };
  // The item already has the title Same and the tooltip Tip and starts unchecked, so those cases
  // change nothing even on their first call.
  Item item = tray.addMenuItemCheckbox("Same", "Tip", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.op(tray, item);  // may or may not change something
    auto after = tray.changeCount();
    c.op(tray, item);
    c.op(tray, item);
    EXPECT_EQ(tray.changeCount(), after);
  }
  // The same bytes as the other kind of image are a change.
  auto before = tray.changeCount();
  item.setIcon({9, 9});
  // After the template icon case the item holds {9, 9} as a template image; setIcon with the same
  // bytes switches the kind, which counts as one change and clears templateIcon.
  EXPECT_EQ(tray.changeCount(), before + 1);
  EXPECT_FALSE(tray.snapshot().find("Same")->templateIcon);
}

TEST(TrayOrder, ChangesReachTheBackendInTheOrderMade) {
  auto rec = std::make_shared<Recorder>();
  // The Tray takes ownership of the backend, while rec stays with the test for the replay below.
  Tray tray(std::make_unique<RecordingBackend>(rec));
  std::vector<Item> items;
  for (int i = 0; i < 4; ++i)
    items.push_back(tray.addMenuItemCheckbox("item" + std::to_string(i), "", false));

  // Threads race on the same items with every kind of call; whatever order the model settles
  // on, the backend must see the very same order, or its mirror drifts from the model.
  std::vector<std::thread> threads;
  // Six threads make 400 calls each; seeding with t makes each thread's sequence repeat from run
  // to run, though the interleaving still varies.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int n = 0; n < 400; ++n) {
        // The first draw picks one of the four items and the second picks the operation.
        Item& it = items[rng() % items.size()];
        switch (rng() % 8) {
          case 0:
            it.setTitle("t" + std::to_string(t) + "-" + std::to_string(n));
            break;
          case 1:
            it.check();
            break;
          case 2:
            it.uncheck();
            break;
          case 3:
            it.hide();
            break;
          case 4:
            it.show();
            break;
          case 5:
            it.setTooltip(std::to_string(rng() % 3));
            break;
          case 6:
            // Adds a child and renames it at once, so a Title change follows an Add for a
            // brand-new id.
            it.addSubItem("sub" + std::to_string(n), "").setTitle("renamed");
            break;
          case 7:
            // Only at n = 0, 50, 100 and so on: a two-level subtree is built and removed, so the
            // backend sees the Remove of a parent that still has children.
            if (n % 50 == 0) {
              Item nested = it.addSubItem("gone", "");
              nested.addSubItem("gone too", "");
              nested.remove();
            }
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Replay what the backend saw into a mirror of its own.
  struct Mirror {
    std::string title, tooltip;
    bool visible = true, checked = false;
    uint64_t parent = 0;
    std::vector<uint64_t> children;
  };
  // The mirror is keyed by item id, and top holds the top-level ids in the order they were added.
  std::map<uint64_t, Mirror> mirror;
  std::vector<uint64_t> top;
  // Erases an id along with all of its descendants, depth first.
  std::function<void(uint64_t)> drop = [&](uint64_t id) {
    for (auto c : mirror[id].children) drop(c);
    mirror.erase(id);
  };
  for (const Change& c : rec->changes) {
    using K = Change::Kind;
    switch (c.kind) {
      case K::Add:
        ASSERT_TRUE(c.parent == 0 || mirror.count(c.parent)) << "child added before its parent";
        // Add carries the title in text, the tooltip in text2, the check state in flag2 and the
        // parent id; new items start visible.
        mirror[c.id] = {c.text, c.text2, true, c.flag2, c.parent, {}};
        (c.parent ? mirror[c.parent].children : top).push_back(c.id);
        break;
      case K::Title:
        ASSERT_TRUE(mirror.count(c.id));
        mirror[c.id].title = c.text;
        break;
      case K::Tooltip:
        ASSERT_TRUE(mirror.count(c.id));
        mirror[c.id].tooltip = c.text;
        break;
      case K::Visible:
        ASSERT_TRUE(mirror.count(c.id));
        mirror[c.id].visible = c.flag;
        break;
      case K::Checked:
        ASSERT_TRUE(mirror.count(c.id));
        mirror[c.id].checked = c.flag;
        break;
      case K::Remove: {
        ASSERT_TRUE(mirror.count(c.id));
        // The id is unlinked from its parent's children, or from top, before its subtree is
        // dropped.
        auto& sib = mirror[c.id].parent ? mirror[mirror[c.id].parent].children : top;
        sib.erase(std::find(sib.begin(), sib.end(), c.id));
        drop(c.id);
        break;
      }
      default:
        // None of the racing threads touches icons or the tray itself, so any other kind of change
        // would mean a stray change.
        FAIL() << "unexpected change kind";
    }
  }
  // Walks the snapshot and the mirror side by side, position by position and level by level.
  std::function<void(const std::vector<systray::ItemState>&, const std::vector<uint64_t>&)> compare =
      [&](const auto& states, const auto& ids) {
        ASSERT_EQ(states.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
          const Mirror& m = mirror[ids[i]];
          EXPECT_EQ(states[i].id, ids[i]);
          EXPECT_EQ(states[i].title, m.title);
          EXPECT_EQ(states[i].tooltip, m.tooltip);
          EXPECT_EQ(states[i].visible, m.visible);
          EXPECT_EQ(states[i].checked, m.checked);
          compare(states[i].children, m.children);
        }
      };
  compare(tray.snapshot().items, top);
  // Every change the model counts reached the backend once, whether by apply or inside applyAll.
  EXPECT_EQ(tray.changeCount(), rec->changes.size());
}

// A menu open on screen must go from the old entries to the new ones at once: whatever is
// changed during a batch, on any thread, reaches the backend in one call, in the order made,
// when the outermost batch ends.
TEST(TrayBatch, ChangesMadeMeanwhileReachTheBackendInOneStep) {
  auto rec = std::make_shared<Recorder>();
  Tray tray(std::make_unique<RecordingBackend>(rec));
  Item old = tray.addMenuItem("Old", "");
  auto handedOver = [&] {
    std::lock_guard lk(rec->mu);
    return rec->changes.size();
  };
  const size_t before = handedOver();
  {
    // The outer batch; the nested batch ending inside it flushes nothing, because only the
    // outermost end hands changes over.
    systray::Batch step(&tray);
    old.hide();
    {
      systray::Batch nested(&tray);
      tray.addMenuItem("New", "");
    }
    // The other thread's change is held with the batch; the join returns, so setTooltip does not
    // block waiting for the batch to end.
    std::thread([&] { tray.setTooltip("from another thread"); }).join();
    EXPECT_EQ(handedOver(), before) << "nothing reaches the screen half-way";
    // The change count also stays put until the batch ends, even though the model already holds
    // the new state.
    EXPECT_EQ(tray.changeCount(), before);
    EXPECT_EQ(tray.snapshot().find("New")->title, "New") << "the model itself is current";
  }
  // Three changes: Visible from hide, Add from the New item and TrayTooltip from the other thread.
  EXPECT_EQ(tray.changeCount(), before + 3);
  std::lock_guard lk(rec->mu);  // the backend's lock is taken under the tray's, never around it
  ASSERT_EQ(rec->changes.size(), before + 3);
  // A single step of three shows that all of them went over in one applyAll call.
  EXPECT_EQ(rec->steps.back(), 3u);
  EXPECT_EQ(rec->changes[before].kind, Change::Kind::Visible);
  EXPECT_EQ(rec->changes[before + 1].kind, Change::Kind::Add);
  EXPECT_EQ(rec->changes[before + 2].kind, Change::Kind::TrayTooltip);
  systray::Batch none(nullptr);  // no tray: nothing to hold
}

TEST(TrayQuit, QuitWakesListenersOnceAndSkipsOnExit) {
  auto rec = std::make_shared<Recorder>();
  Tray tray(std::make_unique<RecordingBackend>(rec));
  Item a = tray.addMenuItem("A", ""), b = a.addSubItem("B", "");
  auto wa = listen(a), wb = listen(b);
  auto wany = std::async(std::launch::async, [&] { return systray::waitAny({a, b}, 10s); });
  // Each item has two listeners, its own plain waiter and the shared waitAny.
  awaitListeners(tray, a, 2);
  awaitListeners(tray, b, 2);

  tray.quit();
  // Quitting twice must call the backend's quit only once, as rec->quits shows below.
  tray.quit();
  EXPECT_EQ(wa.get(), WaitStatus::Closed);
  EXPECT_EQ(wb.get(), WaitStatus::Closed);
  EXPECT_EQ(wany.get().status, WaitStatus::Closed);
  EXPECT_TRUE(tray.quitRequested());
  EXPECT_EQ(rec->quits, 1);
  // Listeners that come back afterwards learn at once that nothing more will come.
  EXPECT_EQ(a.waitClick(), WaitStatus::Closed);
  EXPECT_EQ(tray.click(a.id()), ClickResult::Dropped);
}

TEST(TrayRun, MemoryLoopRunsReadyOnItsOwnThreadUntilQuit) {
  Tray tray(systray::makeMemoryBackend());
  Item item = tray.addMenuItem("Exit", "");
  std::atomic<int> exits{0};
  std::thread::id readyThread;
  // Kept to show that ready runs on a thread other than the one that called run.
  auto main = std::this_thread::get_id();
  // The memory loop returns once ready calls quit.
  tray.run(
      [&] {
        readyThread = std::this_thread::get_id();
        tray.quit();
      },
      [&] { ++exits; });
  EXPECT_NE(readyThread, main);
  // Quitting from ready does not call onExit; only a system exit does, as tested below.
  EXPECT_EQ(exits, 0);
  // After run returns the tray has quit, so a new wait is Closed at once.
  EXPECT_EQ(item.waitClick(), WaitStatus::Closed);
}

// A system with no thread to spare for the ready callback ends nothing: the loop tries again,
// without end, until it gets one or is quit; the log tells of each run of refusals once.
TEST(TrayRun, ARefusedReadyThreadIsTriedAgainUntilItStartsOrTheLoopEnds) {
  struct Case {
    const char* name;
    int refusals;  // INT_MAX: refused for as long as the loop runs
  } cases[] = {{"the third try starts", 2}, {"quit while refused", INT_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::test::LogCapture log;
    std::atomic<int> tries{0};
    // The factory throws an EAGAIN system_error for its first c.refusals calls and starts a real
    // thread after that.
    systray::ReadyThread refusing{[&tries, &c](std::function<void()> fn) {
                                    if (tries++ < c.refusals)
                                      throw std::system_error(EAGAIN, std::generic_category());
                                    return std::thread(std::move(fn));
                                  },
                                  1ms};
    Tray tray(systray::makeMemoryBackend(refusing));
    std::atomic<bool> ready{false};
    std::thread quitter;
    // With refusals that never end, the quitter waits for three tries and then quits, so run can
    // return without ready ever starting.
    if (c.refusals == INT_MAX)
      quitter = std::thread([&] {
        while (tries < 3) std::this_thread::yield();
        tray.quit();
      });
    tray.run(
        [&] {
          ready = true;
          tray.quit();
        },
        nullptr);
    if (quitter.joinable()) quitter.join();
    // ready ran only in the case where the refusals end.
    EXPECT_EQ(ready.load(), c.refusals != INT_MAX);
    // The refusal is logged once per run of refusals, however many tries fail; the text shown is
    // strerror's message for EAGAIN.
    EXPECT_EQ(log.sink->count("ready task not started: Resource temporarily unavailable"), 1);
    // The start after refusals logs how many tries were refused, here 2; the never-started case
    // logs no start at all.
    EXPECT_EQ(log.sink->count("ready task started (2 tries refused)"), c.refusals == 2 ? 1 : 0);
  }
}

TEST(TrayRun, SystemExitCallsOnExitOnceAndEndsTheLoop) {
  Tray tray(systray::makeMemoryBackend());
  Item item = tray.addMenuItem("Exit", "");
  std::atomic<int> exits{0};
  std::thread::id exitThread;
  // The first simulated system exit returns true, and onExit then runs on the thread that called
  // run.
  tray.run([&] { EXPECT_TRUE(tray.simulateSystemExit()); },
           [&] {
             exitThread = std::this_thread::get_id();
             ++exits;
           });
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exitThread, std::this_thread::get_id());
  // Once the loop has ended, a second simulated exit reports false.
  EXPECT_FALSE(tray.simulateSystemExit());
  EXPECT_EQ(item.waitClick(), WaitStatus::Closed);
}

TEST(TrayRun, QuitBeforeRunReturnsAtOnceWithoutReady) {
  Tray tray(systray::makeMemoryBackend());
  // Quit before run: run returns without calling ready and without making a status item.
  tray.quit();
  bool ready = false;
  tray.run([&] { ready = true; }, nullptr);
  EXPECT_FALSE(ready);
  EXPECT_EQ(tray.nativeStatusItem(), nullptr);
}

TEST_F(TrayTest, LeftClickHandlerTakesTheClickWhileSet) {
  // With no handler set, leftClick reports false.
  EXPECT_FALSE(tray.leftClick());
  int calls = 0;
  tray.setOnLeftClick([&] {
    ++calls;
    tray.addMenuItem("added by handler", "");  // the handler may touch the menu
  });
  EXPECT_TRUE(tray.leftClick());
  EXPECT_EQ(calls, 1);
  // Clearing the handler with nullptr makes leftClick report false again without calling the old
  // handler.
  tray.setOnLeftClick(nullptr);
  EXPECT_FALSE(tray.leftClick());
  EXPECT_EQ(calls, 1);
}

TEST_F(TrayTest, InvalidUtf8TitlesAreKeptAsGiven) {
  const std::string cut = "Caf\xc3";  // a byte cut through "é"
  // Bytes that are not valid UTF-8, used for titles and tooltips both.
  const std::string junk = "\xff\xfe\x80 title";
  Item a = tray.addMenuItem(cut, junk);
  Item b = a.addSubItem(junk, cut);
  b.setTitle(junk + cut);
  // The title is stored exactly as given, with no replacement or trimming.
  EXPECT_EQ(a.title(), cut);
  auto snap = tray.snapshot();
  // find matches the exact bytes of the concatenated title.
  ASSERT_NE(snap.find(junk + cut), nullptr);
  EXPECT_EQ(snap.find(cut)->tooltip, junk);
}

TEST_F(TrayTest, SnapshotKeepsOrderAndFindSearchesDepthFirst) {
  Item a = tray.addMenuItem("A", "tip A");
  // "dup" exists both under A and at the top level; find returns the nested one, because the
  // depth-first search visits A's children before the next top-level item.
  Item a1 = a.addSubItem("dup", "nested");
  tray.addMenuItem("dup", "top");
  a1.setTemplateIcon({1, 2});
  tray.addMenuItemCheckbox("C", "", true).disable();
  tray.setTooltip("Agent");
  tray.setIcon({5});

  auto snap = tray.snapshot();
  ASSERT_EQ(snap.items.size(), 3u);
  EXPECT_EQ(snap.items[0].title, "A");
  EXPECT_EQ(snap.items[1].title, "dup");
  EXPECT_EQ(snap.items[2].title, "C");
  EXPECT_TRUE(snap.items[2].checkable);
  EXPECT_TRUE(snap.items[2].checked);
  EXPECT_FALSE(snap.items[2].enabled);
  EXPECT_EQ(snap.find("dup")->tooltip, "nested");
  // The nested "dup" got its image through setTemplateIcon, so it is flagged as a template.
  EXPECT_TRUE(snap.find("dup")->templateIcon);
  EXPECT_EQ(snap.find("dup")->icon, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(snap.find("missing"), nullptr);
  EXPECT_EQ(snap.tooltip, "Agent");
  EXPECT_EQ(snap.icon, std::vector<uint8_t>{5});
  // The tray icon was set with setIcon, so the tray-level flag stays false.
  EXPECT_FALSE(snap.templateIcon);
}

TEST(TrayLifetime, ItemsOutlivingTheTrayAreInert) {
  // Declared outside the scope, so the handle lives on after the tray is destroyed.
  Item item;
  std::future<WaitStatus> waiting;
  {
    Tray tray(systray::makeMemoryBackend());
    item = tray.addMenuItem("A", "");
    waiting = listen(item);
    awaitListeners(tray, item);
  }
  // Destroying the tray wakes the waiting listener with Closed.
  EXPECT_EQ(waiting.get(), WaitStatus::Closed);
  item.setTitle("B");
  item.addSubItem("C", "").remove();
  item.remove();
  EXPECT_EQ(item.waitClick(), WaitStatus::Closed);
  // Changes on the orphaned handle do nothing, and its title stays A.
  EXPECT_EQ(item.title(), "A");
}

// Keeps the tasks that clicks on served items start, so that a test runs each when it likes.
struct HeldTasks {
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
  // refuse makes the starter return false; throwing makes it throw EAGAIN before it even takes the
  // lock.
  bool refuse = false;
  bool throwing = false;

  systray::TaskStarter starter() {
    return [this](std::function<void()> fn) {
      if (throwing) throw std::system_error(EAGAIN, std::generic_category());
      std::lock_guard lk(mu);
      if (refuse) return false;
      tasks.push_back(std::move(fn));
      return true;
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return tasks.size();
  }
  // Runs the oldest task on this thread (which holds none of the tray's locks).
  void runOne() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      ASSERT_FALSE(tasks.empty());
      // Oldest first; the lock is released before fn runs, so the task can call back into the
      // starter without deadlocking on mu.
      fn = std::move(tasks.front());
      tasks.erase(tasks.begin());
    }
    fn();
  }
};

class ServedItemTest : public TrayTest {
 protected:
  // Every served item's click in these tests queues its task in held instead of running it.
  void SetUp() override { tray.setTaskStarter(held.starter()); }
  HeldTasks held;
  std::atomic<int> handled{0};
  // Returns a handler that only counts its calls in handled.
  std::function<void()> count() {
    return [this] { ++handled; };
  }
};

TEST_F(ServedItemTest, EachClickStartsTheHandlerOnATaskAndDropWaitsForItToReturn) {
  struct Case {
    systray::Overlap overlap;
    ClickResult secondClick;  // while the first click's task has not returned
  };
  // With Drop, a second click while the first task is still out is Dropped; with Start, it starts
  // a second task.
  for (const Case& c : {Case{systray::Overlap::Drop, ClickResult::Dropped},
                        Case{systray::Overlap::Start, ClickResult::Delivered}}) {
    SCOPED_TRACE(c.overlap == systray::Overlap::Drop ? "Drop" : "Start");
    handled = 0;
    Item item = tray.addMenuItem("Row", "");
    item.serve(count(), c.overlap);
    // Serving registers exactly one standing listener on the item.
    EXPECT_EQ(tray.listenerCount(item.id()), 1u);

    EXPECT_EQ(tray.click(item.id()), ClickResult::Delivered);
    EXPECT_EQ(handled, 0) << "the handler runs on the task, not on the clicking thread";
    EXPECT_EQ(tray.click(item.id()), c.secondClick);
    // One queued task under Drop and two under Start.
    const size_t started = held.size();
    while (held.size() > 0) held.runOne();
    EXPECT_EQ(handled, static_cast<int>(started));

    // Once the tasks have returned the row takes the next click.
    EXPECT_EQ(tray.listenerCount(item.id()), 1u);
    EXPECT_EQ(tray.click(item.id()), ClickResult::Delivered);
    // Runs the task from the last click before the item is removed.
    held.runOne();
    item.remove();
  }
}

TEST_F(ServedItemTest, RemovalEndsTheHandlingAndLetsGoOfTheHandler) {
  Item parent = tray.addMenuItem("Section", "");
  Item row = parent.addSubItem("Row", "");
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  // The handler holds a copy of captured; after reset that copy is the only owner, and watch sees
  // when it goes.
  row.serve([this, captured] { ++handled; });
  captured.reset();

  ASSERT_EQ(tray.click(row.id()), ClickResult::Delivered);
  parent.remove();
  // After removal, a click on the row is dropped.
  EXPECT_EQ(tray.click(row.id()), ClickResult::Dropped);
  EXPECT_FALSE(watch.expired()) << "the task already started keeps what it needs";
  held.runOne();
  EXPECT_EQ(handled, 1);
  // Once the task already started has returned, nothing holds the handler any longer, so its
  // captured value is freed.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(held.size(), 0u);

  // Serving a removed item does nothing.
  row.serve(count());
  EXPECT_EQ(tray.click(row.id()), ClickResult::Dropped);
}

TEST_F(ServedItemTest, NothingStartsForItemsThatCannotBeClickedOrOnceTheTrayQuits) {
  Item hidden = tray.addMenuItem("Hidden", "");
  // Served first, then hidden, so the hide must also stop clicks.
  hidden.serve(count());
  hidden.hide();
  Item underDisabled = tray.addMenuItem("Off", "");
  Item nested = underDisabled.addSubItem("Row", "");
  nested.serve(count());
  // Disabling the parent makes the served child unclickable as well.
  underDisabled.disable();
  EXPECT_EQ(tray.click(hidden.id()), ClickResult::Dropped);
  EXPECT_EQ(tray.click(nested.id()), ClickResult::Dropped);

  Item row = tray.addMenuItem("Row", "");
  row.serve(count());
  // After quit, a click starts nothing and queues no task.
  tray.quit();
  EXPECT_EQ(tray.click(row.id()), ClickResult::Dropped);
  EXPECT_EQ(held.size(), 0u);
}

TEST_F(ServedItemTest, ARefusedTaskCountsAsNoneAndTheRowStaysFree) {
  Item row = tray.addMenuItem("Row", "");
  row.serve(count());

  // A starter that returns false turns the click into Dropped.
  held.refuse = true;
  EXPECT_EQ(tray.click(row.id()), ClickResult::Dropped);
  held.refuse = false;
  // A starter that throws is also Dropped; the exception does not leave click.
  held.throwing = true;
  EXPECT_EQ(tray.click(row.id()), ClickResult::Dropped);
  held.throwing = false;
  EXPECT_EQ(tray.listenerCount(row.id()), 1u) << "a refused start must not leave the row busy";
  EXPECT_EQ(tray.click(row.id()), ClickResult::Delivered);
  held.runOne();
  EXPECT_EQ(handled, 1);

  // Without a starter nothing can start.
  tray.setTaskStarter(nullptr);
  // Without a starter, the served row has no listener left.
  EXPECT_EQ(tray.listenerCount(row.id()), 0u);
  EXPECT_EQ(tray.click(row.id()), ClickResult::Dropped);
}

TEST_F(ServedItemTest, AHandlerThatThrowsStillFreesItsRow) {
  Item row = tray.addMenuItem("Row", "");
  // The handler throws on the task, so the exception comes out of runOne on the test thread.
  row.serve([] { throw std::runtime_error("boom"); });
  ASSERT_EQ(tray.click(row.id()), ClickResult::Delivered);
  EXPECT_THROW(held.runOne(), std::runtime_error);
  // The row takes clicks again even though its handler threw.
  EXPECT_EQ(tray.click(row.id()), ClickResult::Delivered);
}

}  // namespace
