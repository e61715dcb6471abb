// The agent's menu.json: the legacy dynamic entries appended below the built-in menu.
#include "fuzz_support.h"
#include "features/menu/legacy_menu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  vt::fuzz::writeFile(app.paths.menuPath, vt::fuzz::text(data, size));
  vt::loadDynamicMenu(app);
  vt::fuzz::settle();
  return 0;
}
