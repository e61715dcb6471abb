// status.json, as the agent writes it and the tray reads it: the library's reader, the tray's
// status refresh (menu texts, icon, notifications) and the health merge that rewrites the file.
#include <mutex>

#include "fuzz_support.h"
#include "localctl/status.h"
#include "services/status.h"
#include "features/health/tray_health.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& t = vt::fuzz::app();
  vt::App& app = *t.app;
  const std::string_view s = vt::fuzz::text(data, size);

  vt::fuzz::writeFile(app.paths.statusPath, s);
  (void)localctl::ReadStatusFile(app.paths.statusPath);
  {
    std::lock_guard lock(app.stateMu);
    vt::refreshStatusLocked(app);
  }
  vt::mergeTrayHealthIntoStatusFile(app, app.paths.statusPath, /*watchdogIncluded=*/true);
  vt::fuzz::settle();
  return 0;
}
