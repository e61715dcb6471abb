// tray.lock, which another tray process (or anything else) may have written.
#include "fuzz_support.h"
#include "services/tray_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = vt::fuzz::text(data, size);
  (void)vt::parseTrayLockFile(s);
  (void)vt::trayLockShouldRemove(s, 1'800'000'000);
  return 0;
}
