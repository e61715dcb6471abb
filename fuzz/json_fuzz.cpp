// The lenient decoder itself, on a record with a field of every kind it decodes. A failed decode
// must leave the record as it was.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"

namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
};
void decodeFields(vt::json::Fields& f, Inner& r) { f("name", r.name)("size", r.size); }

struct Record {
  std::string text;
  int32_t count = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  double ratio = 0;
  bool flag = false;
  Inner inner;
  std::optional<bool> maybe;
  std::optional<Inner> maybeInner;
  std::vector<std::string> list;
  std::vector<Inner> records;
  std::map<std::string, int> counts;
  vt::json::Json raw;
};
void decodeFields(vt::json::Fields& f, Record& r) {
  f("text", r.text)("count", r.count)("port", r.port)("big", r.big)("ratio", r.ratio)("flag", r.flag)(
      "inner", r.inner)("maybe", r.maybe)("maybe_inner", r.maybeInner)("list", r.list)("records", r.records)(
      "counts", r.counts)("raw", r.raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = vt::fuzz::text(data, size);
  Record r;
  r.text = "kept";
  const std::string err = vt::json::decode(s, r);
  if (!err.empty() && r.text != "kept") std::abort();
  (void)vt::json::parse(s);
  return 0;
}
