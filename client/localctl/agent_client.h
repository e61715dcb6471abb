// Requests to the agent's loopback API. Only requests addressed to the agent's own host and port
// carry the local-control token, read afresh for each request so that a rotated token takes
// effect at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "localctl/install_dir.h"

namespace localctl {

inline constexpr const char* kDefaultAgentBase = "http://127.0.0.1:48620";
// Header names compare without case; this is the canonical spelling sent on the wire.
inline constexpr const char* kLocalTokenHeader = "X-Vt-Local-Token";

// Where the agent listens and where its token is read. The token goes only to requests whose
// host and port equal the base address's.
struct AgentAccess {
  std::string base = kDefaultAgentBase;
  std::string tokenDir;  // empty: DefaultInstallDir(host)
  Host host;
};

// "host:port" of a URL exactly as written (user info dropped), empty when it has none.
std::string URLAuthority(std::string_view url);

// Adds the token header when the request goes to the agent's address and a token exists.
void AuthorizeAgentRequest(vt::HttpRequest& request, const AgentAccess& access = {});

struct AgentRequest {
  vt::HttpRequest request;
  std::string error;  // invalid method or URL; the request must not be sent
  bool ok() const { return error.empty(); }
};

// base + path (plain concatenation), JSON content type when a body is given or the method is
// "POST", then AuthorizeAgentRequest. No time-out is set: the sender chooses its own.
AgentRequest NewAgentRequest(std::string_view method, std::string_view path,
                             const std::optional<std::string>& body = std::nullopt,
                             const AgentAccess& access = {});

}  // namespace localctl
