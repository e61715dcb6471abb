#include "services/web_address.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/textfmt.h"

namespace vt {

bool isWebAddress(std::string_view address) {
  const std::string lower = toLower(address);
  if (!hasPrefix(lower, "http://") && !hasPrefix(lower, "https://")) return false;
  if (address.find_first_of(" \t\r\n\\") != std::string_view::npos) return false;
  // curl_url_cleanup frees the handle on every return path.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  const std::string text(address);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const bool ok = host[0] != '\0';
  curl_free(host);
  return ok;
}

}  // namespace vt
