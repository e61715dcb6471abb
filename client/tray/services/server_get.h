// GETs of the management server's API (its POSTs are server_post.h): the configuration they need,
// the key and this machine's name in the headers, the reply's status and size, and the decoding
// of its body. Each way a GET can fail is told apart, so that every caller words it in its own
// log line or error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {
struct App;
struct AgentConfig;

// Whether cfg holds what every GET needs: the server URL, the API key and the host name.
bool serverGetConfigured(const AgentConfig& cfg);

struct ServerGet {
  std::string path;  // the endpoint and its query, after the base URL
  std::chrono::milliseconds timeout{0};
  size_t maxBody = 0;  // a longer reply is refused (0: no cap, which no caller wants)
  // Only 200 succeeds, unless this is set: then every status below 300 does.
  bool anyStatusBelow300 = false;
  // The path follows server_url as stored, a trailing "/" kept (the messenger's calls), instead of
  // the base URL.
  bool afterStoredURL = false;
  // Sent beside X-API-Key and X-Hostname.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ServerGetReply {
  enum class Failure {
    none,
    notConfigured,  // nothing sent (serverGetConfigured)
    badURL,         // nothing sent: a control character in the URL
    transport,      // no reply: the transport's words in error
    status,         // a status that is no success
    body,           // the body too large, or refused by the decoder: its words in error
  };
  Failure failure = Failure::none;
  std::string url;  // as sent, or as it would have been
  long status = 0;  // 0 when no reply came
  std::string error;
  bool ok() const { return failure == Failure::none; }
  // "agent not configured", "http <status>", or error.
  std::string text() const;
};

// Turns a reply body into the caller's record; returns the decoder's error text, empty on success.
using ReplyDecoder = std::function<std::string(const std::string& body)>;

// GETs get.path with cfg's key and host name and hands a successful reply's body to decode.
ServerGetReply getJSON(App& app, const AgentConfig& cfg, const ServerGet& get, const ReplyDecoder& decode);

// A poller's lines for a failed GET: "<what> failed: %s" (nothing sent, or no reply), "<what>
// returned http %ld" and "<decoding> decode failed: %s" (decoding: what, unless given), outside
// text escaped.
void logGetFailure(const ServerGetReply& reply, std::string_view what, std::string_view decoding = {});

}  // namespace vt
