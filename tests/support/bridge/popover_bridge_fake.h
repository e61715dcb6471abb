// Recording stand-in for the native popover card: every show, update and hide is kept, and
// click() plays a row click back into the portable side as the card would.
#pragma once

#include <string>
#include <vector>

namespace vt::test {

struct PopoverCall {
  enum Kind { Show, Update, Hide } kind;
  void* ctx = nullptr;
  std::string json;  // after the native side's default for a null text
};

// Every call since the start or the last reset, in order.
std::vector<PopoverCall> popoverCalls();
void resetPopoverCalls();
// The JSON of the latest show or update; empty when there is none.
std::string lastPopoverJSON();
// A click on the row with this id, with the context of the latest show.
void clickPopoverRow(const std::string& id);

}  // namespace vt::test
