// The peer recovery server's switches, read from the environment on every call.
#pragma once

#include <string>

namespace vt {

class Env;

inline constexpr int peerDefaultPort = 48622;

// VT_TRAY_PEER_RECOVERY: "1", "true" or "yes" (trimmed, any case) switch the server on.
bool peerRecoveryEnabled(const Env& env);
// VT_TRAY_PEER_LOCALHOST: loopback only (same rule).
bool peerRecoveryLocalhostOnly(const Env& env);
// VT_TRAY_PEER_PORT when it is a decimal number in 1..65535, else 48622.
int peerRecoveryPort(const Env& env);
// "127.0.0.1:<port>" in localhost mode, else ":<port>" (every local address).
std::string peerRecoveryListenAddr(const Env& env, int port);

}  // namespace vt
