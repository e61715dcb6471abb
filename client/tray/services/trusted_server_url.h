// The one rule that decides whether an address handed in by the server or by a notification
// click may be opened: it must point at the configured management server.
#pragma once

#include <string>

namespace vt {

// True when the server URL has a scheme and a host, the candidate is an http or https URL, and
// both have the same scheme and the same host (port included), compared without regard to case.
// Path, query, fragment and user information are not compared.
bool trustedServerURL(const std::string& serverURL, const std::string& candidate);

}  // namespace vt
