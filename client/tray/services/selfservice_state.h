// Shared state of the self-service features: the new-ticket notifier, the Messenger poller and
// the password-expiry watcher. One instance lives in the tray context.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "systray/tray.h"

namespace vt {

struct SelfServiceState {
  // --- new-ticket notifier
  std::shared_mutex endpointTicketMu;    // guards the two values below; nothing else is taken under it
  int64_t endpointTicketOpenCount = 0;   // never negative
  systray::Item endpointTicketMenuItem;  // the built-in "Open Tickets" item, once made
  std::once_flag endpointTicketNotifyOnce;
  // Touched by the poller's task only: whether the last state-file write failed, so that a
  // failing file is logged once per episode rather than on every poll.
  bool ticketStateWriteFailing = false;
  // What has been announced, as the poller last knew it: merged with the state file on every
  // poll, so that a file that cannot be written (or read back) never makes tickets announced again.
  std::map<std::string, int64_t> ticketSeenMemory;

  // --- Messenger
  std::mutex messengerNotifyMu;                   // guards the seen memory and the primed flag
  std::unordered_set<std::string> messengerSeen;  // identities already handled (at most 512)
  std::deque<std::string> messengerSeenOrder;     // the same, oldest first
  bool messengerPrimed = false;
  std::atomic<bool> messengerOpenInFlight{false};
  // Monotonic nanoseconds of the last "missing config" line of the poller; the lowest value = never.
  std::atomic<int64_t> messengerConfigMissingLoggedAt{std::numeric_limits<int64_t>::min()};
  std::once_flag messengerNotifyOnce;

  // --- password expiry: touched by the watcher's task only. Empty until the first reminder.
  std::optional<MonoTime> lastPwToastAt;
};

}  // namespace vt
