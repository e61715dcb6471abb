#include "features/health/tray_health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/app.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/agent_access.h"
#include "localctl/agent_client.h"

namespace vt {
namespace {

constexpr std::chrono::milliseconds kHealthTimeout{500};
constexpr size_t kHealthErrorBodyCap = 1024;
constexpr const char* kMergeTempName = ".status.json.tray-tmp";

// Writes the whole buffer to a fresh file and flushes it to disk, so that the rename that
// follows never puts a short or empty file in place of status.json after a crash.
std::string writeMergeTemp(const std::string& path, std::string_view data) {
  ::unlink(path.c_str());  // a leftover of an interrupted merge; open reports what stands in the way
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errnoText("open", path, errno);
  std::string err = writeAll(fd, data, path);
  if (err.empty() && ::fsync(fd) != 0) err = errnoText("sync", path, errno);
  if (::close(fd) != 0 && err.empty()) err = errnoText("close", path, errno);
  if (!err.empty()) ::unlink(path.c_str());
  return err;
}

}  // namespace

std::string encodeTrayHealthPayload(const trayHealthPayload& p) {
  json::OrderedJson j;
  j["tray_version"] = p.trayVersion;
  j["tray_pid"] = p.trayPid;
  j["tray_started_at"] = p.trayStartedAt;
  j["watchdog_included"] = p.watchdogIncluded;
  j["watchdog_ok"] = p.watchdogOK;
  return j.dump();
}

void mergeTrayHealthIntoStatusAt(App& app, const std::string& url, const std::string& statusPath,
                                 bool watchdogIncluded) {
  trayHealthPayload p;
  p.trayVersion = trayVersion;
  p.trayPid = static_cast<int64_t>(::getpid());
  p.trayStartedAt = app.trayStartedUnix;
  p.watchdogIncluded = watchdogIncluded;
  p.watchdogOK = app.watchdogOK.load() == 1;
  if (postTrayHealth(app, url, p).empty()) {
    app.healthWriteFailureLogged.store(0);
    return;
  }
  // The agent's API did not take the report (not logged: it is down or busy); leave the facts
  // where the agent and support engineers look.
  mergeTrayHealthIntoStatusFile(app, statusPath, watchdogIncluded);
}

std::string postTrayHealth(App& app, const std::string& url, const trayHealthPayload& payload) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = encodeTrayHealthPayload(payload);
  req.hasBody = true;
  req.setHeader("Content-Type", "application/json");
  localctl::AuthorizeAgentRequest(req, ipc::agentAccess(app));
  req.timeout = kHealthTimeout;
  req.maxBody = kHealthErrorBodyCap;
  HttpResponse resp = app.http.send(req);
  if (!resp.ok()) return resp.error;
  if (resp.status >= 200 && resp.status <= 299) return {};
  return strf("tray health endpoint returned %ld: %s", resp.status,
              byteCut(resp.body, kHealthErrorBodyCap).c_str());
}

void mergeTrayHealthIntoStatusFile(App& app, const std::string& path, bool watchdogIncluded) {
  if (path.empty()) return;
  // The status refresh and the watchdog may both merge; they share the temporary file name.
  std::lock_guard lock(app.trayHealthMergeMu);
  auto text = readFileBounded(path, kAgentFileMaxBytes);
  if (!text) return;
  json::Json doc = json::parseValue(*text);
  if (doc.is_null()) return;
  if (doc.is_discarded() || !doc.is_object()) {
    logf("tray health: status.json unparseable: %s", json::objectDecodeError(*text, doc).c_str());
    return;
  }
  doc["tray_pid"] = static_cast<int64_t>(::getpid());
  doc["tray_started_at"] = app.trayStartedUnix;
  if (watchdogIncluded) doc["watchdog_ok"] = app.watchdogOK.load() == 1;

  std::string out;
  try {
    out = doc.dump();
  } catch (const json::Json::exception&) {
    return;
  }

  const std::string tmp = joinPath(dirName(path), kMergeTempName);
  if (std::string err = writeMergeTemp(tmp, out); !err.empty()) {
    logTrayHealthWriteFailure(app, err);
    return;
  }
  app.healthWriteFailureLogged.store(0);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = errnoText("rename", tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    logTrayHealthWriteFailure(app, err);
  }
}

void logTrayHealthWriteFailure(App& app, const std::string& error) {
  if (error.empty()) return;
  int32_t expected = 0;
  if (app.healthWriteFailureLogged.compare_exchange_strong(expected, 1))
    logf("tray health: status write unavailable; suppressing repeats for this tray run: %s", error.c_str());
}

}  // namespace vt
