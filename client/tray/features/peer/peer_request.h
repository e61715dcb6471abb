// What the peer recovery server's guards and routes see of one request, and what they answer,
// independent of the HTTP library that carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vt {

struct PeerRequest {
  std::string method;
  std::string path;        // decoded, without the query: the path that was routed
  std::string remoteAddr;  // the socket's peer: "1.2.3.4:5678" or "[::1]:5678"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::optional<uint64_t> contentLength;                     // as declared, when declared

  // The first value of a header (names compare without case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct PeerReply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  // When set, the reply is what this returns; it blocks, so the server runs it on a task of its
  // own and answers when it returns.
  std::function<PeerReply()> deferred;
};

// The plain-text error form: the message and a line feed, "text/plain; charset=utf-8", nosniff.
PeerReply peerTextError(int status, std::string_view message);

// A JSON object reply: compact, keys in alphabetical order, <, > and & written as \u003c, \u003e
// and \u0026, a line feed after the object. Text that is not valid UTF-8 is replaced, not refused.
PeerReply peerJSONReply(int status, const json::Json& object);
std::string peerEncodeJSON(const json::Json& value);

// The host part of a "host:port" or "[host]:port" address; the whole text when it cannot be split.
std::string peerRemoteIP(std::string_view remoteAddr);

// Outside text made fit for one log line: cut to a bounded length, control characters escaped.
std::string peerLogText(std::string_view text);

}  // namespace vt
