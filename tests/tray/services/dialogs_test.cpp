#include "services/dialogs.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace vt {
namespace {

using test::RecordingRunner;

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

struct DialogFixture : ::testing::Test {
  test::TestApp t;
  App& app = *t.app;

  void answer(CommandResult r) {
    t.runner.setScript([r](const CommandSpec&) { return r; });
  }
  CommandSpec onlyCall() {
    auto calls = t.runner.callsTo("osascript");
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? CommandSpec{} : calls[0].job;
  }
};

TEST_F(DialogFixture, ScriptsAreBuiltFromEscapedTexts) {
  promptPassword(app, "T\"1", "P\\1");
  promptInput(app, "Title", "Prompt \"x\"", "def\\ault");
  promptChoose(app, "Pick", "Which?", {"a\"b", "c"}, "c");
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

CommandResult notStarted() {
  CommandResult r;
  r.error = "exec: \"osascript\": executable file not found in $PATH";
  return r;
}

CommandResult timedOut() {
  CommandResult r;
  r.started = true;
  r.timedOut = true;
  r.signal = 9;
  r.error = "signal: killed";
  return r;
}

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
