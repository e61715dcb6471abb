// How the self-service actions hand results and addresses to the user.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vt {
struct App;

// The outcome of an action the user started: shown even within the 30-second gap of the
// throttle (the user is waiting for it), and recorded there so that background notices keep
// their distance from it.
void notifyResult(App& app, const std::string& title, const std::string& text);

// Outside text made fit for one log line: control characters escaped (\n, \x01 ...), no quotes added.
std::string logText(std::string_view s);

// Sleeps first, runs fn, then runs it on a fixed ticker of every: a run that overruns a tick is
// followed by one run at once, missed ticks are not made up. Until the context stops.
void runTicker(App& app, Duration first, Duration every, const std::function<void()>& fn);

// True when url is an http or https address with a host, written so that no program can read it
// as an option (it begins with the scheme itself: no blank, no "-").
bool isOpenableWebURL(const std::string& url);

// Opens a web address that came from outside. Anything but an http(s) address is refused: the
// user gets a plain notice under the title, and one log line that does not carry the address
// (addresses handed out by the server hold one-time tokens).
bool openWebURL(App& app, const std::string& url, const std::string& title = "Vantor Agent");

}  // namespace vt
