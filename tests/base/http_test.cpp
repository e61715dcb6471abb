/*
 * Tests CurlHttpClient against an in-process loopback server whose scripted routes echo the
 * request, stall, redirect, cut a reply short or send a large body. The tests cover methods,
 * bodies and headers, a time-out for the whole exchange, redirects that are not followed, body
 * caps, and the split between failures before and after the status line. They also cover header
 * validation, concurrent sends and connection reuse, loopback detection with proxy bypass, and
 * case-insensitive header handling. The fixture counts requests and connections, so a test can
 * prove that nothing was sent.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/loopback_server.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

using Reply = test::LoopbackServer::Reply;

// A loopback HTTP server (libmicrohttpd, a thread per connection) with a few scripted routes and a
// count of the requests it saw.
class LoopbackServer : public ::testing::Test {
 protected:
  // Routes are bound to this fixture, so the server must stop before the fixture's members are
  // destroyed; that is why server_ is declared last.
  void SetUp() override {
    server_ = std::make_unique<test::LoopbackServer>([this](const auto& req) { return route(req); });
  }

  // stopping_ is set under the lock and waiters are woken before the server is reset. A /slow
  // handler still waiting then returns at once instead of holding shutdown for up to 10s.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.reset();
  }

  std::string url(const std::string& path) const { return server_->base() + path; }

  // Replies carry only the headers named here (no default Content-Type).
  static Reply reply(int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Reply{status, std::move(body), "", std::move(headers)};
  }

  // /echo writes each field on a line of its own so tests can search for substrings. A header that
  // is absent echoes as empty, and has-empty tells an empty header apart from a missing one.
  Reply route(const test::LoopbackServer::Request& req) {
    if (req.path == "/echo") {
      ++echoes_;
      return reply(200,
                   "method=" + req.method + "\nbody=" + req.body + "\nx-name=" + req.header("X-Name") +
                       "\ncontent-type=" + req.header("Content-Type") + "\nexpect=" + req.header("Expect") +
                       "\nhas-empty=" + (req.hasHeader("X-Empty") ? "yes" : "no") + "\n",
                   {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}});
    }
    if (req.path == "/slow") {
      std::unique_lock lock(mu_);
      // /slow is bounded at 10s; the predicate guards against spurious wake-ups and ends the wait
      // early at teardown.
      cv_.wait_for(lock, 10s, [this] { return stopping_; });
      return reply(200, "late");
    }
    if (req.path == "/redirect") return reply(302, "moved", {{"Location", "/echo"}});
    if (req.path == "/cut") {
      Reply r = reply(200, R"({"ok":true,"status":"joined"})");
      // The status line and headers go out, then the connection closes after the first 8 body
      // bytes.
      r.cutAfter = 8;
      return r;
    }
    if (req.path == "/big") {
      std::string body(100000, 'b');
      // Only the first byte differs, so a truncated body shows whether it kept the start of the
      // reply.
      body[0] = 'a';
      return reply(200, body);
    }
    return reply(404, "not found");
  }

  // Counts the requests the server began to handle, including ones that never got a reply.
  int requests() const { return server_->started(); }

  std::atomic<int> echoes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Last, so that it stops before the state its routes use goes away.
  std::unique_ptr<test::LoopbackServer> server_;
};

// Only PATCH sets hasBody. Each case checks that the echoed method and body match what was sent,
// including POST and DELETE with an empty body.
TEST_F(LoopbackServer, MethodsBodiesAndHeaders) {
  CurlHttpClient client;
  struct Case {
    std::string method;
    bool hasBody;
    std::string body, want;
  } cases[] = {
      {"GET", false, "", "method=GET\nbody=\n"},
      {"POST", false, R"({"a":1})", "method=POST\nbody={\"a\":1}\n"},
      {"POST", false, "", "method=POST\nbody=\n"},
      {"PUT", false, "put-body", "method=PUT\nbody=put-body\n"},
      {"PATCH", true, "patch-body", "method=PATCH\nbody=patch-body\n"},
      {"DELETE", false, "", "method=DELETE\nbody=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest req;
    req.method = c.method;
    req.url = url("/echo");
    req.body = c.body;
    req.hasBody = c.hasBody;
    req.timeout = 5s;
    req.setHeader("X-Name", "first");
    // setHeader matches names without regard to case, so this replaces the "X-Name" set just
    // before; only the second value arrives, colon included.
    req.setHeader("x-name", "value with: colon");
    // A header with an empty value is still sent, as has-empty=yes shows.
    req.setHeader("X-Empty", "");
    HttpResponse resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(resp.status, 200);
    // Only the prefix is compared, because the lines after it hold the echoed headers.
    EXPECT_EQ(resp.body.substr(0, c.want.size()), c.want);
    EXPECT_NE(resp.body.find("x-name=value with: colon\n"), std::string::npos) << resp.body;
    // None of curl's own additions: no form content type, no "Expect: 100-continue".
    EXPECT_NE(resp.body.find("content-type=\n"), std::string::npos) << resp.body;
    EXPECT_NE(resp.body.find("expect=\n"), std::string::npos) << resp.body;
    EXPECT_NE(resp.body.find("has-empty=yes"), std::string::npos) << resp.body;
    EXPECT_EQ(resp.header("x-reply"), "yes");
    EXPECT_EQ(resp.header("Content-Type"), "text/plain");
    EXPECT_FALSE(resp.truncated);
  }

  HttpRequest big;
  big.method = "POST";
  big.url = url("/echo");
  big.body = std::string(200000, 'p');
  big.setHeader("Content-Type", "application/json");
  HttpResponse resp = client.send(big);
  ASSERT_TRUE(resp.ok()) << resp.error;
  // The whole 200000-byte body must come back in the echo, with the Content-Type the caller set.
  EXPECT_NE(resp.body.find("body=" + big.body + "\n"), std::string::npos);
  EXPECT_NE(resp.body.find("content-type=application/json\n"), std::string::npos);
}

TEST_F(LoopbackServer, TimeoutCoversTheWholeExchange) {
  HttpRequest req;
  req.url = url("/slow");
  // /slow holds the reply for up to 10s, so only the 200ms limit can end this call. The check
  // "imeout" matches either capitalisation of "timeout".
  req.timeout = 200ms;
  HttpResponse resp = CurlHttpClient().send(req);
  EXPECT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error.find("imeout") != std::string::npos ||
              resp.error.find("timed out") != std::string::npos)
      << resp.error;
}

TEST_F(LoopbackServer, RedirectIsNotFollowed) {
  HttpRequest req;
  req.url = url("/redirect");
  HttpResponse resp = CurlHttpClient().send(req);
  ASSERT_TRUE(resp.ok()) << resp.error;
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header("Location"), "/echo");
  EXPECT_EQ(resp.body, "moved");
  // One request reached the server and /echo never ran, so the Location header was not followed.
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(echoes_.load(), 0);
}

// A cap of 0 means no cap. A cap at or above the body's size keeps all 100000 bytes with truncated
// false. A cap of 1000 keeps "a" followed by 999 'b' and sets truncated.
TEST_F(LoopbackServer, BodyCap) {
  struct Case {
    size_t cap;
    size_t wantSize;
    bool truncated;
  } cases[] = {
      {0, 100000, false}, {1000, 1000, true}, {1, 1, true}, {100000, 100000, false}, {100001, 100000, false}};
  CurlHttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    HttpRequest req;
    req.url = url("/big");
    req.maxBody = c.cap;
    HttpResponse resp = client.send(req);
    EXPECT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.size(), c.wantSize);
    EXPECT_EQ(resp.body, "a" + std::string(c.wantSize - 1, 'b'));
    EXPECT_EQ(resp.truncated, c.truncated);
  }
}

// A failure before any status (nothing listens, the time-out strikes first) is told apart from
// one after the server began to answer: a request that reached a status line may have been
// carried out, so callers must not send it again.
TEST_F(LoopbackServer, FailuresAfterTheStatusLineAreToldApart) {
  CurlHttpClient client;
  struct Case {
    const char* name;
    std::string url;
    bool ok;
    bool statusReceived;
    long status;
  } cases[] = {
      {"status line, then closed mid-body", url("/cut"), false, true, 200},
      {"whole reply", url("/echo"), true, true, 200},
      {"error status", url("/nothing-here"), true, true, 404},
      {"time-out before the status", url("/slow"), false, false, 0},
      {"nothing listens", test::closedLoopbackBase() + "/", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = "POST";
    req.url = c.url;
    req.timeout = 300ms;
    const HttpResponse resp = client.send(req);
    // A 404 still counts as ok: ok() reports that the exchange completed, not that the status was
    // a success.
    EXPECT_EQ(resp.ok(), c.ok) << resp.error;
    EXPECT_EQ(resp.statusReceived, c.statusReceived);
    EXPECT_EQ(resp.status, c.status);
  }
  // What arrived before the cut is kept, as it always was.
  HttpRequest cut;
  cut.url = url("/cut");
  cut.timeout = 5s;
  // The cut reply keeps its first 8 body bytes.
  EXPECT_EQ(client.send(cut).body, R"({"ok":tr)");
}

// Header values with CR, LF or NUL, and names that are empty or hold a space or line break, are
// refused with an error that names the header, escaped in quotes. No request reaches the server.
TEST_F(LoopbackServer, UnsafeHeadersAreRefusedBeforeSending) {
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"X-Name", "a\r\nX-Injected: 1", "invalid header value for X-Name"},
      {"X-Name", "line\nbreak", "invalid header value for X-Name"},
      {"X-Name", "cr\r", "invalid header value for X-Name"},
      {"X-Name", std::string("nul\0cut", 7), "invalid header value for X-Name"},
      {"X-Bad\r\nName", "v", "invalid header name \"X-Bad\\r\\nName\""},
      {"Bad Name", "v", "invalid header name \"Bad Name\""},
      {"", "v", "invalid header name \"\""},
  };
  CurlHttpClient client;
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.url = url("/echo");
    req.headers.emplace_back(c.name, c.value);
    HttpResponse resp = client.send(req);
    EXPECT_EQ(resp.error, c.error);
  }
  EXPECT_EQ(requests(), 0);
}

TEST_F(LoopbackServer, ConcurrentSends) {
  CurlHttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> okCount{0};
  // Eight threads share one client at once, and each must get a 200.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      HttpRequest req;
      req.url = url("/echo");
      req.timeout = 5s;
      if (client.send(req).status == 200) ++okCount;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(okCount.load(), 8);
}

// Requests in a row share one connection, and nothing of one request reaches the next: not its
// headers (the agent's token travels in one), body, method, cap or time-out.
TEST_F(LoopbackServer, ConnectionIsKeptButNothingElseCarriesOver) {
  CurlHttpClient client;
  HttpRequest first;
  first.method = "PUT";
  first.url = url("/echo");
  first.body = "secret-body";
  first.timeout = 5s;
  first.setHeader("X-Name", "token-1");
  first.setHeader("X-Empty", "");
  ASSERT_TRUE(client.send(first).ok());

  HttpRequest plain;
  plain.url = url("/echo");
  HttpResponse second = client.send(plain);
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.body, "method=GET\nbody=\nx-name=\ncontent-type=\nexpect=\nhas-empty=no\n");
  // The server saw one connection for two requests, so the connection was kept and reused.
  EXPECT_EQ(server_->connections(), 1) << "the second request opened a connection of its own";

  // A transfer cut short (body cap, time-out) ends its connection; the next request still works
  // and is not held to the earlier limits.
  HttpRequest capped;
  capped.url = url("/big");
  capped.maxBody = 10;
  // The capped and the timed-out transfers each end their connection. The full /big request
  // afterwards must get all 100000 bytes, which shows that neither the cap nor the time-out
  // carried over.
  EXPECT_TRUE(client.send(capped).truncated);
  HttpRequest slow;
  slow.url = url("/slow");
  slow.timeout = 200ms;
  EXPECT_FALSE(client.send(slow).ok());
  HttpRequest big;
  big.url = url("/big");
  HttpResponse full = client.send(big);
  ASSERT_TRUE(full.ok()) << full.error;
  EXPECT_FALSE(full.truncated);
  EXPECT_EQ(full.body.size(), 100000u);
}

TEST(HttpClient, TransportErrors) {
  // A port that nothing listens on: bound, its number read, closed again.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  int port = ntohs(addr.sin_port);
  CurlHttpClient client;
  struct Case {
    std::string url;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/"}, {"file:///etc/passwd"}, {"not a url"}, {""}};
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    req.timeout = 5s;
    HttpResponse resp = client.send(req);
    EXPECT_FALSE(resp.ok()) << c.url;
    EXPECT_TRUE(resp.body.empty()) << c.url;
  }
}

TEST(HttpClient, LoopbackHostsAreKnown) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:48620/tray-health", true},
      {"http://127.8.9.10/", true},
      {"http://localhost:48620/", true},
      {"https://LOCALHOST./", true},
      {"http://agent.localhost/", true},
      {"http://[::1]:48620/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://2130706433/", true},  // 127.0.0.1 written as one number
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://[::2]/", false},
      {"https://rmm.example.com/api", false},
      {"not a url", false},
      {"", false},
  };
  // Loopback covers all of 127/8, localhost and names under it, with any case and a trailing dot,
  // ::1 and its IPv4-mapped form, and a decimal-integer host. User info is ignored. Names that
  // merely begin like a loopback host are not loopback.
  for (const auto& c : cases) EXPECT_EQ(isLoopbackURL(c.url), c.loopback) << c.url;
}

// Sets (or, with nullptr, removes) environment variables for one test and puts back what was there.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is saved, or nullopt if the variable was unset, so the destructor can tell
      // restoring a value from unsetting one.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name.c_str(), value, 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, LoopbackRequestsNeverReachTheProxy) {
  test::LoopbackServer proxy(test::LoopbackServer::reply(200, "via proxy", "text/plain"));
  test::LoopbackServer agent(test::LoopbackServer::reply(200, "direct", "text/plain"));
  const std::string proxyURL = proxy.base();
  // Every proxy variable points at the fake proxy and the no-proxy lists are cleared, so only the
  // client's own loopback check can keep these requests direct.
  ScopedEnv env({{"http_proxy", proxyURL.c_str()},
                 {"https_proxy", proxyURL.c_str()},
                 {"all_proxy", proxyURL.c_str()},
                 {"ALL_PROXY", proxyURL.c_str()},
                 {"no_proxy", nullptr},
                 {"NO_PROXY", nullptr}});
  CurlHttpClient client;
  const std::string port = std::to_string(agent.port());
  // Twice: the second round is answered from what the client remembers of each address.
  for (int round = 0; round < 2; ++round) {
    for (const std::string host : {"127.0.0.1", "localhost", "127.0.0.2", "[::1]"}) {
      HttpRequest req;
      req.url = "http://" + host + ":" + port + "/tray-health";
      req.setHeader("X-VT-Local-Token", "secret-token");
      req.timeout = 5s;
      HttpResponse resp = client.send(req);
      if (host == "127.0.0.1" || host == "localhost") {
        EXPECT_EQ(resp.body, "direct") << host << ": " << resp.error;
      }
    }
  }
  EXPECT_EQ(proxy.started(), 0) << "a loopback request went to the proxy";
  // Replies on this machine are not asked for compressed.
  const auto direct = agent.seen();
  // Two rounds with two answering hosts give at least four direct requests.
  ASSERT_GE(direct.size(), 4u);
  for (const auto& r : direct) EXPECT_FALSE(r.hasHeader("Accept-Encoding")) << r.header("Host");

  // The management server's name still goes through the proxy of the environment.
  HttpRequest remote;
  // This name is sent through the proxy, which answers for it. The proxy sees the remote Host
  // header, and gzip is asked for only on non-loopback requests.
  remote.url = "http://rmm.example.test/api/ping";
  remote.timeout = 5s;
  HttpResponse resp = client.send(remote);
  EXPECT_EQ(resp.body, "via proxy") << resp.error;
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), "rmm.example.test");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
}

TEST(HttpRequestHeaders, SetReplacesWithoutCase) {
  HttpRequest req;
  req.headers = {{"Accept", "a"}, {"X-Key", "1"}, {"x-key", "2"}};
  // The first case-insensitive match is replaced in place, taking the new spelling, and the later
  // duplicate is removed. A new name is appended at the end.
  req.setHeader("X-KEY", "3");
  req.setHeader("X-New", "n");
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Accept", "a"}, {"X-KEY", "3"}, {"X-New", "n"}}));
  EXPECT_EQ(req.header("x-key"), "3");
  EXPECT_TRUE(req.hasHeader("accept"));
  EXPECT_FALSE(req.hasHeader("Missing"));
  EXPECT_EQ(req.header("Missing"), "");
  HttpResponse resp;
  resp.headers = {{"Content-Type", "text/plain"}, {"Set-Cookie", "a"}, {"set-cookie", "b"}};
  EXPECT_EQ(resp.header("content-type"), "text/plain");
  // Response headers keep their duplicates, and lookup returns the first match regardless of case.
  EXPECT_EQ(resp.header("SET-COOKIE"), "a");
}

}  // namespace
}  // namespace vt
