/*
 * Tests the guards in front of the peer endpoints. These cover HMAC authentication of method, path
 * and a Unix timestamp under a shared key, the timestamp window and replay memory, and the address
 * and Host gates of the keyless modes. They also cover per-caller rate limits, bounded state
 * tables, throttled refusal logging, header validation and the order in which peerWrapRoute
 * applies the guards. Helpers build PeerRequest values, and outcome() reduces a reply to its
 * status and message so each table compares strings. TestApp supplies an App whose fake clock the
 * tests advance to cross window edges, while lower-level tests drive the state structs directly
 * with their own FakeClock and small max values.
 */
#include "features/peer/peer_guards.h"

#include <gtest/gtest.h>

#include <limits>

#include "services/app.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace vt {
namespace {

// The shared key for every signature here; only the wrong-key case signs with another.
const std::string kKey = "agent-api-key";

PeerRequest request(std::string method, std::string path, std::string remote = "192.168.1.77:50000",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  PeerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.remoteAddr = std::move(remote);
  r.headers = std::move(headers);
  return r;
}

PeerRequest signedRequest(const std::string& method, const std::string& path, const std::string& ts,
                          const std::string& sig) {
  // A fixed remote lets the log tests match the caller's address exactly.
  return request(method, path, "203.0.113.9:41000", {{"X-VT-Timestamp", ts}, {"X-VT-Signature", sig}});
}

std::string sign(const std::string& method, const std::string& path, const std::string& ts) {
  // Signs method, path and timestamp joined by colons, with the timestamp exactly as it is sent,
  // so a case with a leading + signs the + too.
  return peerComputeHMAC(kKey, method + ":" + path + ":" + ts);
}

// "401 unauthorized" for a refusal, "pass" when the request goes on.
std::string outcome(const std::optional<PeerReply>& r) {
  // An absent reply means the guard let the request through. Otherwise the body's last character
  // is dropped and the want strings hold the message without it. An empty body stays empty, since
  // size() - 1 wraps to npos and substr(0, npos) returns the whole string.
  if (!r) return "pass";
  return std::to_string(r->status) + " " + r->body.substr(0, r->body.size() - 1);
}

// The digest is compared as lower-case hex text.
TEST(PeerHMAC, KnownVectorInLowerCaseHex) {
  // RFC 4231 test case 2.
  EXPECT_EQ(peerComputeHMAC("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PeerHMAC, GateTable) {
  test::TestApp t;
  App& app = *t.app;
  // Timestamps are now plus an offset in seconds, written as decimal text.
  const int64_t now = app.clock.nowUnix();
  const auto ts = [&](int64_t d) { return std::to_string(now + d); };
  // An upper-case copy of a valid signature, built once by an immediately invoked lambda. Casting
  // to unsigned char keeps toupper's argument in range.
  const std::string upper = [&] {
    std::string s = sign("GET", "/health", ts(1));
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Every accepted case signs a distinct timestamp, so no signature is seen twice and the replay
  // check cannot alter a later case. Malformed timestamps get 400 even though they carry a bogus
  // signature, and the window is inclusive at 300 s each way. The int64 extremes parse but are
  // refused as expired, and upper-case hex or a 63-character prefix fails as a plain mismatch.
  const struct {
    const char* name;
    PeerRequest req;
    const char* want;
  } cases[] = {
      {"now", signedRequest("GET", "/health", ts(0), sign("GET", "/health", ts(0))), "pass"},
      {"300 s old", signedRequest("GET", "/health", ts(-300), sign("GET", "/health", ts(-300))), "pass"},
      {"300 s ahead", signedRequest("GET", "/health", ts(300), sign("GET", "/health", ts(300))), "pass"},
      {"301 s old", signedRequest("GET", "/health", ts(-301), sign("GET", "/health", ts(-301))),
       "401 request expired"},
      {"301 s ahead", signedRequest("GET", "/health", ts(301), sign("GET", "/health", ts(301))),
       "401 request expired"},
      {"plus sign", signedRequest("GET", "/health", "+" + ts(2), sign("GET", "/health", "+" + ts(2))),
       "pass"},
      {"most negative",
       signedRequest("GET", "/health", "-9223372036854775808",
                     sign("GET", "/health", "-9223372036854775808")),
       "401 request expired"},
      {"most positive",
       signedRequest("GET", "/health", "9223372036854775807", sign("GET", "/health", "9223372036854775807")),
       "401 request expired"},
      {"past 64 bits", signedRequest("GET", "/health", "9223372036854775808", "x"), "400 invalid timestamp"},
      {"fraction", signedRequest("GET", "/health", ts(0) + ".5", "x"), "400 invalid timestamp"},
      {"blank around", signedRequest("GET", "/health", " " + ts(0), "x"), "400 invalid timestamp"},
      {"no signature", signedRequest("GET", "/health", ts(0), ""), "401 missing authentication headers"},
      {"no headers", request("GET", "/health"), "401 missing authentication headers"},
      {"upper-case hex", signedRequest("GET", "/health", ts(1), upper), "401 unauthorized"},
      {"signed for /status", signedRequest("GET", "/health", ts(3), sign("GET", "/status", ts(3))),
       "401 unauthorized"},
      {"signed as POST", signedRequest("GET", "/health", ts(4), sign("POST", "/health", ts(4))),
       "401 unauthorized"},
      {"wrong key", signedRequest("GET", "/health", ts(5), peerComputeHMAC("other", "GET:/health:" + ts(5))),
       "401 unauthorized"},
      {"short signature", signedRequest("GET", "/health", ts(6), sign("GET", "/health", ts(6)).substr(0, 63)),
       "401 unauthorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(peerHMACAuth(app, kKey, c.req)), c.want) << c.name;
}

// A signature is remembered once accepted, so within the window a resend is a replay. Once 301 s
// have passed since signing, the expiry check answers first.
TEST(PeerHMAC, ReplayedSignatureIsRefusedWhileItsTimeStampLives) {
  test::TestApp t;
  App& app = *t.app;
  test::LogCapture log;
  const std::string ts = std::to_string(app.clock.nowUnix());
  const PeerRequest req = signedRequest("POST", "/restart-agent", ts, sign("POST", "/restart-agent", ts));
  EXPECT_EQ(outcome(peerHMACAuth(app, kKey, req)), "pass");
  EXPECT_EQ(outcome(peerHMACAuth(app, kKey, req)), "401 replayed request");
  t.clock.advance(std::chrono::seconds(299));
  // At 299 s the timestamp is still inside the 300 s window.
  EXPECT_EQ(outcome(peerHMACAuth(app, kKey, req)), "401 replayed request");
  t.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(outcome(peerHMACAuth(app, kKey, req)), "401 request expired");
  // Logged at the start and again once a minute had passed.
  EXPECT_EQ(
      log.sink->count("[peer-recovery] replayed signature from 203.0.113.9:41000 for POST /restart-agent"),
      2);
}

// Fifty mismatches inside one minute give one log line. The newline in the path is logged as a
// backslash and n, so the record cannot be split, and it ends with a real newline.
TEST(PeerHMAC, MismatchesAreLoggedOncePerCallerPerMinuteWithEscapedText) {
  test::TestApp t;
  App& app = *t.app;
  test::LogCapture log;
  const std::string ts = std::to_string(app.clock.nowUnix());
  for (int i = 0; i < 50; ++i) peerHMACAuth(app, kKey, signedRequest("GET", "/health\n", ts, "bad"));
  EXPECT_EQ(log.sink->count("HMAC mismatch"), 1);
  EXPECT_TRUE(log.sink->contains("[peer-recovery] HMAC mismatch from 203.0.113.9:41000 for GET /health\\n\n"))
      << log.sink->all();
  // After 61 s the caller's minute has passed, so the next mismatch is logged again.
  t.clock.advance(std::chrono::seconds(61));
  peerHMACAuth(app, kKey, signedRequest("GET", "/health", std::to_string(app.clock.nowUnix()), "bad"));
  EXPECT_EQ(log.sink->count("HMAC mismatch"), 2);
}

TEST(PeerHMAC, EachKindOfRefusalIsLoggedOnItsOwnBudget) {
  test::TestApp t;
  App& app = *t.app;
  test::LogCapture log;
  const std::string ts = std::to_string(app.clock.nowUnix());
  const PeerRequest good = signedRequest("POST", "/restart-agent", ts, sign("POST", "/restart-agent", ts));
  const PeerRequest forged = signedRequest("POST", "/restart-agent", ts, std::string(64, 'f'));
  EXPECT_EQ(outcome(peerHMACAuth(app, kKey, good)), "pass");
  // Three rounds alternate a replay and a forgery from the same caller. Each kind has its own
  // per-minute slot, so each kind is logged once across all rounds.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(outcome(peerHMACAuth(app, kKey, good)), "401 replayed request");
    EXPECT_EQ(outcome(peerHMACAuth(app, kKey, forged)), "401 unauthorized");
  }
  // A forgery after a replay from the same caller is news, and is logged; repeats are not.
  EXPECT_EQ(log.sink->count("[peer-recovery] replayed signature from 203.0.113.9:41000"), 1)
      << log.sink->all();
  EXPECT_EQ(log.sink->count("[peer-recovery] HMAC mismatch from 203.0.113.9:41000"), 1) << log.sink->all();
}

TEST(PeerSubnet, TestAgainstGivenNetworks) {
  // Each entry is an interface address with its prefix length; a caller matches when it falls
  // inside that network.
  const std::vector<std::string> nets = {"192.168.1.10/24",      "10.8.0.2/16", "127.0.0.1/8",
                                         "fe80::1/64",           "0.0.0.0/0",   "224.0.0.1/4",
                                         "::ffff:172.16.0.1/108"};
  const struct {
    const char* ip;
    bool same;
  } cases[] = {
      {"192.168.1.77", true},    {"::ffff:192.168.1.77", true}, {"10.8.200.1", true}, {"172.20.1.1", true},
      {"192.168.2.1", false},    {"127.0.0.1", false},          {"fe80::2", false},   {"::1", false},
      {"8.8.8.8", false},        {"224.0.0.5", false},          {"garbage", false},   {"", false},
      {"192.168.1.77:80", false}};
  for (const auto& c : cases) EXPECT_EQ(peerSameSubnetWithLocalNets(c.ip, nets), c.same) << c.ip;
  // With no local networks, no peer is on the same subnet.
  EXPECT_FALSE(peerSameSubnetWithLocalNets("192.168.1.77", {}));
}

// localhostOnly admits only loopback callers, given as host:port with IPv6 in brackets. The other
// mode admits callers in a local network and refuses both loopback and outside addresses.
TEST(PeerSubnet, GateInBothKeylessModes) {
  test::TestApp t;
  App& app = *t.app;
  app.peer.listLocalNets = [] { return std::vector<std::string>{"192.168.1.10/24"}; };
  const struct {
    bool localhostOnly;
    const char* remote;
    const char* want;
  } cases[] = {
      {true, "127.0.0.1:5000", "pass"},
      {true, "[::1]:5000", "pass"},
      {true, "192.168.1.77:5000", "403 caller not on localhost"},
      {false, "192.168.1.77:5000", "pass"},
      {false, "127.0.0.1:5000", "403 peer not on same subnet"},
      {false, "[2001:db8::7]:5000", "403 peer not on same subnet"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(peerSubnetAuth(app, c.localhostOnly, request("GET", "/health", c.remote))), c.want)
        << c.remote << (c.localhostOnly ? " (localhost mode)" : "");

  // When the list of local networks cannot be obtained, the subnet mode refuses.
  app.peer.listLocalNets = [] { return std::nullopt; };
  EXPECT_EQ(outcome(peerSubnetAuth(app, false, request("GET", "/health"))), "403 peer not on same subnet");
}

// A Host header, when present, must be an address literal, localhost or the machine name. The name
// is compared without case and may carry .local or a trailing dot. Any Origin header, even an
// empty one, or a Sec-Fetch-Site header is refused as a browser request.
TEST(PeerSubnet, BrowserShapedRequestsAndForeignHostsAreRefused) {
  test::TestApp t;
  App& app = *t.app;
  app.peer.listLocalNets = [] { return std::vector<std::string>{"192.168.1.10/24"}; };
  app.peer.machineName = [] { return "Mac-Studio"; };
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {"no host (HTTP/1.0)", {}, "pass"},
      {"IPv4 literal", {{"Host", "192.168.1.10:48622"}}, "pass"},
      {"IPv6 literal", {{"Host", "[fe80::1]:48622"}}, "pass"},
      {"localhost", {{"Host", "localhost:48622"}}, "pass"},
      {"machine name", {{"Host", "mac-studio.local:48622"}}, "pass"},
      {"machine name, bare", {{"Host", "MAC-STUDIO."}}, "pass"},
      {"rebound name", {{"Host", "attacker.example:48622"}}, "403 host not accepted"},
      {"address-looking name", {{"Host", "127.0.0.1.attacker.example"}}, "403 host not accepted"},
      {"origin",
       {{"Host", "localhost:48622"}, {"Origin", "http://attacker.example"}},
       "403 browser requests are not accepted"},
      {"fetch metadata",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}},
       "403 browser requests are not accepted"},
      {"empty origin", {{"Origin", ""}}, "403 browser requests are not accepted"},
  };
  // Both modes share these outcomes; each mode uses a remote that passes its own address gate, so
  // only the headers decide.
  for (bool localhostOnly : {true, false}) {
    const char* remote = localhostOnly ? "127.0.0.1:6000" : "192.168.1.77:6000";
    for (const auto& c : cases)
      EXPECT_EQ(
          outcome(peerSubnetAuth(app, localhostOnly, request("POST", "/restart-agent", remote, c.headers))),
          c.want)
          << c.name << (localhostOnly ? " (localhost mode)" : "");
  }
}

// Ten requests in a window pass, and the eleventh is refused with a fixed 42-byte JSON body.
TEST(PeerRateLimit, EleventhRequestInTheWindowGetsTheExactBody) {
  test::TestApp t;
  App& app = *t.app;
  const PeerRequest req = request("GET", "/health");
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(peerRateLimitCheck(app, req)) << i;
  auto refused = peerRateLimitCheck(app, req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->contentType, "application/json");
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"rate limit exceeded"})");
  EXPECT_EQ(refused->body.size(), 42u);
  // Another caller has its own window.
  EXPECT_FALSE(peerRateLimitCheck(app, request("GET", "/health", "192.168.1.78:1")));
  // The caller's port is not part of its identity.
  EXPECT_TRUE(peerRateLimitCheck(app, request("GET", "/health", "192.168.1.77:2")));
}

// The window opens at a caller's first request and still covers the instant 60 s later; one
// nanosecond past that, a fresh window allows ten more.
TEST(PeerRateLimit, FixedWindowIncludesItsSixtiethSecond) {
  FakeClock clock;
  PeerRateWindows windows;
  const MonoTime start = clock.mono();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(peerRateAllow(windows, "a", clock.mono()));
  clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(peerRateAllow(windows, "a", clock.mono()))
      << "60 s after the start still belongs to the window";
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(peerRateAllow(windows, "a", clock.mono())) << "a new window";
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(peerRateAllow(windows, "a", clock.mono()));
  EXPECT_FALSE(peerRateAllow(windows, "a", clock.mono()));
  EXPECT_GT(clock.mono() - start, std::chrono::seconds(60));
}

// With max 3 the table holds three callers, and a fourth is refused while their windows are open.
// After 61 s in total every window has ended, so the sweep drops all three and only e remains.
TEST(PeerRateLimit, SweepDropsEndedWindowsAndStateStaysBounded) {
  FakeClock clock;
  PeerRateWindows windows;
  windows.max = 3;
  EXPECT_TRUE(peerRateAllow(windows, "a", clock.mono()));  // the first sweep runs here
  EXPECT_TRUE(peerRateAllow(windows, "b", clock.mono()));
  EXPECT_TRUE(peerRateAllow(windows, "c", clock.mono()));
  EXPECT_FALSE(peerRateAllow(windows, "d", clock.mono())) << "full of open windows: newcomers wait";
  // The refused newcomer was not added.
  EXPECT_EQ(windows.byCaller.size(), 3u);
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(peerRateAllow(windows, "a", clock.mono()));  // within a's window, no sweep yet
  EXPECT_EQ(windows.byCaller.size(), 3u);
  clock.advance(std::chrono::seconds(31));
  EXPECT_TRUE(peerRateAllow(windows, "e", clock.mono())) << "the sweep made room";
  EXPECT_EQ(windows.byCaller.size(), 1u);
}

// With max 3, remembering s4 pushes out s1, the oldest entry. A second s4 is a replay, while s1 is
// new again and pushes out s2.
TEST(PeerReplays, BoundedOldestFirstAndForgetsAfterTheWindow) {
  FakeClock clock;
  PeerSeenSignatures seen;
  seen.max = 3;
  for (const char* s : {"s1", "s2", "s3", "s4"}) EXPECT_TRUE(peerRememberSignature(seen, s, clock.mono()));
  EXPECT_EQ(seen.forgetAt.size(), 3u);
  EXPECT_FALSE(peerRememberSignature(seen, "s4", clock.mono()));
  EXPECT_TRUE(peerRememberSignature(seen, "s1", clock.mono())) << "the oldest went first";
  // After 601 s every remembered signature has lapsed, so s4 is new and is alone in the table.
  clock.advance(std::chrono::seconds(601));
  EXPECT_TRUE(peerRememberSignature(seen, "s4", clock.mono()));
  EXPECT_EQ(seen.forgetAt.size(), 1u);
}

// Keyed by caller and kind, with room for three pairs. a/mismatch, a/replay and b/mismatch fill
// it, so c is not logged. Exactly 60 s later the pairs have lapsed and both c and a are logged
// again, unlike the rate window, which still counts its sixtieth second.
TEST(PeerRefusalLog, OncePerCallerAndKindPerMinuteAndBounded) {
  FakeClock clock;
  PeerLoggedRefusals refusals;
  refusals.max = 3;
  auto log = [&](const char* ip, PeerRefusal kind) {
    return peerShouldLogRefusal(refusals, ip, kind, clock.mono());
  };
  const auto mismatch = PeerRefusal::hmacMismatch, replay = PeerRefusal::replay;
  EXPECT_TRUE(log("a", mismatch));
  EXPECT_FALSE(log("a", mismatch));
  EXPECT_TRUE(log("a", replay)) << "another kind from the same caller";
  EXPECT_FALSE(log("a", replay));
  EXPECT_TRUE(log("b", mismatch));
  EXPECT_FALSE(log("c", mismatch)) << "full: a flood of callers is not logged";
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(log("c", mismatch));
  EXPECT_TRUE(log("a", mismatch));
}

// On a POST, a Content-Type that is present must be application/json in that exact case, with
// parameters allowed; a GET's type is not checked. A declared length of 70 KiB is refused for
// either method, while 65536 passes.
TEST(PeerValidation, ContentTypesAndBodySize) {
  const struct {
    const char* method;
    const char* type;
    std::optional<uint64_t> length;
    const char* want;
  } cases[] = {
      {"POST", nullptr, std::nullopt, "pass"},
      {"POST", "application/json", 2, "pass"},
      {"POST", "application/json; charset=utf-8", 2, "pass"},
      {"POST", "text/plain", 2, "415 content-type must be application/json"},
      {"POST", "Application/JSON", 2, "415 content-type must be application/json"},
      {"GET", "text/plain", std::nullopt, "pass"},
      {"POST", "application/json", 65536, "pass"},
      {"POST", "application/json", 70 * 1024, "413 request body too large"},
      {"GET", nullptr, 70 * 1024, "413 request body too large"},
  };
  for (const auto& c : cases) {
    PeerRequest r = request(c.method, "/restart-agent");
    // Only the cases with a type get the header.
    if (c.type) r.headers.emplace_back("Content-Type", c.type);
    r.contentLength = c.length;
    EXPECT_EQ(outcome(peerValidate(r)), c.want) << c.method << " " << (c.type ? c.type : "(none)");
  }
}

// Thirty bad signatures are refused with 401 and use up none of the window. Ten good ones are
// served, and the eleventh good one gets 429 without reaching the handler, as served shows.
TEST(PeerWrapRoute, OnlyAdmittedRequestsCountAgainstTheRateLimit) {
  test::TestApp t;
  App& app = *t.app;
  int served = 0;
  auto handler = peerWrapRoute(app, PeerGuardConfig{kKey, false}, [&](const PeerRequest&) {
    ++served;
    return peerTextError(200, "ok");
  });
  const std::string ts = std::to_string(app.clock.nowUnix());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(handler(signedRequest("GET", "/health", ts, "bad")).status, 401);
  for (int i = 0; i < 10; ++i) {
    // Each signature uses a timestamp one second older, all inside the 300 s window, so none of
    // them is a replay.
    const std::string tsi = std::to_string(app.clock.nowUnix() - i);
    EXPECT_EQ(handler(signedRequest("GET", "/health", tsi, sign("GET", "/health", tsi))).status, 200) << i;
  }
  const std::string late = std::to_string(app.clock.nowUnix() - 10);
  EXPECT_EQ(handler(signedRequest("GET", "/health", late, sign("GET", "/health", late))).status, 429);
  // Validation comes last: a refused content type still used up a request of the window.
  EXPECT_EQ(served, 10);
}

}  // namespace
}  // namespace vt
