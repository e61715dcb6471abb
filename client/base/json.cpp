#include "base/json.h"

namespace vt::json {

std::optional<Json> parse(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string objectDecodeError(std::string_view text, const Json& parsed) {
  if (parsed.is_discarded()) return text.empty() ? "unexpected end of JSON input" : "invalid JSON";
  if (parsed.is_object()) return {};
  return std::string("cannot decode ") + parsed.type_name() + " into object";
}

}  // namespace vt::json
