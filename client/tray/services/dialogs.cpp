#include "services/dialogs.h"

#include <openssl/crypto.h>

#include "services/app.h"
#include "base/textfmt.h"

namespace vt {

namespace {

// A dialog waits for a person, so the limit is generous; it exists only so that an osascript
// that never returns cannot hold its task for the rest of the process. Hitting it counts as Cancel.
constexpr std::chrono::minutes kDialogTimeout{15};

std::string quoted(const std::string& text) { return "\"" + escapeAppleScript(text) + "\""; }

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

DialogAnswer promptPassword(App& app, const std::string& title, const std::string& prompt) {
  const std::string script =
      "display dialog " + quoted(prompt) + " with title " + quoted(title) +
      " default answer \"\" with hidden answer buttons {\"Cancel\",\"OK\"} default button \"OK\"";
  CommandResult r = runScript(app, script);
  DialogAnswer answer = textAnswer(r);
  // The captured output holds the password; wipe it before the buffer is freed.
  OPENSSL_cleanse(r.output.data(), r.output.size());
  return answer;
}

DialogAnswer promptInput(App& app, const std::string& title, const std::string& prompt,
                         const std::string& defaultAnswer) {
  const std::string script = "display dialog " + quoted(prompt) + " with title " + quoted(title) +
                             " default answer " + quoted(defaultAnswer) +
                             " buttons {\"Cancel\",\"OK\"} default button \"OK\"";
  return textAnswer(runScript(app, script));
}

DialogAnswer promptChoose(App& app, const std::string& title, const std::string& prompt,
                          const std::vector<std::string>& options, const std::string& defaultItem) {
  std::string list;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted(options[i]);
  }
  const std::string script = "choose from list {" + list + "} with title " + quoted(title) + " with prompt " +
                             quoted(prompt) + " default items {" + quoted(defaultItem) + "}";
  const CommandResult r = runScript(app, script);
  if (!succeeded(r)) return {};
  std::string out = trimSpace(r.output);
  // "false" is what choose from list prints on Cancel; an option named "false" cannot be told apart.
  if (out.empty() || out == "false") return {};
  return {std::move(out), true};
}

bool confirmDialog(App& app, const std::string& title, const std::string& message) {
  const std::string script = "display dialog " + quoted(message) + " with title " + quoted(title) +
                             " buttons {\"Cancel\",\"OK\"} default button \"OK\"";
  return succeeded(runScript(app, script));
}

}  // namespace vt
