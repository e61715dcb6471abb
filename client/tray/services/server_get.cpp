/*
 * Runs one authenticated GET against the management server and sorts its outcome into a single
 * failure kind: missing configuration, a URL with control characters, no reply, an unaccepted
 * status, or a body that is cut or that the caller's decoder refuses. The URL is built first, so
 * every reply records it even when nothing is sent. logGetFailure turns each kind into a poller's
 * log line.
 */
#include "services/server_get.h"

#include "base/http.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/app.h"
#include "services/config.h"
#include "services/server_post.h"

namespace vt {

bool serverGetConfigured(const AgentConfig& cfg) {
  return !cfg.serverURL.empty() && !cfg.apiKey.empty() && !cfg.hostname.empty();
}

std::string ServerGetReply::text() const {
  switch (failure) {
    case Failure::notConfigured:
      return "agent not configured";
    case Failure::status:
      return "http " + std::to_string(status);
    // badURL, transport and body carry their own text; none gives an empty string.
    default:
      return error;
  }
}

ServerGetReply getJSON(App& app, const AgentConfig& cfg, const ServerGet& get, const ReplyDecoder& decode) {
  using Failure = ServerGetReply::Failure;
  ServerGetReply out;
  out.url = (get.afterStoredURL ? cfg.serverURL : serverBaseURL(cfg.serverURL)) + get.path;
  if (!serverGetConfigured(cfg)) {
    out.failure = Failure::notConfigured;
    return out;
  }
  if (hasControlChar(out.url)) {
    out.failure = Failure::badURL;
    out.error = "parse " + quoteQ(out.url) + ": invalid control character in URL";
    return out;
  }
  HttpRequest req = serverRequest(cfg, "GET", out.url, get.timeout, get.maxBody);
  for (const auto& [name, value] : get.headers) req.setHeader(name, value);

  const HttpResponse resp = app.http.send(req);
  if (!resp.ok()) {
    out.failure = Failure::transport;
    out.error = resp.error;
    return out;
  }
  out.status = resp.status;
  // By default a 204 fails; with anyStatusBelow300 it passes.
  if (get.anyStatusBelow300 ? resp.status >= 300 : resp.status != 200) {
    out.failure = Failure::status;
    return out;
  }
  // A cut body is never decoded: it could pass for a shorter reply.
  if (resp.truncated) {
    out.failure = Failure::body;
    out.error = "reply larger than " + std::to_string(get.maxBody) + " bytes";
    return out;
  }
  // On a decoder error the status stays recorded beside the body failure.
  if (std::string err = decode(resp.body); !err.empty()) {
    out.failure = Failure::body;
    out.error = std::move(err);
  }
  return out;
}

void logGetFailure(const ServerGetReply& reply, std::string_view what, std::string_view decoding) {
  using Failure = ServerGetReply::Failure;
  // A std::string, since the view need not end in the NUL that %s needs.
  const std::string lead(what);
  switch (reply.failure) {
    case Failure::none:
      return;
    case Failure::status:
      logf("%s returned http %ld", lead.c_str(), reply.status);
      return;
    case Failure::body:
      logf("%s decode failed: %s", std::string(decoding.empty() ? what : decoding).c_str(),
           logText(reply.error).c_str());
      return;
    default:
      // Covers notConfigured, badURL and transport through text().
      logf("%s failed: %s", lead.c_str(), logText(reply.text()).c_str());
      return;
  }
}

}  // namespace vt
