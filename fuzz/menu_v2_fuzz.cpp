// The server-driven menu: the server's reply (decoded, stored in the disk cache's shape and read
// back unchanged, then drawn into the status item's menu) and the disk cache as read at start.
#include <cstdio>
#include <cstdlib>

#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_disk_cache.h"
#include "features/menu/menu_v2_live.h"
#include "fuzz_support.h"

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
    std::string stored;
    vt::appendMenuV2RespText(stored, reply);
    vt::menuV2Resp again;
    check(vt::decodeMenuV2Resp(stored, again).empty(), "stored reply does not decode");
    std::string storedAgain;
    vt::appendMenuV2RespText(storedAgain, again);
    check(storedAgain == stored, "stored reply decodes to another reply");
    vt::rebuildMenuV2(app, reply, /*unlocked=*/size % 2 == 1);
    (void)vt::menuV2Qualifies(app, reply);
  }

  // The cache, decoded node by node, gives what decoding its whole value gives.
  vt::MenuV2DiskCache streamed, whole;
  const std::string err = vt::decodeMenuV2DiskCache(s, "Alice", streamed);
  const std::string wholeErr = vt::json::decode(s, whole, vt::menuV2DiskCacheBudget("Alice"));
  if (err.rfind("menu tree ", 0) != 0) {  // the tree's own bounds: deeper or larger than a reply's
    check(err == wholeErr, "the cache decodes to another error");
    std::string a, b;
    vt::appendMenuV2RespText(a, streamed.response);
    vt::appendMenuV2RespText(b, whole.response);
    check(a == b && streamed.savedAt == whole.savedAt && streamed.user == whole.user,
          "the cache decodes to another record");
  }

  const std::string path = vt::menuV2DiskCachePath(app);
  vt::fuzz::writeFile(path, s);
  (void)vt::readMenuV2DiskCache(path, app.clock.now(), "Alice");
  vt::fuzz::settle();
  return 0;
}
