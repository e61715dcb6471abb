#include "services/notifications.h"

#include "services/app.h"
#include "platform/native_bridge.h"
#include "services/trusted_server_url.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/dialogs.h"

namespace vt {

namespace {

constexpr Duration kDedupWindow = 5min;
constexpr Duration kMinGap = 30s;
constexpr size_t kPruneAbove = 64;
// display notification returns as soon as the notification is handed over; a run this long
// means osascript hung, and the notification is given up.
constexpr std::chrono::seconds kNotifyTimeout{30};

}  // namespace

bool notificationPassesThrottle(App& app, const std::string& title, const std::string& text) {
  const std::string key = title + " " + text;
  const MonoTime now = app.clock.mono();
  std::lock_guard lock(app.notifMu);
  auto it = app.notifLastByText.find(key);
  if (it != app.notifLastByText.end() && now - it->second < kDedupWindow) return false;
  // Dropped here without being recorded, so the same text can show once the gap has passed.
  if (app.notifLastAny != MonoTime{} && now - app.notifLastAny < kMinGap) return false;
  app.notifLastByText[key] = now;
  app.notifLastAny = now;
  if (app.notifLastByText.size() > kPruneAbove) {
    std::erase_if(app.notifLastByText, [&](const auto& e) { return now - e.second > kDedupWindow; });
  }
  return true;
}

void showNotification(App& app, const std::string& title, const std::string& text) {
  // notifMu is released before osascript runs, so one slow script never holds up other tasks.
  if (!notificationPassesThrottle(app, title, text)) return;
  showNotificationImmediate(app, title, text);
}

void showOutcomeNotification(App& app, const std::string& title, const std::string& text) {
  {
    const MonoTime now = app.clock.mono();
    std::lock_guard lock(app.notifMu);
    app.notifLastByText[title + " " + text] = now;
    app.notifLastAny = now;
    if (app.notifLastByText.size() > kPruneAbove) {
      std::erase_if(app.notifLastByText, [&](const auto& e) { return now - e.second > kDedupWindow; });
    }
  }
  showNotificationImmediate(app, title, text);
}

void showNotificationImmediate(App& app, const std::string& title, const std::string& text) {
  CommandSpec job;
  job.program = "osascript";
  job.args = {"-e", "display notification \"" + escapeAppleScript(text) + "\" with title \"" +
                        escapeAppleScript(title) + "\""};
  job.timeout = kNotifyTimeout;
  (void)app.runner.run(job);
}

void showActionableNotification(App& app, const std::string& title, const std::string& body,
                                const std::string& url) {
  void* statusItem = app.nativeStatusItem.load();
  if (!statusItem) statusItem = app.tray.nativeStatusItem();
  // The native side copies the texts before it returns, so the std::string buffers suffice.
  vt_tray_show_actionable_notification(statusItem, &app, title.c_str(), body.c_str(), url.c_str());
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
