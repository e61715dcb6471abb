/*
 * Lets a server-supplied address reach the desktop opener only when it has no control characters
 * and passes isWebAddress; otherwise it logs and notifies the user.
 */
#include "features/selfservice/user_output.h"

#include "services/app.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/web_address.h"
#include "services/desktop.h"
#include "services/notifications.h"

namespace vt {

bool isOpenableWebURL(const std::string& url) { return !hasControlChar(url) && isWebAddress(url); }

bool openWebURL(App& app, const std::string& url, const std::string& title) {
  if (!isOpenableWebURL(url)) {
    logLine("refused to open an address that is not an http(s) URL");
    showOutcomeNotification(
        app, title, "The address from the server was not opened: only http and https addresses are allowed.");
    return false;
  }
  // The return value only says whether the address was handed over, not whether a browser opened
  // it.
  openURL(app, url);
  return true;
}

}  // namespace vt
