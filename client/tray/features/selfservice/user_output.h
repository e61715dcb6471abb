// How the self-service actions hand results and addresses to the user.
#pragma once

#include <string>
#include <string_view>

namespace vt {
struct App;

// True when url is an http or https address with a host, written so that no program can read it
// as an option (it begins with the scheme itself: no blank, no "-").
bool isOpenableWebURL(const std::string& url);

// Opens a web address that came from outside. Anything but an http(s) address is refused: the
// user gets a plain notice under the title, and one log line that does not carry the address
// (addresses handed out by the server hold one-time tokens).
bool openWebURL(App& app, const std::string& url, const std::string& title = "Vantor Agent");

}  // namespace vt
