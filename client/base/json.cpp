#include "base/json.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace vt::json {

namespace {

// Walks the text for the parser, counting the bytes of its texts, keys and numbers. Past the
// budget it ends the input at the next point where the token so far is whole (a text gets its
// closing quote), so that the parser neither gathers the rest of a long token nor builds an
// error message quoting it; BudgetedEvents then refuses the token. The parser also keeps every
// character it reads since the last text or number for its error messages: once that stretch
// has grown long, each run of blanks in it reaches the parser as its first character only.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  struct State {
    size_t budget = 0;
    size_t textBytes = 0;
    size_t sinceToken = 0;  // characters read since the last text or number began
    bool inText = false, inNumber = false;
    bool escaped = false;     // a backslash was read, its escape not yet
    int hexLeft = 0;          // digits still to come of a \u escape
    int unit = 0;             // the code unit of that escape
    bool lowPending = false;  // a high surrogate's escape waits for its low half
    bool over = false;        // the budget is spent
    bool closing = false;     // the text's closing quote is given next, then the input ends
    bool ended = false;
  };
  static constexpr size_t kLongStretch = 64u << 10;

  CountingIterator(const char* p, const char* end, State* state) : p_(p), end_(end), state_(state) {}

  const char& operator*() const {
    static constexpr char kQuote = '"';
    return state_->closing ? kQuote : *p_;
  }
  CountingIterator& operator++() {
    if (state_->closing) {
      state_->closing = false;
      state_->ended = true;
    } else {
      step(*p_++);
    }
    return *this;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_ || state_->ended; }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static int hexValue(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  }

  void count() {
    if (++state_->textBytes > state_->budget) state_->over = true;
  }

  // The text's escapes as they go by.
  void textChar(char c) {
    State& s = *state_;
    if (s.hexLeft > 0) {
      s.unit = s.unit * 16 + hexValue(c);
      if (--s.hexLeft == 0) s.lowPending = s.unit >= 0xD800 && s.unit <= 0xDBFF;
    } else if (s.escaped) {
      s.escaped = false;
      if (c == 'u') {
        s.hexLeft = 4;
        s.unit = 0;
      } else {
        s.lowPending = false;
      }
    } else if (c == '\\') {
      s.escaped = true;
    } else {
      s.lowPending = false;
    }
  }

  void step(char c) {
    State& s = *state_;
    if (s.inText) {
      if (!s.escaped && s.hexLeft == 0 && c == '"') {
        s.inText = false;
        return;
      }
      textChar(c);
      count();
      if (s.over && !s.escaped && s.hexLeft == 0 && !s.lowPending) s.closing = true;
      return;
    }
    if (c == '"') {
      s.inText = true;
      s.inNumber = false;
      s.sinceToken = 0;
      s.escaped = s.lowPending = false;
      s.hexLeft = 0;
      return;
    }
    const bool numberPart =
        digit(c) || c == '-' || (s.inNumber && (c == '+' || c == '.' || c == 'e' || c == 'E'));
    if (numberPart) {
      if (!s.inNumber) s.sinceToken = 0;
      s.inNumber = true;
      count();
      // A number may end wherever a digit does.
      if (s.over && digit(c)) s.ended = true;
      return;
    }
    s.inNumber = false;
    if (s.over) {
      s.ended = true;
      return;
    }
    if (++s.sinceToken > kLongStretch && blank(c))
      while (p_ != end_ && blank(*p_)) ++p_;
  }

  const char* p_;
  const char* end_;
  State* state_;
};

// Holds the parse to its budget: every value is counted before the reader gets it, and the first
// one past the budget ends the parse.
class BudgetedEvents {
 public:
  using string_t = Json::string_t;

  BudgetedEvents(const Budget& budget, const CountingIterator::State& text, Events& events)
      : budget_(budget), text_(text), events_(events) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return add(Json(v)); }
  // The parser allows its text to be taken over: a long text is not held twice.
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("invalid JSON"); }  // not in JSON text

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    if (text_.over) return fail(tooMuchTextError(budget_.textBytes));
    return forward(events_.key(std::move(k)));
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parserMessage_ = e.what();
    return fail("invalid JSON");
  }

  const std::string& error() const { return error_; }
  const std::string& parserMessage() const { return parserMessage_; }

 private:
  bool fail(std::string error) {
    error_ = std::move(error);
    return false;
  }

  // The reader's refusal stops the parse with the reader's words.
  bool forward(bool ok) { return ok || fail(events_.error.empty() ? "invalid JSON" : events_.error); }

  bool count() {
    if (text_.over) return fail(tooMuchTextError(budget_.textBytes));
    if (++values_ <= budget_.values) return true;
    return fail(tooManyValuesError(budget_.values));
  }

  bool add(Json&& v) { return count() && forward(events_.value(std::move(v))); }

  bool open(Json::value_t kind) {
    if (!count()) return false;
    if (depth_ >= std::max(budget_.depth, 0)) return fail(tooDeepError);
    ++depth_;
    return forward(events_.open(kind));
  }

  bool close() {
    --depth_;
    return forward(events_.close());
  }

  Budget budget_;
  const CountingIterator::State& text_;
  Events& events_;
  size_t values_ = 0;
  int depth_ = 0;
  std::string error_;
  std::string parserMessage_;
};

// Builds the value as nlohmann's own parser does.
class ValueBuilder final : public Events {
 public:
  bool value(Json&& v) override {
    place(std::move(v));
    return true;
  }
  bool key(std::string&& k) override {
    member_ = &stack_.back()->get_ref<Json::object_t&>()[std::move(k)];
    return true;
  }
  bool open(Json::value_t kind) override {
    // A container's address stays put while it is open: its parent only grows after it closes.
    stack_.push_back(place(Json(kind)));
    return true;
  }
  bool close() override {
    stack_.pop_back();
    return true;
  }

  Json& root() { return root_; }

 private:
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

  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
};

// Runs one budgeted parse into events. Returns the error (empty on success) and the parser's
// message for it.
std::pair<std::string, std::string> parseInto(std::string_view text, const Budget& budget, Events& events,
                                              Rest rest) {
  CountingIterator::State counted;
  counted.budget = budget.textBytes;
  BudgetedEvents gate(budget, counted, events);
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const bool ok =
      Json::sax_parse(CountingIterator(begin, end, &counted), CountingIterator(end, end, &counted), &gate,
                      nlohmann::detail::input_format_t::json, /*strict=*/rest == Rest::Refused);
  if (ok && !counted.over) return {};
  std::string error;
  if (counted.over)
    error = tooMuchTextError(budget.textBytes);
  else if (text.empty() && gate.error() == "invalid JSON")
    error = "unexpected end of JSON input";
  else
    error = gate.error();
  std::string message = counted.over || gate.parserMessage().empty() ? error : gate.parserMessage();
  return {std::move(error), std::move(message)};
}

}  // namespace

std::string tooManyValuesError(size_t budget) {
  return "JSON holds more than " + std::to_string(budget) + " values";
}

std::string tooMuchTextError(size_t budget) {
  return "JSON holds more than " + std::to_string(budget) + " bytes of text";
}

Parsed parseText(std::string_view text, const Budget& budget, Rest rest) {
  Parsed out;
  ValueBuilder builder;
  std::tie(out.error, out.parserMessage) = parseInto(text, budget, builder, rest);
  // Whatever was built before the parse stopped goes with the builder.
  if (out.ok()) out.value = std::move(builder.root());
  return out;
}

std::string parseEvents(std::string_view text, const Budget& budget, Events& events, Rest rest) {
  return parseInto(text, budget, events, rest).first;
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
