#include "features/selfservice/user_output.h"

#include "services/app.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/web_address.h"
#include "services/desktop.h"
#include "services/notifications.h"

namespace vt {

void notifyResult(App& app, const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(app.notifMu);
    const MonoTime now = app.clock.mono();
    app.notifLastByText[title + " " + text] = now;
    app.notifLastAny = now;
    if (app.notifLastByText.size() > 64)
      std::erase_if(app.notifLastByText, [&](const auto& e) { return now - e.second > 5min; });
  }
  showNotificationImmediate(app, title, text);
}

bool isOpenableWebURL(const std::string& url) { return !hasControlChar(url) && isWebAddress(url); }

bool openWebURL(App& app, const std::string& url, const std::string& title) {
  if (!isOpenableWebURL(url)) {
    logLine("refused to open an address that is not an http(s) URL");
    notifyResult(app, title,
                 "The address from the server was not opened: only http and https addresses are allowed.");
    return false;
  }
  openURL(app, url);
  return true;
}

}  // namespace vt
