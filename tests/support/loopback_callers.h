// Callers from many source addresses on this machine, as attackers on the same network would
// run them: all of 127.0.0.0/8 is local, so 127.0.0.2, 127.0.0.3, ... are separate callers to a
// server on 127.0.0.1. Header-only, for the tests and the benchmarks alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

// A connection from source address `from` to `port` on 127.0.0.1; -1 when it cannot be made
// within connectWait (a full backlog, say).
inline int connectFrom(const std::string& from, int port,
                       std::chrono::milliseconds connectWait = std::chrono::seconds(5)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(connectWait.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// The status code of a whole request sent from `from` on a connection of its own (the request
// should ask to close it); -1 when no reply came within 10 s.
inline int oneShotStatus(const std::string& from, int port, const std::string& request) {
  const int fd = connectFrom(from, port);
  if (fd < 0) return -1;
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[512];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

// Slow callers: from each of many source addresses a few connections that send half a request
// and then one more header byte at a time, reopened whenever the server drops them.
class SlowFlood {
 public:
  struct Options {
    int port = 0;                            // on 127.0.0.1
    int addresses = 64;                      // source addresses 127.0.0.2 onwards
    int perAddress = 8;                      // connections each address keeps open
    std::chrono::milliseconds trickle{250};  // between two bytes on one connection
    // Runs first on the flood's thread (to enter another network namespace, say).
    std::function<void()> onThreadStart;
  };

  explicit SlowFlood(Options o) : o_(std::move(o)) {
    // Each connection is a descriptor here and, in-process, another in the server.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowFlood() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SlowFlood(const SlowFlood&) = delete;
  SlowFlood& operator=(const SlowFlood&) = delete;

  // Blocks (up to 20 s) until every connection has been tried once and the server has had a
  // moment to refuse the ones over its limits.
  bool waitUntilInPlace() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return rounds_ >= 2; });
  }
  // Connections that have stayed open from one round of trickling to the next.
  int held() const { return held_.load(); }
  long dropped() const { return dropped_.load(); }  // connections the server closed so far

 private:
  static std::string sourceAddress(int i) {
    const uint32_t a = (127u << 24) + 2u + static_cast<uint32_t>(i);
    in_addr in{htonl(a)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
  }

  // A connection that has sent a request line and the start of a header; -1 when the server
  // could not be reached at once.
  int openOne(const std::string& from) const {
    const int fd = connectFrom(from, o_.port, std::chrono::milliseconds(100));
    if (fd < 0) return -1;
    static const char partial[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL) != sizeof partial - 1) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Whether the server has closed the connection (or answered it, which ends it as well).
  static bool serverClosed(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void run() {
    if (o_.onThreadStart) o_.onThreadStart();
    std::vector<int> fds(static_cast<size_t>(o_.addresses * o_.perAddress), -1);
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      int held = 0;
      for (size_t i = 0; i < fds.size(); ++i) {
        int& fd = fds[i];
        if (fd >= 0 && serverClosed(fd)) {
          ::close(fd);
          fd = -1;
          ++dropped_;
        }
        if (fd >= 0) {
          // One more byte of the header that never ends.
          (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ++held;
        } else {
          fd = openOne(sourceAddress(static_cast<int>(i) / o_.perAddress));
        }
      }
      held_ = held;
      lock.lock();
      ++rounds_;
      cv_.notify_all();
      cv_.wait_for(lock, o_.trickle, [&] { return stop_; });
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  Options o_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int rounds_ = 0;
  std::atomic<int> held_{0};
  std::atomic<long> dropped_{0};
  std::thread thread_;
};

}  // namespace vt::test
