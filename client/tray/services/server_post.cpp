/*
 * Builds what every call to the management server shares: the base URL without trailing slashes,
 * the API key and host-name headers, and a compact JSON body. postJSON then runs a fixed pipeline:
 * configuration check, URL check, send, status check, size check, and decoding of the reply as one
 * JSON object. Each failing step fills PostReply::error with its own text and stops. The status is
 * kept once a reply has come.
 */
#include "services/server_post.h"

#include "base/textfmt.h"
#include "services/app.h"
#include "services/config.h"

namespace vt {

namespace {

constexpr std::chrono::seconds kPostTimeout{20};
// An error reply is shown and logged as a short one-line excerpt.
constexpr size_t kErrorExcerpt = 240;

}  // namespace

// The parser quotes the token it stopped at, which may be most of the body: only an excerpt of
// its message is kept.
std::string decodeObjectError(const std::string& body, const json::Parsed& parsed) {
  // A blank body gets a fixed message rather than the parser's.
  if (trimSpace(body).empty()) return "unexpected end of JSON input";
  if (!parsed.ok()) return oneLineExcerpt(parsed.parserMessage, kErrorExcerpt);
  // A body that parses to something other than an object, such as "[1]", gives "cannot unmarshal
  // array into an object".
  return std::string("cannot unmarshal ") + parsed.value.type_name() + " into an object";
}

std::string decodeReplyObject(const std::string& body, json::Json& object) {
  json::Parsed parsed = json::parseText(body);
  // A JSON null counts as success and leaves object untouched, which in PostReply means an empty
  // object.
  if (parsed.ok() && parsed.value.is_null()) return {};
  if (!parsed.ok() || !parsed.value.is_object())
    return "bad json response: " + decodeObjectError(body, parsed);
  object = std::move(parsed.value);
  return {};
}

std::string serverBaseURL(const std::string& serverURL) {
  std::string s = serverURL;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

HttpRequest serverRequest(const AgentConfig& cfg, const std::string& method, const std::string& url,
                          std::chrono::milliseconds timeout, size_t maxBody, HostnameHeader hostname) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = timeout;
  req.maxBody = maxBody;
  req.setHeader("X-API-Key", cfg.apiKey);
  if (hostname == HostnameHeader::send) req.setHeader("X-Hostname", cfg.hostname);
  return req;
}

HttpRequest serverJSONPost(const AgentConfig& cfg, const std::string& url, const json::Json& body,
                           std::chrono::milliseconds timeout, size_t maxBody) {
  HttpRequest req = serverRequest(cfg, "POST", url, timeout, maxBody);
  // Compact text (indent -1); invalid UTF-8 is replaced instead of making dump throw.
  req.body = body.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  req.hasBody = true;
  req.setHeader("Content-Type", "application/json");
  return req;
}

PostReply postJSON(App& app, const std::string& path, const std::map<std::string, std::string>& fields) {
  PostReply out;
  const AgentConfig cfg = getConfig(app);
  // Unlike serverGetConfigured, this check does not require the host name.
  if (cfg.serverURL.empty() || cfg.apiKey.empty()) {
    out.error = "agent not configured (missing server_url or api_key)";
    return out;
  }
  json::Json body = json::Json::object();
  for (const auto& [k, v] : fields) body[k] = v;

  HttpRequest req =
      serverJSONPost(cfg, serverBaseURL(cfg.serverURL) + path, body, kPostTimeout, kServerPostReplyCap);

  if (hasControlChar(req.url)) {
    out.error = "parse " + quoteQ(req.url) + ": net/url: invalid control character in URL";
    return out;
  }

  HttpResponse resp = app.http.send(req);
  if (!resp.ok()) {
    out.error = "Post \"" + req.url + "\": " + resp.error;
    return out;
  }
  out.status = resp.status;
  // Any status from 300 up fails with a one-line excerpt of the body.
  if (resp.status >= 300) {
    out.error = "http " + std::to_string(resp.status) + ": " + oneLineExcerpt(resp.body, kErrorExcerpt);
    return out;
  }
  // Checked after the status, so an oversized error reply still reports its status.
  if (resp.truncated) {
    out.error = "bad json response: reply larger than " + std::to_string(kServerPostReplyCap) + " bytes";
    return out;
  }
  // An empty result means success; a null reply leaves out.object as an empty object.
  out.error = decodeReplyObject(resp.body, out.object);
  return out;
}

}  // namespace vt
