#include "services/trusted_server_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/textfmt.h"

namespace vt {

namespace {

struct Origin {
  std::string scheme, host, port;  // port as written, empty when none was given
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// A backslash between "//" and the end of the authority is read by browsers as the start of the
// path ("https://evil.example\@server.example/" opens evil.example), while URL parsers take it as
// part of the user information or the host. Such an address is never trusted.
bool backslashInAuthority(const std::string& url) {
  const size_t slashes = url.find("//");
  if (slashes == std::string::npos) return url.find('\\') != std::string::npos;
  const size_t start = slashes + 2;
  const size_t end = url.find_first_of("/?#", start);
  return url.find('\\', start) < (end == std::string::npos ? url.size() : end) || url.find('\\') < slashes;
}

std::optional<Origin> parseOrigin(const std::string& url) {
  if (url.empty() || backslashInAuthority(url)) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // Any scheme parses (the server URL is taken as configured); nothing is guessed or defaulted.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Origin o;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  o.scheme = toLower(*scheme);
  o.host = toLower(*host);
  o.port = part(u.get(), CURLUPART_PORT).value_or("");
  return o;
}

}  // namespace

bool trustedServerURL(const std::string& serverURL, const std::string& candidate) {
  const auto server = parseOrigin(serverURL);
  if (!server || server->scheme.empty() || server->host.empty()) return false;
  const auto cand = parseOrigin(candidate);
  if (!cand || (cand->scheme != "http" && cand->scheme != "https")) return false;
  return cand->scheme == server->scheme && cand->host == server->host && cand->port == server->port;
}

}  // namespace vt
