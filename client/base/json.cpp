#include "base/json.h"

namespace vt::json {

bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Json parseValue(std::string_view text) {
  if (nestedTooDeep(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::optional<Json> parse(std::string_view text) {
  Json v = parseValue(text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string objectDecodeError(std::string_view text, const Json& parsed) {
  if (parsed.is_discarded()) {
    if (text.empty()) return "unexpected end of JSON input";
    return nestedTooDeep(text) ? tooDeepError : "invalid JSON";
  }
  if (parsed.is_object()) return {};
  return std::string("cannot decode ") + parsed.type_name() + " into object";
}

}  // namespace vt::json
