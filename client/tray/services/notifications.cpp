#include "services/notifications.h"

#include <memory>

#include "base/log.h"
#include "base/textfmt.h"
#include "platform/native_bridge.h"
#include "services/app.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/dialogs.h"
#include "services/trusted_server_url.h"

namespace vt {

namespace {

constexpr Duration kDedupWindow = 5min;
constexpr Duration kMinGap = 30s;
constexpr size_t kPruneAbove = 64;
// display notification returns as soon as the notification is handed over; a run this long
// means osascript hung, and the notification is given up.
constexpr std::chrono::seconds kNotifyTimeout{30};

// Records a notice shown now. The caller holds notifMu.
NoticeSlot recordLocked(App& app, std::string title, std::string text, MonoTime now) {
  NoticeSlot slot{std::move(title), std::move(text), now, ++app.notifClaims, app.notifLastAny, std::nullopt};
  const std::string key = slot.title + " " + slot.text;
  if (auto it = app.notifLastByText.find(key); it != app.notifLastByText.end())
    slot.previousSameText = it->second;
  app.notifLastByText[key] = now;
  app.notifLastAny = now;
  app.notifLastAnyClaim = slot.claim;
  if (app.notifLastByText.size() > kPruneAbove) {
    std::erase_if(app.notifLastByText, [&](const auto& e) { return now - e.second > kDedupWindow; });
  }
  return slot;
}

// Hands a title and a text to osascript; false when the notice did not reach the user.
bool post(App& app, const std::string& title, const std::string& text) {
  CommandSpec job;
  job.program = "osascript";
  job.args = {"-e", "display notification \"" + escapeAppleScript(text) + "\" with title \"" +
                        escapeAppleScript(title) + "\""};
  job.timeout = kNotifyTimeout;
  const CommandResult r = app.runner.run(job);
  if (r.ok()) return true;
  logf("notification not shown: %s", oneLineExcerpt(r.error).c_str());
  return false;
}

// A notice that never reached the user leaves the throttle as it found it, so that the next
// notice is not held back by one nobody saw.
void releaseSlot(App& app, const NoticeSlot& slot) {
  std::lock_guard lock(app.notifMu);
  if (app.notifLastAnyClaim == slot.claim) {
    app.notifLastAny = slot.previousAny;
    app.notifLastAnyClaim = 0;
  }
  auto it = app.notifLastByText.find(slot.title + " " + slot.text);
  if (it == app.notifLastByText.end() || it->second != slot.at) return;
  if (slot.previousSameText)
    it->second = *slot.previousSameText;
  else
    app.notifLastByText.erase(it);
}

}  // namespace

std::string noticeLine(const std::string& text) {
  std::string line = escapeControls(text);
  if (line.size() <= kNoticeMaxBytes) return line;
  // Already one line: the excerpt only cuts it, on a character boundary, and adds the mark.
  return oneLineExcerpt(line, kNoticeMaxBytes - 3);
}

std::optional<NoticeSlot> claimNoticeSlot(App& app, const std::string& title, const std::string& text) {
  std::string shownTitle = noticeLine(title), shownText = noticeLine(text);
  const std::string key = shownTitle + " " + shownText;
  const MonoTime now = app.clock.mono();
  std::lock_guard lock(app.notifMu);
  auto it = app.notifLastByText.find(key);
  if (it != app.notifLastByText.end() && now - it->second < kDedupWindow) return std::nullopt;
  // Dropped here without being recorded, so the same text can show once the gap has passed.
  if (app.notifLastAny != MonoTime{} && now - app.notifLastAny < kMinGap) return std::nullopt;
  return recordLocked(app, std::move(shownTitle), std::move(shownText), now);
}

void postNotice(App& app, const NoticeSlot& slot) {
  if (!post(app, slot.title, slot.text)) releaseSlot(app, slot);
}

bool postNoticeOnTask(App& app, NoticeSlot slot) {
  auto shared = std::make_shared<const NoticeSlot>(std::move(slot));
  if (app.go([&app, shared] { postNotice(app, *shared); })) return true;
  releaseSlot(app, *shared);
  return false;
}

void showNotification(App& app, const std::string& title, const std::string& text) {
  // notifMu is released before osascript runs, so one slow script never holds up other tasks.
  if (std::optional<NoticeSlot> slot = claimNoticeSlot(app, title, text)) postNotice(app, *slot);
}

void showOutcomeNotification(App& app, const std::string& title, const std::string& text) {
  NoticeSlot slot;
  {
    std::string shownTitle = noticeLine(title), shownText = noticeLine(text);
    const MonoTime now = app.clock.mono();
    std::lock_guard lock(app.notifMu);
    slot = recordLocked(app, std::move(shownTitle), std::move(shownText), now);
  }
  postNotice(app, slot);
}

void showNotificationImmediate(App& app, const std::string& title, const std::string& text) {
  (void)post(app, noticeLine(title), noticeLine(text));
}

void showActionableNotification(App& app, const std::string& title, const std::string& body,
                                const std::string& url) {
  void* statusItem = app.nativeStatusItem.load();
  if (!statusItem) statusItem = app.tray.nativeStatusItem();
  const std::string shownTitle = noticeLine(title), shownBody = noticeLine(body);
  // The native side copies the texts before it returns, so the std::string buffers suffice.
  vt_tray_show_actionable_notification(statusItem, &app, shownTitle.c_str(), shownBody.c_str(), url.c_str());
}

}  // namespace vt

extern "C" void vt_tray_notification_clicked(void* ctx, const char* url) {
  if (!ctx || !url) return;
  vt::App& app = *static_cast<vt::App*>(ctx);
  std::string target(url);
  const vt::AgentConfig config = vt::getConfig(app);
  if (!vt::trustedServerURL(config.serverURL, target)) return;
  app.go([&app, target = std::move(target)] { vt::openURL(app, target); });
}
