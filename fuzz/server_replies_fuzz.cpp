// The management server's replies, each input being the body of every reply: the server-driven
// menu (and the disk cache it then writes), the VPN network list, the ticket summary and the
// one-time ticket address, Messenger notifications, the reboot policy, a profile photo (with the
// digest of the input, so the picture is decoded) and a JSON form post. The replies come from an
// HTTP client that answers at once, cutting the body where the real one would.
#include <memory>
#include <mutex>
#include <string>

#include "base/digest.h"
#include "fuzz_support.h"
#include "features/menu/menu_v2.h"
#include "features/menu/profile_photo.h"
#include "features/selfservice/messenger.h"
#include "features/selfservice/ticket_notifier.h"
#include "services/config.h"
#include "features/reboot/reboot_policy.h"
#include "services/server_post.h"
#include "features/vpn/vpn_networks.h"

namespace {

class ReplayHttp final : public vt::HttpClient {
 public:
  void set(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  vt::HttpResponse send(const vt::HttpRequest& req) override {
    vt::HttpResponse r;
    r.status = 200;
    {
      std::lock_guard lock(mu_);
      r.body = body_;
    }
    if (req.maxBody > 0 && r.body.size() > req.maxBody) {
      r.body.resize(req.maxBody);
      r.truncated = true;
    }
    const bool png = r.body.rfind("\x89PNG", 0) == 0;
    r.headers = {{"Content-Type", png                                ? "image/png"
                                  : r.body.rfind("\xff\xd8", 0) == 0 ? "image/jpeg"
                                                                     : "application/json"}};
    return r;
  }

 private:
  std::mutex mu_;
  std::string body_;
};

struct Context {
  vt::test::TempDir home, install;
  vt::FakeClock clock;
  vt::test::RecordingRunner runner;
  ReplayHttp http;
  systray::Tray tray{systray::makeMemoryBackend()};
  std::unique_ptr<vt::App> app;

  Context() {
    install.write("config.json",
                  R"({"server_url":"https://rmm.example/","api_key":"key","hostname":"mac-1"})");
    vt::AppDeps deps;
    deps.clock = &clock;
    deps.runner = &runner;
    deps.http = &http;
    deps.tray = &tray;
    deps.env = vt::Env::fromMap({{"HOME", home.path()}, {"VT_INSTALL_DIR", install.path()}});
    deps.paths = vt::test::testPaths(home.path(), install.path());
    deps.endpoints = vt::test::refusingAgent();
    app = std::make_unique<vt::App>(std::move(deps));
    vt::loadConfig(*app);
  }
};

Context& context() {
  (void)vt::fuzz::app();  // installs the log check
  static Context* c = new Context();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Context& c = context();
  vt::App& app = *c.app;
  const std::string body(vt::fuzz::text(data, size));
  c.http.set(body);

  (void)vt::fetchMenuV2(app, /*force=*/true);
  (void)vt::fetchVPNNetworks(app);
  vt::pollEndpointTickets(app);
  vt::pollMessengerNotifications(app);
  {
    std::lock_guard lock(app.stateMu);
    app.lastRebootPolicyFetch = vt::MonoTime{};
  }
  vt::refreshRebootPolicy(app);
  (void)vt::profilePhotoPNG(app, "/photos/me.png", vt::sha256Hex(body));
  (void)vt::postJSON(app, "/api/agent/help", {{"hostname", "mac-1"}});
  c.runner.clear();
  return 0;
}
