// netbird_status.json, which the agent writes for the VPN rows.
#include "fuzz_support.h"
#include "services/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  vt::fuzz::writeFile(app.paths.netbirdStatusPath, vt::fuzz::text(data, size));
  (void)vt::readNetbirdStatusFile(app);
  return 0;
}
