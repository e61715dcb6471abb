/*
 * Builds and authorizes requests to the agent's loopback API. NewAgentRequest joins base and path,
 * checks the method and the URL, and on a failed check returns only the error text, leaving the
 * request unfilled. Otherwise it fills method, URL, body and content type, then hands the request
 * to AuthorizeAgentRequest. AuthorizeAgentRequest compares the request's authority with the
 * base's, both taken by URLAuthority.
 */
#include "localctl/agent_client.h"

#include <cstring>

#include "base/textfmt.h"

namespace localctl {

namespace {

// RFC 9110 token characters: what a method may be made of.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so 'G' (0x47) becomes 'g' (0x67); '@' and '['
  // land on '`' and '{', which are outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // The zero check is needed because strchr finds the terminating NUL, so it would accept a zero
  // byte.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string validateMethod(std::string_view method) {
  // An empty method gets its own message; the loop below would accept it.
  if (method.empty()) return "net/http: invalid method \"\"";
  for (char c : method) {
    if (!isTokenChar(static_cast<unsigned char>(c))) {
      return "net/http: invalid method \"" + std::string(method) + "\"";
    }
  }
  return {};
}

std::string validateURL(std::string_view url) {
  const std::string prefix = "parse \"" + std::string(url) + "\": ";
  if (vt::hasControlChar(url)) return prefix + "net/url: invalid control character in URL";
  if (url.find("://") == std::string_view::npos) return prefix + "missing protocol scheme";
  std::string auth = URLAuthority(url);
  if (auth.empty()) return prefix + "missing host";
  // A port, when present, is digits only (a path glued onto the port makes it invalid).
  size_t colon = auth.rfind(':');
  // Only a colon after the last ']' starts a port, so "[::1]" has none and "[::1]:8080" has port
  // "8080".
  size_t bracket = auth.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    std::string_view port = std::string_view(auth).substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return prefix + "invalid port \":" + std::string(port) + "\" after host";
    }
  }
  for (char c : auth) {
    if (c == ' ') return prefix + "invalid character \" \" in host name";
  }
  return {};
}

}  // namespace

std::string URLAuthority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // rfind keeps only what follows the last '@', so user info containing '@' is dropped too.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  return std::string(auth);
}

void AuthorizeAgentRequest(vt::HttpRequest& request, const AgentAccess& access) {
  // A request with no URL is left without the header.
  if (request.url.empty()) return;
  const std::string agent = URLAuthority(access.base);
  // Anything but the agent's exact host and port (a host name, another loopback address,
  // another port) never sees the token, and the token file is not even read.
  if (agent.empty() || URLAuthority(request.url) != agent) return;
  std::string token = ReadLocalToken(access.tokenDir, access.host);
  // A missing or blank token file adds no header at all.
  if (token.empty()) return;
  request.setHeader(kLocalTokenHeader, token);
}

AgentRequest NewAgentRequest(std::string_view method, std::string_view path,
                             const std::optional<std::string>& body, const AgentAccess& access) {
  AgentRequest out;
  std::string url = access.base + std::string(path);
  // Method then URL: only the first failure is reported, and out.request stays default-built.
  if (out.error = validateMethod(method); !out.error.empty()) return out;
  if (out.error = validateURL(url); !out.error.empty()) return out;
  out.request.method = std::string(method);
  out.request.url = std::move(url);
  if (body) {
    out.request.body = *body;
    out.request.hasBody = true;
  }
  // A POST without a body still gets the JSON content type.
  if (body || method == "POST") out.request.setHeader("Content-Type", "application/json");
  // Runs last, once the URL is in the request, since authorization decides from it.
  AuthorizeAgentRequest(out.request, access);
  return out;
}

}  // namespace localctl
