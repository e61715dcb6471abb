// config.json (server address, API key, host name), read afresh by every server call.
#include "fuzz_support.h"
#include "services/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  vt::fuzz::writeFile(app.paths.configPath, vt::fuzz::text(data, size));
  vt::loadConfig(app);
  (void)vt::getConfig(app);
  return 0;
}
