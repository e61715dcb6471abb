// Long drive commands as the agent carries them out: accepted at once, the operation shown in
// clouddrive_status.json, and after a while the drive mounted or unmounted, or an error.
//
// Scripted per drive through the server state "clouddrive_behaviour", an object keyed by drive id:
//   {"drv-team": {"delay_ms": 3000, "fail": "mount failed: timeout", "busy_processes": "Finder (412)"}}
// delay_ms: how long the operation runs (default 800); fail: a mount, reconnect or repair ends
// unmounted with this last_error; busy_processes: an unmount ends still mounted, naming them.
#include "standin_internal.h"

namespace standin {

namespace {

struct Kind {
  const char* prefix;
  const char* operation;
  bool mount;
};
constexpr Kind kKinds[] = {{"__CLOUD_DRIVE_MOUNT__", "connecting", true},
                           {"__CLOUD_DRIVE_UNMOUNT__", "disconnecting", false},
                           {"__CLOUD_DRIVE_RECONNECT__", "reconnecting", true},
                           {"__CLOUD_DRIVE_REPAIR__", "reconnecting", true}};

std::string text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

bool StandIn::Impl::driveOperation(const std::string& cmd, Reply& reply) {
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (cmd.rfind(k.prefix, 0) == 0) kind = &k;
  if (!kind) return false;
  const std::string id = cmd.substr(std::string(kind->prefix).size());

  Json all, behaviour;
  std::string mountPoint;
  {
    std::lock_guard lock(mu);
    Json* d = driveLocked(id);
    if (!d) {
      reply = jsonReply(404, Json{{"error", "unknown drive " + id}});
      return true;
    }
    if (!text(*d, "operation").empty()) {
      reply = jsonReply(409, Json{{"error", "operation already in progress"}});
      return true;
    }
    auto state = serverState.find("clouddrive_behaviour");
    if (state != serverState.end() && state->second.is_object() && state->second.contains(id))
      behaviour = state->second[id];
    mountPoint = "/Users/" + opt.primaryUser + "/CloudDrives/" + text(*d, "name");
    (*d)["operation"] = kind->operation;
    (*d)["last_error"] = "";
    all = drives;
  }
  writeJSONFile("clouddrive_status.json", all);

  const int delayMs = behaviour.is_object() ? behaviour.value("delay_ms", 800) : 800;
  const std::string fail = text(behaviour, "fail");
  const std::string busy = text(behaviour, "busy_processes");
  const bool mount = kind->mount;
  std::lock_guard lock(mu);
  driveThreads.emplace_back([this, id, delayMs, fail, busy, mount, mountPoint] {
    Json now;
    {
      std::unique_lock wait(mu);
      cv.wait_for(wait, std::chrono::milliseconds(delayMs), [this] { return stopping.load(); });
      if (stopping) return;
      Json* d = driveLocked(id);
      if (!d) return;
      (*d)["operation"] = "";
      if (mount && !fail.empty()) {
        (*d)["mounted"] = false;
        (*d)["mount_point"] = "";
        (*d)["last_error"] = fail;
      } else if (!mount && !busy.empty()) {
        (*d)["last_error"] = "unmount failed: still mounted; busy processes: " + busy;
      } else {
        (*d)["mounted"] = mount;
        (*d)["mount_point"] = mount ? mountPoint : "";
      }
      now = drives;
    }
    writeJSONFile("clouddrive_status.json", now);
  });
  Json body{{"accepted", true}};
  if (mount) body["mount_point"] = mountPoint;
  reply = jsonReply(200, body);
  return true;
}

}  // namespace standin
