// Notifications: the throttled one, the one that answers the user, and the clickable native one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace vt {
struct App;

// The most a notice's title or text may hold, in bytes, once it is one line: osascript is handed
// nothing longer, whatever a caller passes.
inline constexpr size_t kNoticeMaxBytes = 1024;

// A title or text as a notice shows it: control characters escaped so that it is one line, and
// over kNoticeMaxBytes cut on a character boundary and marked with "...".
std::string noticeLine(const std::string& text);

// A notice that has taken the throttle's slot and is yet to be posted; its title and text are
// already cut to what a notice shows.
struct NoticeSlot {
  std::string title, text;
  MonoTime at{};
  uint64_t claim = 0;
  MonoTime previousAny{};
  std::optional<MonoTime> previousSameText;
};

// The throttle's decision, recorded: a slot when a notice with this title and text may show now;
// nothing when it is dropped (a repeat of the same title and text within 5 minutes, or any notice
// within 30 s of the previous one). Takes notifMu for the decision only.
std::optional<NoticeSlot> claimNoticeSlot(App& app, const std::string& title, const std::string& text);
// Posts a notice that holds a slot and waits for osascript. When the posting fails (osascript
// failed or timed out) the slot is given back, unless a later notice took it meanwhile.
void postNotice(App& app, const NoticeSlot& slot);
// The same on a background task of its own; returns at once. When no task could be started the
// slot is given back at once and the result is false.
bool postNoticeOnTask(App& app, NoticeSlot slot);

// For pollers and timers: the throttle drops a repeat within 5 minutes and anything within 30 s
// of the previous notice; otherwise posts through osascript and waits for it.
void showNotification(App& app, const std::string& title, const std::string& text);
// Every notice that answers the user's own click, success or failure: never dropped by the gap
// or the repeat check (the user is waiting for it), and recorded there, so that background
// notices keep their distance from it. Waits for osascript.
void showOutcomeNotification(App& app, const std::string& title, const std::string& text);
// Posts at once, without the throttle and without recording; waits for osascript.
void showNotificationImmediate(App& app, const std::string& title, const std::string& text);
// A clickable native notification; a click opens url only when it is on the configured server.
// Returns at once.
void showActionableNotification(App& app, const std::string& title, const std::string& body,
                                const std::string& url);
}  // namespace vt
