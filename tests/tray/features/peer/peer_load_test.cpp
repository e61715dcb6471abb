// A bounded loopback flood: bad signatures and slow connections must neither stop /health nor
// fill the tray log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "services/app.h"
#include "features/peer/peer_server.h"
#include "services/tray_log.h"
#include "support/fakes.h"
#include "support/loopback_callers.h"

namespace vt {
namespace {

// A connection that sends half a request and then nothing.
int slowConnection(const std::string& from, int port) {
  int fd = test::connectFrom(from, port);
  // The last header line has no closing CRLF and no blank line follows, so the server can never
  // finish reading this request.
  const char partial[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  // sizeof counts the trailing NUL, hence the minus one. MSG_NOSIGNAL keeps a connection closed by
  // the server from raising SIGPIPE in the test process. A failed connect returns its negative fd
  // without sending anything.
  if (fd >= 0) (void)::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
  return fd;
}

// The real tray log writer is installed as the sink, so the log volume is measured in the file on
// disk. The previous sink is put back before that file is read.
TEST(PeerLoad, BadSignaturesAndSlowConnectionsLeaveHealthAnsweringAndTheLogQuiet) {
  test::TestApp t;
  App& app = *t.app;
  const std::string logPath = t.home.file("tray.log");
  auto opened = newTrayLogWriter(logPath, 1);
  // If the writer cannot be opened, opened.writer is empty and opened.text carries the reason,
  // which the assertion prints.
  ASSERT_TRUE(opened.writer) << opened.text;
  auto previous = setLogSink(opened.writer);

  const std::string key = "agent-api-key";
  PeerServer server(app, {key, true});
  // listen(0) lets the system pick the port, and an empty string means it listened. port() then
  // reports the port that was picked.
  ASSERT_EQ(server.listen(0), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  std::vector<int> slow;
  // The 200 half-sent requests stay open through the whole flood and the health checks, and are
  // closed only after the workers join. A connect that fails is simply not kept.
  for (int i = 0; i < 200; ++i) {
    int fd = slowConnection("127.0.0.2", server.port());
    if (fd >= 0) slow.push_back(fd);
  }

  // Four forgers on machines of their own.
  std::atomic<int> badSent{0}, badRefused{0};
  std::vector<std::thread> flood;
  for (int w = 0; w < 4; ++w) {
    flood.emplace_back([&, from = "127.0.0." + std::to_string(3 + w)] {
      for (int i = 0; i < 250; ++i) {
        // The time stamp is current, so only the 64-character signature is wrong. Connection:
        // close makes each attempt a new connection, giving 4 × 250 = 1000 forged requests in all.
        const std::string request =
            "POST /restart-agent HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "X-VT-Timestamp: " +
            std::to_string(app.clock.nowUnix()) + "\r\nX-VT-Signature: " + std::string(64, 'a') + "\r\n\r\n";
        const int status = test::oneShotStatus(from, server.port(), request);
        ++badSent;
        // Any other status, including a failed exchange, leaves badRefused short of 1000.
        if (status == 401) ++badRefused;
      }
    });
  }

  // The technician's tool keeps asking meanwhile (within the rate limit).
  std::vector<long> healthStatus;
  for (int i = 0; i < 8; ++i) {
    // Each check signs a time stamp one second older than the last, so no two signatures repeat.
    // The signed text is method, path and time stamp joined by colons.
    const std::string ts = std::to_string(app.clock.nowUnix() - i);
    HttpRequest req;
    req.url = base + "/health";
    req.timeout = std::chrono::seconds(10);
    req.setHeader("X-VT-Timestamp", ts);
    req.setHeader("X-VT-Signature", peerComputeHMAC(key, "GET:/health:" + ts));
    HttpResponse r = t.http.send(req);
    // A transport failure is recorded as -1, so it cannot pass for any HTTP status.
    healthStatus.push_back(r.ok() ? r.status : -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& th : flood) th.join();
  // The slow connections are closed only here, after all eight checks have run while they were
  // held.
  for (int fd : slow) ::close(fd);

  EXPECT_EQ(healthStatus, std::vector<long>(8, 200));
  EXPECT_EQ(badSent.load(), 1000);
  EXPECT_EQ(badRefused.load(), 1000);
  {
    // The server's threads may still touch rateWindows, so it is read under its mutex. At most one
    // entry may exist: the health checker's. The slow callers never complete a request, and the
    // forgers are refused before they gain any state.
    std::lock_guard lock(app.peer.rateWindows.mu);
    EXPECT_LE(app.peer.rateWindows.byCaller.size(), 1u) << "refused callers leave no rate-limit state";
  }

  // The server is stopped and the old sink restored first, so nothing more is written while the
  // file is read.
  server.shutdown(std::chrono::seconds(5));
  setLogSink(previous);
  std::string text;
  {
    std::ifstream in(logPath);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t mismatchLines = 0;
  // Each search starts one character past the previous hit, so every occurrence is counted once.
  for (size_t at = text.find("HMAC mismatch"); at != std::string::npos;
       at = text.find("HMAC mismatch", at + 1))
    ++mismatchLines;
  EXPECT_EQ(mismatchLines, 4u) << "one line per forger: " << text;
  // Together with the four-line count, the 4096-byte cap and the absence of a ".1" file show that
  // 1000 refusals neither filled the log nor made it rotate.
  EXPECT_LT(text.size(), 4096u);
  EXPECT_FALSE(std::filesystem::exists(logPath + ".1")) << "the log was not rotated";
}

TEST(PeerLoad, SlowCallersFromManyAddressesCannotKeepASignedRequestWaiting) {
  test::TestApp t;
  App& app = *t.app;
  const std::string key = "agent-api-key";
  PeerServer server(app, {key, true});
  ASSERT_EQ(server.listen(0), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // 64 attackers, each with twice the connections the server grants one address.
  test::SlowFlood flood({server.port(), 64, 8});
  // The flood uses 64 source addresses with 8 connections each. If they are not in place, the test
  // stops here rather than checking health against a partial flood.
  ASSERT_TRUE(flood.waitUntilInPlace());
  // At least 4 connections per address, 256 in all, must actually be held.
  EXPECT_GE(flood.held(), 64 * 4) << "the flood holds connections";

  // The technician's tool, from an address of its own, is answered at once: well within its
  // time-out, which stays short of the server's 10-second deadline.
  for (int i = 0; i < 3; ++i) {
    const std::string ts = std::to_string(app.clock.nowUnix() - i);
    HttpRequest req;
    req.url = base + "/health";
    // A 5-second time-out is below the server's 10-second deadline, so a 200 here cannot come from
    // the server first expiring the slow connections.
    req.timeout = std::chrono::seconds(5);
    req.setHeader("X-VT-Timestamp", ts);
    req.setHeader("X-VT-Signature", peerComputeHMAC(key, "GET:/health:" + ts));
    HttpResponse r = t.http.send(req);
    // The first failed exchange ends the test, and its error text is printed.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200) << i;
  }
}

}  // namespace
}  // namespace vt
