// vt-standin: the stand-in agent and management server as a program (demo, end-to-end tests).
// Usage: see README.md beside this file, or run with --help.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "standin.h"
#include "standin_internal.h"

namespace {

// gStop is written only by the signal handler and read by the main loop every 200 ms; volatile
// sig_atomic_t makes that write valid from inside a handler.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

const char* kUsage =
    "usage: vt-standin --install-dir DIR [options]\n"
    "  --agent-port N         agent loopback API port (default 48620; 0 = any free port)\n"
    "  --server-port N        management server port (default 0 = any free port)\n"
    "  --api-key KEY          API key written to config.json and required by the server\n"
    "  --hostname NAME        host name written to config.json\n"
    "  --admin-password PW    admin password whose SHA-256 goes into tray_config.json\n"
    "                         (default vantor-admin)\n"
    "  --user NAME            primary user reported in status.json (default: $USER or demo)\n"
    "  --status-every-ms N    how often status.json is rewritten (default 2000)\n"
    "  --request-log FILE     append every request as one JSON line\n"
    "  --script FILE          scripted behaviour (JSON), re-read whenever it changes\n"
    "  --ready-file FILE      written with the ports once both servers listen\n"
    "  --menu-v2-active       the server switches its menu on\n";

// The change stamp adds the file size to the mtime in nanoseconds, so a rewrite within the same
// mtime tick that changes the size still registers as a change. The result is -1 when stat fails,
// for example because the file is absent.
int64_t mtimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec + st.st_size;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options o;
  if (const char* u = std::getenv("USER"); u && *u) o.primaryUser = u;
  std::string scriptPath, readyPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // next() consumes the following argument as the option's value and exits with status 2 when
    // there is none.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "vt-standin: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--install-dir")
      o.installDir = next();
    else if (a == "--agent-port")
      o.agentPort = std::atoi(next().c_str());
    else if (a == "--server-port")
      o.serverPort = std::atoi(next().c_str());
    else if (a == "--api-key")
      o.apiKey = next();
    else if (a == "--hostname")
      o.hostname = next();
    else if (a == "--admin-password")
      o.adminPassword = next();
    else if (a == "--user")
      o.primaryUser = next();
    else if (a == "--status-every-ms")
      o.statusEvery = std::chrono::milliseconds(std::atoi(next().c_str()));
    else if (a == "--request-log")
      o.requestLogPath = next();
    else if (a == "--script")
      scriptPath = next();
    else if (a == "--ready-file")
      readyPath = next();
    else if (a == "--menu-v2-active")
      o.menuV2Active = true;
    else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "vt-standin: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (o.installDir.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Zero or a negative value, including a non-numeric argument read as 0 by atoi, falls back to
  // 2000 ms.
  if (o.statusEvery.count() <= 0) o.statusEvery = std::chrono::milliseconds(2000);

  // Both handlers only set gStop, so the servers are stopped in order by s.stop() below. With
  // SIGPIPE ignored, writing to a closed connection returns an error instead of ending the
  // process.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  standin::StandIn s(o);
  int64_t scriptStamp = -1;
  // A script that is absent at startup has stamp -1, which equals the initial scriptStamp, so
  // nothing is loaded for it. A script that disappears later changes its stamp to -1 and is
  // replaced by "{}".
  auto reloadScript = [&] {
    if (scriptPath.empty()) return;
    int64_t stamp = mtimeNanos(scriptPath);
    if (stamp == scriptStamp) return;
    scriptStamp = stamp;
    bool ok = false;
    // A file that went away scripts nothing any more, as an empty one.
    std::string text = stamp < 0 ? "{}" : standin::readWholeFile(scriptPath, &ok);
    auto doc = standin::Json::parse(text, nullptr, false);
    std::string err = doc.is_discarded() ? "script: not valid JSON" : s.loadScriptJson(doc);
    if (!err.empty())
      std::cerr << "vt-standin: " << scriptPath << ": " << err << "\n";
    else if (stamp < 0)
      std::cerr << "vt-standin: script gone, nothing scripted: " << scriptPath << "\n";
    else
      std::cerr << "vt-standin: script loaded from " << scriptPath << "\n";
  };
  // A failure to start is reported and the program exits with status 1, before anything is
  // announced or any ready file is written.
  try {
    s.start();
  } catch (const std::exception& e) {
    std::cerr << "vt-standin: " << e.what() << "\n";
    return 1;
  }
  reloadScript();

  std::cout << "vt-standin: agent API   " << s.agentBase() << "\n"
            << "vt-standin: server      " << s.serverURL() << "\n"
            << "vt-standin: install dir " << o.installDir << "\n"
            << "vt-standin: admin password (unlocks the tray's admin mode): " << o.adminPassword << "\n"
            << std::flush;
  // The ready file is written only after start() has returned, so it holds the ports the servers
  // actually use, also when 0 was asked for.
  if (!readyPath.empty()) {
    standin::Json ready{{"agent_port", s.agentPort()},
                        {"server_port", s.serverPort()},
                        {"server_url", s.serverURL()},
                        {"pid", static_cast<int>(::getpid())}};
    standin::writeFileAtomic(readyPath, ready.dump() + "\n", 0644);
  }

  // After SIGINT or SIGTERM the loop ends within about 200 ms, and the script is rechecked on each
  // pass until then.
  while (!gStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reloadScript();
  }
  s.stop();
  return 0;
}
