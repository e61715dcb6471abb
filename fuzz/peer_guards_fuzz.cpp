// The peer recovery server's guards, on requests from the network: the HMAC and same-network
// gates (Host check included), the rate limit and the validation, in the order the server runs
// them. Some inputs are signed with the right key, so that what lies behind the gate is reached.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "features/peer/peer_guards.h"
#include "features/peer/peer_request.h"

namespace {

const std::vector<std::string> kNets = {"192.168.1.10/24", "10.0.0.5/8", "127.0.0.1/8", "fe80::1/64"};
constexpr const char* kKey = "k-123";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& t = vt::fuzz::app();
  vt::App& app = *t.app;
  static const bool seams = [&app] {
    app.peer.listLocalNets = [] { return std::optional<std::vector<std::string>>(kNets); };
    app.peer.machineName = [] { return std::string("mac-01.local"); };
    return true;
  }();
  (void)seams;

  FuzzedDataProvider in(data, size);
  const auto mode = in.ConsumeIntegral<uint8_t>();
  vt::PeerRequest req;
  req.method = in.ConsumeRandomLengthString(16);
  req.path = in.ConsumeRandomLengthString(256);
  req.remoteAddr = in.ConsumeRandomLengthString(64);
  if (mode & 1) req.contentLength = in.ConsumeIntegral<uint64_t>();
  const int headers = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < headers; ++i) {
    std::string name = in.ConsumeRandomLengthString(32);
    req.headers.emplace_back(std::move(name), in.ConsumeRandomLengthString(128));
  }
  if (mode & 2) {
    const std::string ts = std::to_string(app.clock.nowUnix());
    req.headers.emplace_back("X-VT-Timestamp", ts);
    req.headers.emplace_back("X-VT-Signature",
                             vt::peerComputeHMAC(kKey, req.method + ":" + req.path + ":" + ts));
  }

  vt::PeerGuardConfig cfg;
  if (mode & 4) cfg.key = kKey;
  cfg.localhostOnly = (mode & 8) != 0;
  auto guarded = vt::peerWrapRoute(app, cfg, [](const vt::PeerRequest&) { return vt::PeerReply{}; });
  const vt::PeerReply reply = guarded(req);
  if (reply.status < 100 || reply.status > 599) std::abort();

  for (unsigned char c : vt::peerLogText(req.path))
    if (c < 0x20 || c == 0x7f) std::abort();
  (void)vt::peerSameSubnetWithLocalNets(vt::peerRemoteIP(req.remoteAddr), kNets);

  // Windows and remembered signatures expire as time passes.
  t.clock.advance(std::chrono::seconds(mode >> 4));
  return 0;
}
