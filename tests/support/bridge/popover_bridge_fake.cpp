/*
 * Records every native popover show, update and hide in one process-wide list behind a mutex.
 * Tests can read the list, fetch the latest card JSON, or replay a row click. The click goes to
 * the portable side with the context of the latest show.
 */
#include "support/bridge/popover_bridge_fake.h"

#include <mutex>

#include "platform/native_bridge.h"

namespace vt::test {

namespace {
std::mutex mu;
// A function-local static, so the list exists on first use from any of the native entry points.
std::vector<PopoverCall>& calls() {
  static std::vector<PopoverCall> c;
  return c;
}
void record(PopoverCall c) {
  std::lock_guard lock(mu);
  calls().push_back(std::move(c));
}
}  // namespace

std::vector<PopoverCall> popoverCalls() {
  std::lock_guard lock(mu);
  return calls();
}

void resetPopoverCalls() {
  std::lock_guard lock(mu);
  calls().clear();
}

// Hide entries carry no JSON and are skipped, so after a hide this still returns the card last
// shown or updated.
std::string lastPopoverJSON() {
  std::lock_guard lock(mu);
  for (auto it = calls().rbegin(); it != calls().rend(); ++it)
    if (it->kind != PopoverCall::Hide) return it->json;
  return {};
}

void clickPopoverRow(const std::string& id) {
  void* ctx = nullptr;
  {
    std::lock_guard lock(mu);
    // The scan stops at the latest Show. Updates and hides do not count, and with no show at all
    // the click is sent with a null context.
    for (auto it = calls().rbegin(); it != calls().rend() && !ctx; ++it)
      if (it->kind == PopoverCall::Show) ctx = it->ctx;
  }
  // The card reports the click and stays as it is: the portable side closes it when the row's
  // action runs.
  vt_tray_popover_clicked(ctx, id.c_str());
}

}  // namespace vt::test

// A null JSON text is recorded as an empty array.
extern "C" void vt_tray_show_popover(void* ctx, const char* json) {
  vt::test::record({vt::test::PopoverCall::Show, ctx, json ? json : "[]"});
}
extern "C" void vt_tray_update_popover(void* ctx, const char* json) {
  vt::test::record({vt::test::PopoverCall::Update, ctx, json ? json : "[]"});
}
extern "C" void vt_tray_hide_popover(void* ctx) { vt::test::record({vt::test::PopoverCall::Hide, ctx, {}}); }
