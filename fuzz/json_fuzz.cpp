// The lenient decoder itself, on a record with a field of every kind it decodes (a failed decode
// must leave the record as it was), and the budgeted parser beneath it: with room enough it reads
// exactly what nlohmann's own parser reads, and with a small budget it accepts only documents
// within it and refuses only those beyond it, for the reason it gives.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"

using vt::json::Json;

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

struct Measure {
  size_t values = 0, textBytes = 0;
  int depth = 0;
};
void measure(const Json& v, int depth, Measure& m) {
  ++m.values;
  if (v.is_string()) m.textBytes += v.get_ref<const std::string&>().size();
  if (!v.is_structured()) return;
  m.depth = std::max(m.depth, depth + 1);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (v.is_object()) m.textBytes += it.key().size();
    measure(*it, depth + 1, m);
  }
}

// Whether some object of a valid document names a key twice: the parse reads (and counts) both
// values, while the document keeps only the last, so what it holds says less than what was read.
struct DuplicateKeys : vt::json::Events {
  std::vector<std::vector<std::string>> keys;  // of each open object; empty for an open list
  bool found = false;
  bool value(Json&&) override { return true; }
  bool key(std::string&& k) override {
    auto& seen = keys.back();
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) found = true;
    seen.push_back(std::move(k));
    return true;
  }
  bool open(Json::value_t) override {
    keys.emplace_back();
    return true;
  }
  bool close() override {
    keys.pop_back();
    return true;
  }
};

bool hasDuplicateKeys(std::string_view s, const vt::json::Budget& budget) {
  DuplicateKeys events;
  vt::json::parseEvents(s, budget, events);
  return events.found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = vt::fuzz::text(data, size);
  Record r;
  r.text = "kept";
  const std::string err = vt::json::decode(s, r);
  if (!err.empty() && r.text != "kept") std::abort();
  (void)vt::json::parse(s);

  const vt::json::Budget roomy{
      .values = size + 1, .textBytes = size + 1, .depth = static_cast<int>(size) + 1};
  const vt::json::Parsed full = vt::json::parseText(s, roomy);
  const Json reference = Json::parse(s.begin(), s.end(), nullptr, /*allow_exceptions=*/false);
  if (full.ok() == reference.is_discarded()) std::abort();
  if (full.ok() && full.value != reference) std::abort();

  const vt::json::Budget small{.values = 16, .textBytes = 64, .depth = 4};
  const vt::json::Parsed bounded = vt::json::parseText(s, small);
  if (!full.ok()) {
    if (bounded.ok()) std::abort();
    return 0;
  }
  Measure m;
  measure(full.value, 0, m);
  if (bounded.ok()) {
    if (bounded.value != full.value || m.values > 16 || m.depth > 4 || m.textBytes > 64) std::abort();
  } else if (hasDuplicateKeys(s, roomy)) {
    // The refusal may stand for a value the document no longer holds.
  } else if (bounded.error == vt::json::tooManyValuesError(16)) {
    if (m.values <= 16) std::abort();
  } else if (bounded.error == vt::json::tooDeepError) {
    if (m.depth <= 4) std::abort();
  } else if (bounded.error != vt::json::tooMuchTextError(64)) {
    std::abort();
  }
  return 0;
}
