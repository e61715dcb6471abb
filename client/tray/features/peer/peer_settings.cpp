/*
 * Reads the peer recovery switches, port and listen address from the environment on every call.
 * Free text becomes a boolean, a port in 1..65535 or the default, and an address string.
 */
#include "features/peer/peer_settings.h"

#include <charconv>

#include "services/app.h"
#include "base/textfmt.h"

namespace vt {

namespace {

// Trimmed and lower-cased first, so " TRUE " counts as on. Any other value, including "on", empty
// or unset, counts as off.
bool switchOn(const Env& env, const char* name) {
  const std::string v = toLower(trimSpace(env.get(name)));
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace

bool peerRecoveryEnabled(const Env& env) { return switchOn(env, "VT_TRAY_PEER_RECOVERY"); }

bool peerRecoveryLocalhostOnly(const Env& env) { return switchOn(env, "VT_TRAY_PEER_LOCALHOST"); }

int peerRecoveryPort(const Env& env) {
  const std::string v = trimSpace(env.get("VT_TRAY_PEER_PORT"));
  std::string_view digits = v;
  // from_chars takes no plus sign, so one leading plus is dropped here: "+8080" gives 8080.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // An empty value, a non-digit, trailing text as in "80x", or a number too large for long long
  // all fall back to the default.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return peerDefaultPort;
  // In-range parsing still falls back on out-of-range ports: "0" or "70000" give the default.
  if (port < 1 || port > 65535) return peerDefaultPort;
  return static_cast<int>(port);
}

std::string peerRecoveryListenAddr(const Env& env, int port) {
  return (peerRecoveryLocalhostOnly(env) ? "127.0.0.1:" : ":") + std::to_string(port);
}

}  // namespace vt
