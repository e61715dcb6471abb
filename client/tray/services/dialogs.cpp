#include "services/dialogs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <unordered_map>

#include "base/textfmt.h"
#include "services/app.h"

namespace vt {

namespace {

// A dialog waits for a person, so the limit is generous; it exists only so that an osascript
// that never returns cannot hold its task for the rest of the process. Hitting it counts as Cancel.
constexpr std::chrono::minutes kDialogTimeout{15};

// Texts from outside (a server's or menu.json's confirmation, a drive's name or last error) may be
// as long as their reply or file, far past the 128 KiB that one argument may hold; osascript would
// not start, and a dialog that does not start reads as Cancel, so the click would do nothing. Each
// text is therefore cut here, whatever the caller passed:
//  - a message or prompt to 4 KiB, a full window of wrapped lines, well above the tray's own
//    longest texts (the About text, a drive's summary);
//  - a title or a list entry, one line each, to 200 bytes, about what a title bar or a list row
//    shows;
//  - a default answer to 2 KiB, which holds any path (PATH_MAX is 1024 bytes);
//  - the entries of one list to 48 KiB as literals; further entries go to further pages.
// Escaping at most doubles a text, so no script exceeds 64 KiB, half of what the argument may hold.
constexpr size_t kMessageMaxBytes = 4u << 10;
constexpr size_t kLineMaxBytes = 200;
constexpr size_t kAnswerMaxBytes = 2u << 10;
constexpr size_t kListMaxBytes = 48u << 10;
constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …
// The last entry of a page when further pages follow.
constexpr std::string_view kMoreEntry = "More\xE2\x80\xA6";

// A string literal of AppleScript holding text.
std::string literal(std::string_view text) { return "\"" + escapeAppleScript(std::string(text)) + "\""; }

// A title or a list entry: one line, so line breaks and tabs show as blanks.
std::string lineText(std::string_view text) {
  std::string line = multiLineExcerpt(trimSpace(text), kLineMaxBytes, kCutMark);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return line;
}

std::string answerText(std::string_view text) { return multiLineExcerpt(text, kAnswerMaxBytes, kCutMark); }

CommandResult runScript(App& app, const std::string& script) {
  CommandSpec job;
  job.program = "osascript";
  job.args = {"-e", script};
  job.timeout = kDialogTimeout;
  job.combineOutput = false;  // the answer is on standard output; errors must not mix into it
  return app.runner.run(job);
}

bool succeeded(const CommandResult& r) { return r.started && !r.timedOut && r.ok() && r.exitCode == 0; }

// "button returned:OK, text returned:<answer>": the answer is everything after the first label,
// so a typed answer that itself holds the label comes back whole.
DialogAnswer textAnswer(const CommandResult& r) {
  if (!succeeded(r)) return {};
  const std::string out = trimSpace(r.output);
  static constexpr std::string_view kLabel = "text returned:";
  const size_t at = out.find(kLabel);
  if (at == std::string::npos) return {};
  return {out.substr(at + kLabel.size()), true};
}

}  // namespace

std::string escapeAppleScript(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Backslashes first, so the ones added before quotes are not doubled again.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  std::string done;
  done.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '"')
      done += "\\\"";
    else
      done += c;
  }
  return done;
}

std::string dialogMessage(std::string_view text) {
  return multiLineExcerpt(text, kMessageMaxBytes, kCutMark);
}

DialogAnswer promptPassword(App& app, const std::string& title, const std::string& prompt) {
  const std::string script =
      "display dialog " + literal(dialogMessage(prompt)) + " with title " + literal(lineText(title)) +
      " default answer \"\" with hidden answer buttons {\"Cancel\",\"OK\"} default button \"OK\"";
  CommandResult r = runScript(app, script);
  DialogAnswer answer = textAnswer(r);
  // The captured output holds the password; wipe it before the buffer is freed.
  OPENSSL_cleanse(r.output.data(), r.output.size());
  return answer;
}

DialogAnswer promptInput(App& app, const std::string& title, const std::string& prompt,
                         const std::string& defaultAnswer) {
  const std::string offered = answerText(defaultAnswer);
  const std::string script = "display dialog " + literal(dialogMessage(prompt)) + " with title " +
                             literal(lineText(title)) + " default answer " + literal(offered) +
                             " buttons {\"Cancel\",\"OK\"} default button \"OK\"";
  DialogAnswer answer = textAnswer(runScript(app, script));
  // Trimmed at its end as every answer is; the "." keeps its start as it is.
  std::string offeredAsAnswered = trimSpace("." + offered).substr(1);
  // A default that had to be cut or cleaned, left as offered, stands for the whole of it.
  if (answer.ok && offered != defaultAnswer && answer.text == offeredAsAnswered) answer.text = defaultAnswer;
  return answer;
}

namespace {

struct ShownOption {
  std::string shown;
  const std::string* option;
};

// Each option as its list entry, trimmed as osascript hands the chosen one back. Options cut to
// the same text are told apart by a number, so that the entry chosen names one option.
std::vector<ShownOption> shownOptions(const std::vector<std::string>& options) {
  std::vector<ShownOption> out;
  out.reserve(options.size());
  std::unordered_map<std::string, const std::string*> taken{{std::string(kMoreEntry), nullptr}};
  std::unordered_map<std::string, int> nextNumber;
  for (const std::string& option : options) {
    const std::string base = lineText(option);
    std::string shown = base;
    for (;;) {
      auto [it, fresh] = taken.try_emplace(shown, &option);
      if (fresh || (it->second && *it->second == option)) break;
      int& n = nextNumber.try_emplace(base, 2).first->second;
      shown = base + " (" + std::to_string(n++) + ")";
    }
    out.push_back({std::move(shown), &option});
  }
  return out;
}

// Where each page of entries ends: a page's literals take at most kListMaxBytes, the More entry's
// included, and every page holds at least one entry.
std::vector<size_t> pageEnds(const std::vector<ShownOption>& shown) {
  const size_t more = literal(kMoreEntry).size() + 2;
  std::vector<size_t> ends;
  size_t bytes = 0, begin = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const size_t entry = literal(shown[i].shown).size() + 2;
    if (i > begin && bytes + entry + more > kListMaxBytes) {
      ends.push_back(i);
      begin = i;
      bytes = 0;
    }
    bytes += entry;
  }
  ends.push_back(shown.size());
  return ends;
}

}  // namespace

DialogAnswer promptChoose(App& app, const std::string& title, const std::string& prompt,
                          const std::vector<std::string>& options, const std::string& defaultItem) {
  const std::vector<ShownOption> shown = shownOptions(options);
  std::string shownDefault = lineText(defaultItem);
  for (const ShownOption& s : shown) {
    if (*s.option == defaultItem) {
      shownDefault = s.shown;
      break;
    }
  }
  const std::string tail = "} with title " + literal(lineText(title)) + " with prompt " +
                           literal(dialogMessage(prompt)) + " default items {" + literal(shownDefault) + "}";
  const std::vector<size_t> ends = pageEnds(shown);
  size_t begin = 0;
  for (size_t page = 0; page < ends.size(); begin = ends[page++]) {
    const bool last = page + 1 == ends.size();
    std::string list;
    for (size_t i = begin; i < ends[page]; ++i) {
      if (i > begin) list += ", ";
      list += literal(shown[i].shown);
    }
    if (!last) list += ", " + literal(kMoreEntry);
    const CommandResult r = runScript(app, "choose from list {" + list + tail);
    if (!succeeded(r)) return {};
    std::string out = trimSpace(r.output);
    // "false" is what choose from list prints on Cancel; an option named "false" cannot be told apart.
    if (out.empty() || out == "false") return {};
    if (!last && out == kMoreEntry) continue;
    for (size_t i = begin; i < ends[page]; ++i)
      if (shown[i].shown == out) return {*shown[i].option, true};
    return {std::move(out), true};
  }
  return {};
}

bool confirmDialog(App& app, const std::string& title, const std::string& message) {
  const std::string script = "display dialog " + literal(dialogMessage(message)) + " with title " +
                             literal(lineText(title)) + " buttons {\"Cancel\",\"OK\"} default button \"OK\"";
  return succeeded(runScript(app, script));
}

}  // namespace vt
