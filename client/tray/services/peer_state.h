// What the peer recovery server keeps in the tray's context (App): the memory behind its guards
// (the rate windows, the signatures accepted, the refusals logged), each behind its own lock and
// bounded by its cap whatever callers send, and the restart flag. The guards that fill and read
// it are the peer room's own (features/peer/peer_guards.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "localctl/restart.h"

namespace vt {

// The rate limit's open windows, by caller address.
struct PeerRateWindows {
  struct Window {
    int count = 0;  // requests in the window, refused ones included
    MonoTime start{};
  };
  std::mutex mu;  // peerRateMu
  std::unordered_map<std::string, Window> byCaller;
  std::optional<MonoTime> lastSweep;  // none: never swept
  size_t max = 4096;                  // callers tracked at most
};

// Signatures accepted within the time-stamp window, with when each may be forgotten.
struct PeerSeenSignatures {
  std::mutex mu;
  std::unordered_map<std::string, MonoTime> forgetAt;
  std::deque<std::pair<MonoTime, std::string>> order;  // the same, oldest first
  size_t max = 8192;
};

// When each kind of refusal from each caller last reached the log.
struct PeerLoggedRefusals {
  std::mutex mu;
  std::unordered_map<std::string, MonoTime> lastLogged;  // by kind and caller
  size_t max = 4096;
};

// The peer recovery server's process-wide state (one member of App).
struct PeerState {
  PeerRateWindows rateWindows;
  PeerSeenSignatures seenSignatures;
  PeerLoggedRefusals loggedRefusals;

  std::mutex restartMu;  // peerRestartMu: guards restartInProgress only, never held during a restart
  bool restartInProgress = false;

  // The open-file limit leaves the server fewer connections than it would like: told once.
  std::atomic<bool> openFileLimitTold{false};

  // Seams for tests; empty means the real thing: the interface networks, this machine's name,
  // the agent restart a peer asks for (restartAgentForPeer), and the open-file limit in force
  // once raised towards what the server would like (within the hard limit).
  std::function<std::optional<std::vector<std::string>>()> listLocalNets;
  std::function<std::string()> machineName;
  std::function<localctl::RestartOutcome()> restartAgentFunc;
  std::function<uint64_t(uint64_t wanted)> raiseOpenFileLimit;
  // Called with the port once the server's start has listened, before it looks at the exit and
  // says that it listens: tests begin the exit there.
  std::function<void(int port)> listened;
};

}  // namespace vt
