// Whether an address from a file or the server may be handed to the desktop's "open".
#pragma once

#include <string_view>

namespace vt {

// True for an http or https URL with a host (white space around it is not allowed): such text can
// neither name a local file or application nor be read by "open" as an option.
bool isWebAddress(std::string_view address);

}  // namespace vt
