// reboot_deferral_pending.json, the deferral request kept between tries.
#include "fuzz_support.h"
#include "features/reboot/reboot_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  // Each input replaces the pending-deferral file, then loadOrCreateRebootPending reads it for
  // request "req-1", with 60 as its last argument.
  vt::fuzz::writeFile(app.paths.rebootDeferralPendingPath, vt::fuzz::text(data, size));
  (void)vt::loadOrCreateRebootPending(app, "req-1", 60);
  return 0;
}
