// tray_config.json (admin password hash, which built-in items show), applied to the built-in menu.
#include "fuzz_support.h"
#include "services/config.h"
#include "services/visibility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  vt::fuzz::writeFile(app.paths.trayConfigPath, vt::fuzz::text(data, size));
  vt::loadTrayConfig(app);
  vt::applyVisibilityPolicy(app);
  vt::fuzz::settle();
  return 0;
}
