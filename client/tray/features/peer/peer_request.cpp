/*
 * Implements the request and reply helpers that do not depend on the HTTP library: case-blind
 * header lookup, the plain-text and JSON reply forms, taking the host out of a socket address, and
 * bounding outside text for the log. The reply builders only fill a PeerReply for the server to
 * write later; peerJSONReply encodes through peerEncodeJSON.
 */
#include "features/peer/peer_request.h"

#include <strings.h>

#include "base/textfmt.h"

namespace vt {

// Returns the first match in arrival order. A header sent with an empty value looks the same as an
// absent one here, which is why hasHeader is separate.
std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The size test comes first so that only whole names match: "Content-Len" does not match
    // "Content-Length".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return {};
}

bool PeerRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0)
      return true;
  }
  return false;
}

PeerReply peerTextError(int status, std::string_view message) {
  PeerReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

std::string peerEncodeJSON(const json::Json& value) {
  // json::Json keeps object keys sorted; <, > and & can only occur inside strings, so escaping
  // them over the whole text is exact.
  const std::string compact = value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  std::string out;
  out.reserve(compact.size() + 1);
  for (char c : compact) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

PeerReply peerJSONReply(int status, const json::Json& object) {
  PeerReply r;
  r.status = status;
  r.contentType = "application/json";
  r.body = peerEncodeJSON(object);
  return r;
}

std::string peerRemoteIP(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':')
      return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::string peerLogText(std::string_view text) {
  constexpr size_t maxBytes = 256;
  // The cut is made before escaping, so the 256-byte bound applies to the input, and the escaped
  // line may be longer.
  std::string q = logText(text.size() > maxBytes ? text.substr(0, maxBytes) : text);
  if (text.size() > maxBytes) q += "...";
  return q;
}

}  // namespace vt
