/*
 * Vets addresses that arrive from outside and reports the outcome of user actions.
 * isOpenableWebURL checks the scheme, rejects control bytes, blanks and backslashes, then has
 * libcurl's URL parser confirm a non-empty host. openWebURL opens only what passes and otherwise
 * answers with a notice. notifyResult stamps the throttle's shared record under notifMu before
 * showing the notice at once.
 */
#include "selfservice/user_output.h"

#include <curl/curl.h>

#include <memory>

#include "app.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "shell/desktop.h"
#include "shell/notifications.h"

namespace vt {

namespace {

// Lets unique_ptr release the parsed handle on every return path below.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool urlHasHost(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // An address libcurl cannot parse has no host.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  // A host that parses but is empty counts as none; the string libcurl allocated is freed before
  // returning.
  const bool ok = host[0] != '\0';
  curl_free(host);
  return ok;
}

}  // namespace

void notifyResult(App& app, const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(app.notifMu);
    const MonoTime now = app.clock.mono();
    app.notifLastByText[title + " " + text] = now;
    app.notifLastAny = now;
    // Pruning starts only above 64 keys and drops just those older than five minutes, so the map
    // may stay above 64.
    if (app.notifLastByText.size() > 64)
      std::erase_if(app.notifLastByText, [&](const auto& e) { return now - e.second > 5min; });
  }
  showNotificationImmediate(app, title, text);
}

bool isOpenableWebURL(const std::string& url) {
  const std::string lower = toLower(url.substr(0, 8));
  if (!hasPrefix(lower, "http://") && !hasPrefix(lower, "https://")) return false;
  for (unsigned char c : url) {
    // Read as unsigned, so bytes from 0x80 up (UTF-8) pass.
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '\\') return false;
  }
  return urlHasHost(url);
}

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
