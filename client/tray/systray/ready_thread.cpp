// Starting the ready callback's thread, which both backends do the same way: a system that has no
// thread to spare must not end the program, and the loop tries again until it gets one.
#include <system_error>

#include "base/log.h"
#include "systray/tray.h"

namespace systray::detail {

bool startReadyThread(const ReadyThread& how, const std::function<void()>& ready, std::thread& thread,
                      int& refused) {
  try {
    thread = how.start ? how.start(ready) : std::thread(ready);
  } catch (const std::system_error& e) {
    if (refused++ == 0)
      vt::logf("ready task not started: %s (tried again every %lld ms)", e.what(),
               static_cast<long long>(how.retryAfter.count()));
    return false;
  }
  if (refused > 0) vt::logf("ready task started (%d tries refused)", refused);
  refused = 0;
  return true;
}

}  // namespace systray::detail
