// POSTs to the management server, and what every call to it shares: the base URL and a request
// with the key and this machine's name. Its GETs are server_get.h.
#pragma once

#include <map>
#include <string>

#include "base/http.h"
#include "base/json.h"

namespace vt {
struct App;
struct AgentConfig;

struct PostReply {
  json::Json object = json::Json::object();  // the reply's members (empty for a JSON null)
  std::string error;                         // empty on success
  long status = 0;                           // the reply's status, 0 when none came
  bool ok() const { return error.empty(); }
};

// The decoder's words for a reply body that is not a JSON object, from its parse.
std::string decodeObjectError(const std::string& body, const json::Parsed& parsed);
// Decodes a reply body that must be a JSON object into object; a JSON null leaves it as it is.
// Returns the error text ("bad json response: ..."), empty on success.
std::string decodeReplyObject(const std::string& body, json::Json& object);

// The configured server_url with every trailing "/" removed.
std::string serverBaseURL(const std::string& serverURL);
// Whether a request carries this machine's name (X-Hostname): every call to the server does but
// the profile-photo download.
enum class HostnameHeader { send, omit };
// A request to the management server with cfg's API key and, unless omitted, its host name in the
// headers (as stored, also when empty).
HttpRequest serverRequest(const AgentConfig& cfg, const std::string& method, const std::string& url,
                          std::chrono::milliseconds timeout, size_t maxBody,
                          HostnameHeader hostname = HostnameHeader::send);
// An authenticated JSON POST to the management server: the body as JSON text (bad UTF-8 replaced),
// the server's key and this machine's name in the headers.
HttpRequest serverJSONPost(const AgentConfig& cfg, const std::string& url, const json::Json& body,
                           std::chrono::milliseconds timeout, size_t maxBody);
// What postJSON reads of a reply; a longer one is refused.
inline constexpr size_t kServerPostReplyCap = 1024 * 1024;
// POSTs the fields as a JSON object of strings to base URL + path (20 s).
PostReply postJSON(App& app, const std::string& path, const std::map<std::string, std::string>& fields);
}  // namespace vt
