// The server-driven menu: the server's reply (decoded, stored in the disk cache's shape and read
// back unchanged, then drawn into the status item's menu) and the disk cache as read at start.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_live.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "menu reply: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  const std::string_view s = vt::fuzz::text(data, size);

  vt::menuV2Resp reply;
  if (vt::decodeMenuV2Resp(s, reply).empty()) {
    // What the disk cache stores must decode to the same reply.
    const std::string stored = vt::menuV2RespJson(reply).dump();
    vt::menuV2Resp again;
    check(vt::decodeMenuV2Resp(stored, again).empty(), "stored reply does not decode");
    check(vt::menuV2RespJson(again).dump() == stored, "stored reply decodes to another reply");
    vt::rebuildMenuV2(app, reply, /*unlocked=*/size % 2 == 1);
    (void)vt::menuV2Qualifies(app, reply);
  }

  const std::string path = vt::menuV2DiskCachePath(app);
  vt::fuzz::writeFile(path, s);
  (void)vt::readMenuV2DiskCache(path, app.clock.now(), "Alice");
  vt::fuzz::settle();
  return 0;
}
