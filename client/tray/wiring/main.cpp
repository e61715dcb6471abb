// The tray's process entry: the real clock, command runner, HTTP client, environment and Qt tray
// handed to the start-up sequence.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/runner.h"
#include "systray/qt/qt_backend.h"
#include "wiring/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);

  vt::SystemClock clock;
  vt::ExecRunner runner;
  vt::CurlHttpClient http;

  vt::TrayMainParts parts;
  parts.env = vt::Env();
  parts.clock = &clock;
  parts.runner = &runner;
  parts.http = &http;
  // QApplication keeps a reference to argc, which lives until the process ends.
  parts.makeBackend = [&argc, argv] { return systray::makeQtBackend(argc, argv); };

  int status = vt::trayMain(args, parts);

  // Background tasks may still be inside a dialog or a request; the process ends without waiting
  // for them, as it does when the operating system terminates it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
