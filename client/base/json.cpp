#include "base/json.h"

#include <algorithm>
#include <utility>

namespace vt::json {

namespace {

// Builds the value as nlohmann's own parser does, counting every value against the budget before
// it is made; the first one past the budget ends the parse.
class BudgetedBuilder {
 public:
  using string_t = Json::string_t;

  explicit BudgetedBuilder(const Budget& budget) : budget_(budget) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(Json::number_integer_t v) { return add(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(v); }
  bool number_float(Json::number_float_t v, const string_t&) { return add(v); }
  // The parser allows its text to be taken over: a long text is not held twice.
  bool string(string_t& v) { return add(std::move(v)); }
  bool binary(Json::binary_t&) { return fail("invalid JSON"); }  // not in JSON text

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    member_ = &stack_.back()->get_ref<Json::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parserMessage_ = e.what();
    return fail("invalid JSON");
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }
  const std::string& parserMessage() const { return parserMessage_; }

 private:
  bool fail(std::string error) {
    error_ = std::move(error);
    return false;
  }

  bool count() {
    if (++values_ <= budget_.values) return true;
    return fail(tooManyValuesError(budget_.values));
  }

  // Where the next value goes: the root, the end of the open list or the member just named.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& list = top.get_ref<Json::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  template <class V>
  bool add(V&& v) {
    if (!count()) return false;
    place(Json(std::forward<V>(v)));
    return true;
  }

  bool open(Json&& container) {
    if (!count()) return false;
    if (stack_.size() >= static_cast<size_t>(std::max(budget_.depth, 0))) return fail(tooDeepError);
    // A container's address stays put while it is open: its parent only grows after it closes.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Budget budget_;
  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  size_t values_ = 0;
  std::string error_;
  std::string parserMessage_;
};

}  // namespace

std::string tooManyValuesError(size_t budget) {
  return "JSON holds more than " + std::to_string(budget) + " values";
}

Parsed parseText(std::string_view text, const Budget& budget, Rest rest) {
  Parsed out;
  BudgetedBuilder builder(budget);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/rest == Rest::Refused);
  if (ok) {
    out.value = std::move(builder.root());
    return out;
  }
  // Whatever was built before the parse stopped goes with the builder.
  out.error = text.empty() && builder.error() == "invalid JSON" ? "unexpected end of JSON input" : builder.error();
  out.parserMessage = builder.parserMessage().empty() ? out.error : builder.parserMessage();
  return out;
}

Json parseValue(std::string_view text) { return std::move(parseText(text).value); }

std::optional<Json> parse(std::string_view text) {
  Parsed p = parseText(text);
  if (!p.ok()) return std::nullopt;
  return std::move(p.value);
}

std::string objectDecodeError(const Parsed& parsed) {
  if (!parsed.ok()) return parsed.error;
  if (parsed.value.is_object()) return {};
  return std::string("cannot decode ") + parsed.value.type_name() + " into object";
}

}  // namespace vt::json
