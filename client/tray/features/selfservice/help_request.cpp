/*
 * Sends a help request to the server with an optional screenshot and opens the web form the server
 * returns. doRequestHelp captures the screen into a fresh private temporary directory, posts
 * context fields and the image as multipart form data, and opens the URL from the reply in the
 * browser. A scope guard removes the image and its directory on every exit path. A failed capture
 * does not stop the request; it is sent without an image.
 */
#include "features/selfservice/help_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/selfservice/ticket_form.h"
#include "features/selfservice/user_output.h"
#include "services/app.h"
#include "services/config.h"
#include "services/notifications.h"
#include "services/server_post.h"

namespace vt {

namespace {

constexpr const char* kHelpTitle = "Vantor Agent";
constexpr std::chrono::seconds kScreenshotTimeout{30};
constexpr std::chrono::seconds kUploadTimeout{60};
constexpr size_t kHelpReplyCap = 1u << 20;
constexpr const char* kDirPrefix = "vt-help-";

}  // namespace

std::string captureScreenshotToTemp(App& app) {
  // The local-time stamp only names the file; uniqueness comes from the directory.
  const std::string stamp = localTimeText(app.clock.nowUnix(), "%Y%m%d-%H%M%S");
  std::string tmp = app.env.get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  // A private directory of its own, so two requests never share a file and nobody else can
  // swap the file between the capture and the upload.
  std::string templ = joinPath(tmp, std::string(kDirPrefix) + "XXXXXX");
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy rather than
  // the string itself.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    logf("screencapture failed: %s", errnoText("mkdtemp", templ, errno).c_str());
    return {};
  }
  const std::string dir(buf.data());
  const std::string path = joinPath(dir, "vt-help-" + stamp + ".jpg");

  CommandSpec job;
  job.program = "screencapture";
  job.args = {"-x", "-C", "-t", "jpg", path};
  job.timeout = kScreenshotTimeout;
  const CommandResult r = app.runner.run(job);
  // The command must have started, finished without a runner error and exited with 0. The log
  // shows the runner's error if there is one, else the exit status.
  if (!r.ok() || !r.started || r.exitCode != 0) {
    logf("screencapture failed: %s",
         quoteQ(r.error.empty() ? "exit status " + std::to_string(r.exitCode) : r.error).c_str());
    removeScreenshot(path);
    return {};
  }
  struct stat st {};
  // lstat rather than stat, so a symlink left at that path is refused, as is an empty file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    removeScreenshot(path);
    return {};
  }
  return path;
}

void removeScreenshot(const std::string& path) {
  if (path.empty()) return;
  (void)::unlink(path.c_str());
  const std::string dir = dirName(path);
  // The directory's last component; with no slash, npos + 1 wraps to 0 and the whole string is
  // used.
  const std::string base = dir.substr(dir.find_last_of('/') + 1);
  // Only a directory with this prefix is removed, and rmdir succeeds only when it is empty.
  if (hasPrefix(base, kDirPrefix)) (void)::rmdir(dir.c_str());
}

MultipartReply postMultipart(App& app, const std::string& path,
                             const std::map<std::string, std::string>& fields, const std::string& filePath,
                             const std::string& fileField) {
  MultipartReply out;
  const AgentConfig cfg = getConfig(app);
  // Both the server URL and the API key are required; otherwise nothing is sent.
  if (cfg.serverURL.empty() || cfg.apiKey.empty()) {
    out.error = "agent not configured";
    return out;
  }
  HttpRequest req =
      serverRequest(cfg, "POST", serverBaseURL(cfg.serverURL) + path, kUploadTimeout, kHelpReplyCap);
  req.hasBody = true;
  // Plain fields go as parts with no file name or content type.
  for (const auto& [name, value] : fields) req.multipart.push_back({name, value, "", ""});
  if (!filePath.empty()) {
    std::string err;
    // The image is read up to kImageFileMaxBytes. An unreadable or larger file fails the whole
    // post rather than sending it without the image.
    auto bytes = readFileBounded(filePath, kImageFileMaxBytes, &err);
    if (!bytes) {
      out.error = "open screenshot: " + err;
      return out;
    }
    const std::string name = filePath.substr(filePath.find_last_of('/') + 1);
    req.multipart.push_back({fileField, std::move(*bytes), name, "application/octet-stream"});
  }
  const HttpResponse resp = app.http.send(req);
  if (!resp.ok()) {
    out.error = "Post \"" + req.url + "\": " + resp.error;
    return out;
  }
  // Any status of 300 or above is an error carrying a one-line excerpt of the body.
  if (resp.status >= 300) {
    out.error = "http " + std::to_string(resp.status) + ": " + oneLineExcerpt(resp.body);
    return out;
  }
  // An empty error means the body decoded into a reply object.
  out.error = decodeReplyObject(resp.body, out.object);
  return out;
}

void doRequestHelp(App& app) {
  logLine("Request Help clicked");
  const AgentConfig cfg = getConfig(app);
  if (cfg.hostname.empty()) {
    showOutcomeNotification(app, kHelpTitle, "Agent not configured yet — try again in a minute.");
    return;
  }
  const std::string shot = captureScreenshotToTemp(app);
  if (shot.empty()) logLine("request-help: screenshot capture failed, continuing without image");
  // With an empty path the destructor does nothing, because removeScreenshot returns at once.
  struct Cleanup {
    std::string path;
    ~Cleanup() { removeScreenshot(path); }
  } cleanup{shot};

  const MultipartReply reply = postMultipart(app, "/api/agent/request-help/stage",
                                             ticketContextFields(app, cfg.hostname), shot, "screenshot");
  if (!reply.ok()) {
    showOutcomeNotification(app, kHelpTitle, "Could not start help request: " + oneLineExcerpt(reply.error));
    return;
  }
  const auto url = reply.object.find("url");
  // The URL must be a non-empty string; any other shape is reported as a missing URL.
  if (url == reply.object.end() || !url->is_string() || url->get<std::string>().empty()) {
    showOutcomeNotification(app, kHelpTitle, "Server did not return a help URL.");
    return;
  }
  // When opening the URL fails, the function returns here, and the success notice is not shown.
  if (!openWebURL(app, url->get<std::string>(), kHelpTitle)) return;
  showOutcomeNotification(app, kHelpTitle, "Opening help form in your browser…");
}

}  // namespace vt
