// The opt-in peer recovery HTTP server: a technician's tool or another managed machine on the
// LAN (or a local caller in localhost mode) checks the tray and the agent and asks for an agent
// restart. Plain HTTP on libmicrohttpd with bounded connections (few per caller), headers and
// bodies, and a deadline for each request however slowly it arrives.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "features/peer/peer_guards.h"
#include "features/peer/peer_request.h"

namespace vt {

struct App;

class PeerServer {
 public:
  PeerServer(App& app, PeerGuardConfig cfg);
  ~PeerServer();  // shuts down without waiting
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Listens on 127.0.0.1 in localhost mode, else on every local address (IPv6 and IPv4).
  // Port 0 takes a free one. Returns an error text, empty on success; *threadRefused tells
  // whether it failed because the system refused a thread the server needs (worth another try).
  std::string listen(int port, bool* threadRefused = nullptr);
  int port() const;
  // Stops accepting, lets running requests finish for up to grace, then stops; a request still
  // waiting for its reply then (a restart under way) is dropped, its work left to finish.
  void shutdown(std::chrono::milliseconds grace);

  // The router: the three exact paths behind the guards, anything else 404 without them.
  PeerReply route(const PeerRequest& req);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Runs the server for the life of the context when VT_TRAY_PEER_RECOVERY is on; returns at
// once when it is off or cannot listen. A listen the system refused a thread for is tried again
// every intervals.taskRetry until it succeeds or the exit begins. Once the exit has begun it says
// nothing more, and a server that has just listened is stopped.
void startPeerRecoveryServer(App& app);

}  // namespace vt
