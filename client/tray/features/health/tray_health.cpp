#include "features/health/tray_health.h"

#include <unistd.h>

#include <cstring>

#include "base/digest.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "localctl/agent_client.h"
#include "services/agent_access.h"
#include "services/app.h"

namespace vt {
namespace {

constexpr std::chrono::milliseconds kHealthTimeout{500};
constexpr size_t kHealthErrorBodyCap = 1024;
constexpr const char* kMergeTempName = ".status.json.tray-tmp";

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
  json::Parsed parsed = json::parseText(*text);
  if (const std::string err = json::objectDecodeError(parsed); !err.empty() && !parsed.value.is_null()) {
    // Once per bad content: the report comes every few seconds while the agent's API is down.
    std::string digest = sha256Hex(*text);
    if (digest != app.healthUnparseableDigest) logf("tray health: status.json unparseable: %s", err.c_str());
    app.healthUnparseableDigest = std::move(digest);
    return;
  }
  app.healthUnparseableDigest.clear();
  if (parsed.value.is_null()) return;
  text.reset();  // the merged document is written from the parsed one
  json::Json& doc = parsed.value;
  doc["tray_pid"] = static_cast<int64_t>(::getpid());
  doc["tray_started_at"] = app.trayStartedUnix;
  if (watchdogIncluded) doc["watchdog_ok"] = app.watchdogOK.load() == 1;

  std::string out;
  try {
    out = doc.dump();
  } catch (const json::Json::exception&) {
    return;
  }

  // A fresh file, flushed, then renamed over status.json: a crash never leaves a short or empty
  // status.json, and a link planted at the temporary name is replaced, not written through.
  if (std::string err = writeFileAtomic(path, out, 0644, joinPath(dirName(path), kMergeTempName));
      !err.empty()) {
    logTrayHealthWriteFailure(app, err);
    return;
  }
  app.healthWriteFailureLogged.store(0);
}

void logTrayHealthWriteFailure(App& app, const std::string& error) {
  if (error.empty()) return;
  int32_t expected = 0;
  if (app.healthWriteFailureLogged.compare_exchange_strong(expected, 1))
    logf("tray health: status write unavailable; suppressing repeats for this tray run: %s", error.c_str());
}

}  // namespace vt
