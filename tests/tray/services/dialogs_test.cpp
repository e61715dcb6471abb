/*
 * Tests the dialog helpers that build AppleScript texts and run them with osascript through the
 * recording runner. Each test sets the runner's answer, calls promptPassword, promptInput,
 * promptChoose or confirmDialog, and reads the recorded script back. literals() undoes the
 * escaping so the texts a dialog shows can be compared directly. Outside text is checked for
 * cleaning and cutting, scripts for staying under an argument bound, long option lists for paging,
 * and answers for mapping back to the caller's whole text.
 */
#include "services/dialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "support/fakes.h"

namespace vt {
namespace {

using test::RecordingRunner;

// Backslashes are doubled before quotes are escaped; newlines and non-ASCII text pass through
// unchanged. The quoted-script case shows that an embedded quote cannot end the literal early.
TEST(EscapeAppleScript, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\path", "C:\\\\path"},
      // Backslashes first: the backslash added before the quote is not doubled again.
      {"\\\"", "\\\\\\\""},
      {"line one\nline two", "line one\nline two"},
      {"\" & do shell script \"rm -rf ~\" & \"", "\\\" & do shell script \\\"rm -rf ~\\\" & \\\""},
      {"Grüße — ✓", "Grüße — ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeAppleScript(c.in), c.want) << c.in;
}

// app is initialised from t.app, so t has to be declared first; members are built in declaration
// order.
struct DialogFixture : ::testing::Test {
  test::TestApp t;
  App& app = *t.app;

  // r is captured by value, so the scripted result outlives the argument.
  void answer(CommandResult r) {
    t.runner.setScript([r](const CommandSpec&) { return r; });
  }
  CommandSpec onlyCall() {
    auto calls = t.runner.callsTo("osascript");
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? CommandSpec{} : calls[0].job;
  }
};

// Every dialog runs osascript with "-e" and a single script argument, a positive timeout and
// combineOutput off.
TEST_F(DialogFixture, ScriptsAreBuiltFromEscapedTexts) {
  promptPassword(app, "T\"1", "P\\1");
  promptInput(app, "Title", "Prompt \"x\"", "def\\ault");
  promptChoose(app, "Pick", "Which?", {"a\"b", "c"}, "c");
  // An empty option list still gives a complete script, with an empty default item.
  promptChoose(app, "Pick", "Which?", {}, "");
  confirmDialog(app, "Reboot", "Restart now?\nUnsaved work is lost.");
  auto calls = t.runner.callsTo("osascript");
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& c : calls) {
    ASSERT_EQ(c.job.args.size(), 2u);
    EXPECT_EQ(c.job.args[0], "-e");
    EXPECT_GT(c.job.timeout.count(), 0) << "a hung osascript must not hold its task forever";
    EXPECT_FALSE(c.job.combineOutput);
  }
  // The password dialog puts the prompt before the title, hides the answer and always offers an
  // empty default answer.
  EXPECT_EQ(calls[0].job.args[1],
            "display dialog \"P\\\\1\" with title \"T\\\"1\" default answer \"\" with hidden answer "
            "buttons {\"Cancel\",\"OK\"} default button \"OK\"");
  EXPECT_EQ(calls[1].job.args[1],
            "display dialog \"Prompt \\\"x\\\"\" with title \"Title\" default answer \"def\\\\ault\" "
            "buttons {\"Cancel\",\"OK\"} default button \"OK\"");
  EXPECT_EQ(calls[2].job.args[1],
            "choose from list {\"a\\\"b\", \"c\"} with title \"Pick\" with prompt \"Which?\" default items "
            "{\"c\"}");
  EXPECT_EQ(calls[3].job.args[1],
            "choose from list {} with title \"Pick\" with prompt \"Which?\" default items {\"\"}");
  EXPECT_EQ(calls[4].job.args[1],
            "display dialog \"Restart now?\nUnsaved work is lost.\" with title \"Reboot\" buttons "
            "{\"Cancel\",\"OK\"} default button \"OK\"");
}

// The literals of a script, their escapes undone, in order.
std::vector<std::string> literals(const std::string& script) {
  // For each opening quote, the inner loop copies bytes up to the next unescaped quote, taking the
  // byte after any backslash literally. The outer search then resumes after the closing quote, so
  // text between literals is skipped. For example, the literal holding backslash-quote hi
  // backslash-quote comes back as "hi" with its quotes.
  std::vector<std::string> out;
  for (size_t i = script.find('"'); i != std::string::npos; i = script.find('"', i + 1)) {
    std::string text;
    for (++i; i < script.size() && script[i] != '"'; ++i) text += script[i] == '\\' ? script[++i] : script[i];
    out.push_back(std::move(text));
  }
  return out;
}

// The entries of a "choose from list {...}" script.
std::vector<std::string> listEntries(const std::string& script) {
  // Only literals before "} with title" are list entries, so the title, prompt and default items
  // are left out.
  const size_t close = script.find("} with title");
  return close == std::string::npos ? std::vector<std::string>{} : literals(script.substr(0, close));
}

// kMark ends every cut text, kMore is the label of the paging entry, and kReplacement takes the
// place of control characters and invalid bytes.
const std::string kMark = "\xE2\x80\xA6";
const std::string kMore = "More" + kMark;
const std::string kReplacement = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// What a message, a title and a default answer show, each through every dialog that takes it.
TEST_F(DialogFixture, OutsideTextIsCleanedAndCut) {
  // The bounds in bytes are 4096 for a message, 200 for a one-line text and 2048 for a default
  // answer, and a two-byte character is never split. With a leading "a", 2047 two-byte characters
  // take 4095 bytes, and the next one would need 4097, so it is dropped whole.
  const std::string e = "\xC3\xA9";  // é, two bytes
  // message is the text as a dialog body shows it, line is the one-line form used for titles, list
  // entries and default items, and answer is the default answer field.
  struct Case {
    const char* name;
    std::string in, message, line, answer;
  } cases[] = {
      {"short, quotes and all", "say \"hi\" \\o/", "say \"hi\" \\o/", "say \"hi\" \\o/", "say \"hi\" \\o/"},
      {"long ASCII", std::string(200'000, 'x'), std::string(4096, 'x') + kMark, std::string(200, 'x') + kMark,
       std::string(2048, 'x') + kMark},
      {"two-byte characters end on the bound", repeat(e, 3000), repeat(e, 2048) + kMark,
       repeat(e, 100) + kMark, repeat(e, 1024) + kMark},
      {"a character across the bound is left out whole", "a" + repeat(e, 3000), "a" + repeat(e, 2047) + kMark,
       "a" + repeat(e, 99) + kMark, "a" + repeat(e, 1023) + kMark},
      {"line breaks kept, on one line as blanks", "one\ntwo\r\nthree\rfour\tfive",
       "one\ntwo\nthree\nfour\tfive", "one two three four five", "one\ntwo\nthree\nfour\tfive"},
      {"control characters and stray bytes replaced",
       std::string("a\0b\x01"
                   "c\x7f"
                   "d\xC2\x85"
                   "e\xFF",
                   11),
       "a" + kReplacement + "b" + kReplacement + "c" + kReplacement + "d" + kReplacement + "e" + kReplacement,
       "a" + kReplacement + "b" + kReplacement + "c" + kReplacement + "d" + kReplacement + "e" + kReplacement,
       "a" + kReplacement + "b" + kReplacement + "c" + kReplacement + "d" + kReplacement + "e" +
           kReplacement},
      {"a title or entry is trimmed, a message is not", "  pad \n", "  pad \n", "pad", "  pad \n"},
  };
  for (const auto& c : cases) {
    t.runner.clear();
    // A failing answer makes promptChoose stop after its first page, so exactly four calls are
    // recorded.
    answer(RecordingRunner::failure(1));
    confirmDialog(app, c.in, c.in);
    promptInput(app, c.in, c.in, c.in);
    promptPassword(app, c.in, c.in);
    promptChoose(app, c.in, c.in, {c.in}, c.in);
    auto calls = t.runner.callsTo("osascript");
    ASSERT_EQ(calls.size(), 4u);
    // dialogMessage is the same cleaning as a plain function, checked directly as well as through
    // the scripts.
    const std::string message = dialogMessage(c.in);
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(literals(calls[0].job.args[1]),
              (std::vector<std::string>{c.message, c.line, "Cancel", "OK", "OK"}))
        << c.name;
    EXPECT_EQ(literals(calls[1].job.args[1]),
              (std::vector<std::string>{c.message, c.line, c.answer, "Cancel", "OK", "OK"}))
        << c.name;
    // The password dialog ignores any default and always offers "".
    EXPECT_EQ(literals(calls[2].job.args[1]),
              (std::vector<std::string>{c.message, c.line, "", "Cancel", "OK", "OK"}))
        << c.name;
    // A choose script holds the entry, title, prompt and default item, in that order; only the
    // prompt keeps the message form.
    EXPECT_EQ(literals(calls[3].job.args[1]), (std::vector<std::string>{c.line, c.line, c.message, c.line}))
        << c.name;
  }
}

// Texts and lists as long as the tray may be handed, made of the characters escaping doubles:
// every script stays far below the 128 KiB one argument may hold, and every option can be chosen.
TEST_F(DialogFixture, ScriptsStayUnderTheArgumentBound) {
  // kBound is half the 128 KiB argument limit. Every quote in huge and every backslash in the
  // options doubles when escaped, so without the cuts and paging the scripts would be several
  // megabytes.
  constexpr size_t kBound = 64u << 10;
  const std::string huge(512u << 10, '"');
  std::vector<std::string> options;
  for (int i = 0; i < 3000; ++i) options.push_back(std::string(1000, '\\') + std::to_string(i));
  answer(RecordingRunner::failure(1));
  confirmDialog(app, huge, huge);
  promptInput(app, huge, huge, huge);
  promptPassword(app, huge, huge);
  promptChoose(app, huge, huge, options, options.back());
  // Only the first 40 characters are printed on failure, to keep the output readable.
  for (const auto& call : t.runner.callsTo("osascript"))
    EXPECT_LT(call.job.args[1].size(), kBound) << call.job.args[1].substr(0, 40);

  // Each page offers "More…" until the last; the entries of all pages are the options, once each.
  t.runner.clear();
  // Answering every page with kMore walks the whole list one page at a time.
  answer(RecordingRunner::success(kMore + "\n"));
  promptChoose(app, "T", "P", options, options.front());
  auto pages = t.runner.callsTo("osascript");
  ASSERT_GT(pages.size(), 1u);
  std::set<std::string> seen;
  for (size_t p = 0; p < pages.size(); ++p) {
    const std::string& script = pages[p].job.args[1];
    EXPECT_LT(script.size(), kBound);
    std::vector<std::string> entries = listEntries(script);
    ASSERT_FALSE(entries.empty());
    // kMore is the last entry on every page except the final one.
    EXPECT_EQ(entries.back() == kMore, p + 1 < pages.size()) << "page " << p;
    if (entries.back() == kMore) entries.pop_back();
    // insert returns false for a value already in the set, so an option shown twice fails here.
    for (const auto& e : entries) EXPECT_TRUE(seen.insert(e).second) << e;
  }
  // With no repeats and an equal count, every option was shown exactly once.
  EXPECT_EQ(seen.size(), options.size());
}

// The entry chosen is handed back as the caller's option, whole, however it was shown: cut, told
// apart from options cut to the same text, or on a later page.
TEST_F(DialogFixture, ChoiceMapsBackToTheWholeOption) {
  // The two prefixed options cut to the same 200-byte line, one option is padded, one is named
  // like kMore, and 400 long options push the list onto a second page.
  const std::string prefix(300, 'd');
  std::vector<std::string> options = {prefix + " one", prefix + " two", "  padded  ", kMore, "plain"};
  for (int i = 0; i < 400; ++i) options.push_back(std::string(180, 'x') + std::to_string(i));
  answer(RecordingRunner::failure(1));
  promptChoose(app, "T", "P", options, options[0]);
  const std::vector<std::string> shown = listEntries(t.runner.callsTo("osascript").at(0).job.args[1]);
  // options[onFirstPage] is then the first option shown on page two.
  const size_t onFirstPage = shown.size() - 1;  // the last entry is More
  ASSERT_LT(onFirstPage, options.size()) << "the options fill more than one page";

  struct Case {
    const char* name;
    int page;
    size_t entry;  // the position of the entry picked, on its page
    std::string want;
  } cases[] = {
      {"cut", 1, 0, prefix + " one"},  {"cut to the same text as another", 1, 1, prefix + " two"},
      {"trimmed", 1, 2, "  padded  "}, {"named like the More entry", 1, 3, kMore},
      {"as shown", 1, 4, "plain"},     {"on the second page", 2, 0, options[onFirstPage]},
  };
  for (const auto& c : cases) {
    // The counter sits behind a shared_ptr, so it keeps counting across the calls the runner
    // makes.
    auto page = std::make_shared<int>(0);
    t.runner.setScript([&c, page](const CommandSpec& job) {
      const std::vector<std::string> entries = listEntries(job.args[1]);
      // Before the target page, the answer is the page's last entry, kMore, which moves on to the
      // next page.
      if (++*page < c.page) return RecordingRunner::success(entries.back() + "\n");
      // Blanks around the answer check that it is trimmed before it is mapped back to an option.
      return RecordingRunner::success(" " + entries.at(c.entry) + " \n");  // trimmed by the dialog
    });
    DialogAnswer got = promptChoose(app, "T", "P", options, options[0]);
    EXPECT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.text, c.want) << c.name;
  }
  // Cut entries are 200 bytes plus kMark, and a second entry with the same shown text gets " (2)"
  // appended.
  EXPECT_EQ(shown[0], std::string(200, 'd') + kMark);
  EXPECT_EQ(shown[1], std::string(200, 'd') + kMark + " (2)");
  EXPECT_NE(shown[3], kMore) << "an option never passes for the More entry";
  // The default item is the shown, cut form of options[0], so the dialog can match it against an
  // entry.
  EXPECT_EQ(literals(t.runner.callsTo("osascript").at(0).job.args[1]).back(), shown[0]) << "the default item";
}

// A default answer that had to be cut comes back whole when left as offered.
TEST_F(DialogFixture, CutDefaultAnswerLeftAsOfferedIsTheWholeDefault) {
  // The path is 5009 bytes, so its default answer is cut to 2048 bytes plus kMark; an answer equal
  // to that cut form returns the whole path.
  const std::string path = "/Volumes/" + std::string(5000, 'p');
  struct Case {
    const char* name;
    std::string typed;
    std::string want;
  } cases[] = {
      {"left as offered", path.substr(0, 2048) + kMark, path},
      {"typed over", "/Volumes/short", "/Volumes/short"},
      {"cleared", "", ""},
  };
  for (const auto& c : cases) {
    answer(RecordingRunner::success("button returned:OK, text returned:" + c.typed + "\n"));
    DialogAnswer got = promptInput(app, "T", "Path:", path);
    EXPECT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.text, c.want) << c.name;
  }
}

// The runner error with started left false stands for osascript that never ran.
CommandResult notStarted() {
  CommandResult r;
  r.error = "exec: \"osascript\": executable file not found in $PATH";
  return r;
}

// started with timedOut set, killed by signal 9.
CommandResult timedOut() {
  CommandResult r;
  r.started = true;
  r.timedOut = true;
  r.signal = 9;
  r.error = "signal: killed";
  return r;
}

// The answer is the text after the first "text returned:" label; a later label stays in the text.
// Trailing blanks and the newline are dropped, leading blanks are kept. A missing label, cancel,
// start failure or timeout each give ok false with empty text.
TEST_F(DialogFixture, TextAnswers) {
  struct Case {
    const char* name;
    CommandResult result;
    std::string text;
    bool ok;
  } cases[] = {
      {"typed", RecordingRunner::success("button returned:OK, text returned:secret\n"), "secret", true},
      {"leading blanks kept, trailing removed",
       RecordingRunner::success("button returned:OK, text returned:  pw  \n"), "  pw", true},
      {"empty answer", RecordingRunner::success("button returned:OK, text returned:\n"), "", true},
      {"label typed in the answer",
       RecordingRunner::success("button returned:OK, text returned:a text returned:b\n"), "a text returned:b",
       true},
      {"no label", RecordingRunner::success("button returned:OK\n"), "", false},
      {"cancel", RecordingRunner::failure(1, "0:1: execution error: User canceled. (-128)\n"), "", false},
      {"not started", notStarted(), "", false},
      {"timed out", timedOut(), "", false},
  };
  for (const auto& c : cases) {
    answer(c.result);
    auto pw = promptPassword(app, "T", "P");
    EXPECT_EQ(pw.text, c.text) << c.name;
    EXPECT_EQ(pw.ok, c.ok) << c.name;
    auto in = promptInput(app, "T", "P", "d");
    EXPECT_EQ(in.text, c.text) << c.name;
    EXPECT_EQ(in.ok, c.ok) << c.name;
  }
}

// The choice is trimmed standard output. "false" or empty output means no choice, and a failed
// exit is not ok even if it printed an option.
TEST_F(DialogFixture, ChoiceAnswers) {
  struct Case {
    const char* name;
    CommandResult result;
    std::string choice;
    bool ok;
  } cases[] = {
      {"chosen", RecordingRunner::success("Balanced\n"), "Balanced", true},
      {"blanks trimmed", RecordingRunner::success("  Fast mode \n"), "Fast mode", true},
      {"cancel prints false", RecordingRunner::success("false\n"), "", false},
      {"empty output", RecordingRunner::success("\n"), "", false},
      {"failure", RecordingRunner::failure(1, "Balanced\n"), "", false},
      {"not started", notStarted(), "", false},
  };
  for (const auto& c : cases) {
    answer(c.result);
    auto got = promptChoose(app, "T", "P", {"Balanced", "Fast mode"}, "Balanced");
    EXPECT_EQ(got.text, c.choice) << c.name;
    EXPECT_EQ(got.ok, c.ok) << c.name;
  }
}

// A start failure and a timeout count as not confirmed, just like Cancel.
TEST_F(DialogFixture, ConfirmIsTrueOnlyForExitZero) {
  struct Case {
    const char* name;
    CommandResult result;
    bool want;
  } cases[] = {
      {"OK", RecordingRunner::success("button returned:OK\n"), true},
      {"Cancel", RecordingRunner::failure(1, "User canceled. (-128)"), false},
      {"not started", notStarted(), false},
      {"timed out", timedOut(), false},
  };
  for (const auto& c : cases) {
    answer(c.result);
    EXPECT_EQ(confirmDialog(app, "T", "M"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vt
