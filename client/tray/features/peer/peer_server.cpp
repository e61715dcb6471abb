#include "features/peer/peer_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "services/app.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/peer/peer_routes.h"
#include "features/peer/peer_settings.h"
#include "services/config.h"

namespace vt {

namespace {

// Connections: plenty for a LAN's technicians, few per caller, so that callers holding
// connections open cannot shut the others out: slow callers from 255 addresses, more than a /24
// holds besides this machine, would be needed to fill the server. Each costs memory and a
// descriptor, not a thread.
constexpr unsigned maxConnections = 1024;
constexpr unsigned maxConnectionsPerIP = 4;
// Descriptors the rest of the tray may hold beside the server's connections.
constexpr rlim_t descriptorReserve = 256;
constexpr size_t connectionMemory = 16 * 1024;  // request line and headers must fit
// The read time-out: a request (line, headers and body) must have arrived this long after its
// connection opened or the previous request on it was answered, however slowly it trickles in.
// The HTTP library's own time-out only counts idle time, so a byte now and then would keep a
// connection for ever.
constexpr auto readTimeout = std::chrono::seconds(10);
constexpr unsigned idleTimeoutSeconds = 10;
constexpr auto writeTimeout = std::chrono::seconds(30);
// Deadlines are checked at this granularity at the finest, so that a flood of connections
// does not wake the checker for each of them.
constexpr auto deadlineGranularity = std::chrono::milliseconds(100);
constexpr unsigned poolThreads = 4;

}  // namespace

// Named rather than file-local: PeerServer::Shared, declared in the header, holds them.
namespace peer_server_internal {

struct Conn;

// One open connection: its socket, its read deadline, and the request it holds suspended while
// a deferred reply is being prepared (no deadline then).
struct Tracked {
  MHD_socket fd = MHD_INVALID_SOCKET;
  MonoTime deadline{};
  std::shared_ptr<Conn> suspended;
  bool cut = false;
};

// One request as it passes through the server.
struct Conn {
  std::shared_ptr<PeerServer::Shared> shared;
  uint64_t bodyBytes = 0;
  // A deferred reply once it is ready; dropReply when it came too late to be written, or the
  // server stopped before it was.
  std::optional<PeerReply> ready;
  bool dropReply = false;
};

}  // namespace peer_server_internal

using peer_server_internal::Conn;
using peer_server_internal::Tracked;

struct PeerServer::Shared : std::enable_shared_from_this<PeerServer::Shared> {
  Shared(App& a, PeerGuardConfig c) : app(a), cfg(std::move(c)) {}
  App& app;
  PeerGuardConfig cfg;
  std::map<std::string, PeerHandler> routes;
  MHD_Daemon* daemon = nullptr;
  StopToken checkerStop;
  bool checkerRefused = false;  // the last listen's checker was refused a thread (listen's own)

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  bool stopped = false;
  bool checking = false;  // the deadline checker runs
  int inFlight = 0;
  // Every open connection. A socket stays open until the library has told us it closed the
  // connection, so a socket found here under the lock is still this connection's.
  std::unordered_map<MHD_Connection*, Tracked> conns;
};

namespace {

std::string remoteAddrOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return {};
  const sockaddr* sa = info->client_addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    const std::string port = std::to_string(ntohs(a->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // An IPv4 caller on the dual-stack socket is the same caller as over IPv4.
      inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, text, sizeof text);
      return std::string(text) + ":" + port;
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
  }
  return {};
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* req = static_cast<PeerRequest*>(cls);
  req->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::optional<uint64_t> declaredLength(const PeerRequest& req) {
  if (!req.hasHeader("Content-Length")) return std::nullopt;
  const std::string v = trimSpace(req.header("Content-Length"));
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    return std::numeric_limits<uint64_t>::max();
  return n;
}

PeerReply routeRequest(PeerServer::Shared& shared, const PeerRequest& req) {
  auto it = shared.routes.find(req.path);
  if (it == shared.routes.end()) return peerTextError(404, "404 page not found");
  return it->second(req);
}

MHD_Result queueReply(MHD_Connection* c, const PeerReply& r) {
  MHD_Response* resp =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  if (!r.contentType.empty()) MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  const MHD_Result rc = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return rc;
}

// Wakes a suspended connection; its request is answered (or dropped) on the server's thread.
// shared.mu held.
void resumeLocked(PeerServer::Shared& shared, MHD_Connection* c, Tracked& t) {
  t.suspended.reset();
  t.deadline = shared.app.clock.mono() + readTimeout;  // the reply is written at once
  MHD_resume_connection(c);
}

// Hands a deferred request its reply and wakes its suspended connection, which is answered (or
// dropped) on the server's thread.
void deliverDeferred(PeerServer::Shared& shared, const std::shared_ptr<Conn>& conn, MHD_Connection* c,
                     PeerReply reply, bool dropReply) {
  std::lock_guard lock(shared.mu);
  // A suspended connection stays open until it is resumed, so c is still this request's
  // unless the server's stop has resumed and dropped it already.
  auto it = shared.conns.find(c);
  if (it == shared.conns.end() || it->second.suspended != conn) return;
  conn->ready = std::move(reply);
  conn->dropReply = dropReply;
  resumeLocked(shared, c, it->second);
}

// Runs a deferred reply on a task of its own and wakes the suspended connection when it is ready.
void runDeferred(const std::shared_ptr<PeerServer::Shared>& shared, const std::shared_ptr<Conn>& conn,
                 MHD_Connection* c, std::function<PeerReply()> work) {
  App& app = shared->app;
  const bool started = app.go([shared, conn, c, work = std::move(work)]() mutable {
    App& a = shared->app;
    const MonoTime began = a.clock.mono();
    PeerReply reply;
    try {
      reply = work();
    } catch (...) {
      reply = peerTextError(500, "internal error");
    }
    work = nullptr;  // lets go of what the work held before the reply is written
    // A reply that took longer than the write time-out would never reach the caller.
    deliverDeferred(*shared, conn, c, std::move(reply), a.clock.mono() - began > writeTimeout);
  });
  // Without a task the request is not carried out; the caller learns so at once.
  if (!started) deliverDeferred(*shared, conn, c, peerTextError(500, "internal error"), false);
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** reqCls) {
  auto* shared = static_cast<PeerServer::Shared*>(cls);
  auto* slot = static_cast<std::shared_ptr<Conn>*>(*reqCls);
  if (!slot) {
    // The first call comes once the headers are in. Like the routes of most HTTP servers, the
    // handler runs now; the routes never read the body.
    auto conn = std::make_shared<Conn>();
    conn->shared = shared->shared_from_this();
    *reqCls = slot = new std::shared_ptr<Conn>(conn);
    {
      std::lock_guard lock(shared->mu);
      ++shared->inFlight;
    }
    PeerRequest req;
    req.method = method ? method : "";
    req.path = url ? url : "";
    req.remoteAddr = remoteAddrOf(c);
    MHD_get_connection_values(c, MHD_HEADER_KIND, &collectHeader, &req);
    req.contentLength = declaredLength(req);
    PeerReply reply;
    try {
      reply = routeRequest(*shared, req);
    } catch (const std::exception& e) {
      // Nothing may unwind into the HTTP library.
      logf("[peer-recovery] request failed: %s", peerLogText(e.what()).c_str());
      reply = peerTextError(500, "internal error");
    } catch (...) {
      reply = peerTextError(500, "internal error");
    }
    if (reply.deferred) {
      auto work = std::move(reply.deferred);
      {
        std::lock_guard lock(shared->mu);
        // A request on a kept-alive connection while the server stops: suspending it now would
        // keep the stop from completing.
        auto it = shared->conns.find(c);
        if (shared->stopped || it == shared->conns.end()) return MHD_NO;
        MHD_suspend_connection(c);
        it->second.suspended = conn;
      }
      runDeferred(conn->shared, conn, c, std::move(work));
      return MHD_YES;
    }
    return queueReply(c, reply);
  }
  Conn& conn = **slot;
  if (*uploadSize > 0) {
    conn.bodyBytes += *uploadSize;
    *uploadSize = 0;
    return conn.bodyBytes > peerMaxBodyBytes ? MHD_NO : MHD_YES;
  }
  std::optional<PeerReply> ready;
  bool drop = false;
  {
    std::lock_guard lock(shared->mu);
    if (conn.ready) std::swap(ready, conn.ready);
    drop = conn.dropReply;
  }
  if (drop) return MHD_NO;
  if (ready) return queueReply(c, *ready);
  return MHD_YES;
}

void onCompleted(void*, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
  auto* slot = static_cast<std::shared_ptr<Conn>*>(*reqCls);
  if (!slot) return;
  auto shared = (*slot)->shared;
  delete slot;
  *reqCls = nullptr;
  std::lock_guard lock(shared->mu);
  --shared->inFlight;
  // The next request on a kept-alive connection has the whole time-out again.
  if (auto it = shared->conns.find(c); it != shared->conns.end())
    it->second.deadline = shared->app.clock.mono() + readTimeout;
  shared->cv.notify_all();
}

// Tracks every connection from its start, which comes no later than its first byte, to its end.
void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto* shared = static_cast<PeerServer::Shared*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    Tracked t;
    t.fd = info ? info->connect_fd : MHD_INVALID_SOCKET;
    t.deadline = shared->app.clock.mono() + readTimeout;
    std::lock_guard lock(shared->mu);
    shared->conns[c] = std::move(t);
  } else {
    // The library closes the socket only after this returns.
    std::lock_guard lock(shared->mu);
    shared->conns.erase(c);
  }
}

// Ends the connections whose request did not arrive in time. Shutting a socket down makes the
// library see the end of the stream on its next read and close the connection itself.
void checkDeadlines(PeerServer::Shared& shared) {
  for (;;) {
    Duration wait = readTimeout;
    {
      std::lock_guard lock(shared.mu);
      const MonoTime now = shared.app.clock.mono();
      for (auto& [c, t] : shared.conns) {
        if (t.suspended || t.cut) continue;
        if (t.deadline <= now) {
          if (t.fd != MHD_INVALID_SOCKET) ::shutdown(t.fd, SHUT_RDWR);
          t.cut = true;
        } else {
          wait = std::min<Duration>(wait, t.deadline - now);
        }
      }
    }
    if (!shared.app.clock.sleepFor(std::max<Duration>(wait, deadlineGranularity), shared.checkerStop)) return;
  }
}

// Raises the soft limit of open descriptors towards wanted, within the hard limit; returns the
// soft limit then in force.
rlim_t raiseOpenFileLimit(rlim_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;  // nothing known: let accept tell
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= wanted) return wanted;
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, rl.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  return rl.rlim_cur;
}

// How many connections the descriptors allow, raising their limit where it is lower. A limit
// that leaves fewer is told once a tray: a start tried again every second would repeat it.
unsigned connectionLimit(App& app) {
  const uint64_t wanted = maxConnections + descriptorReserve;
  const uint64_t soft =
      app.peer.raiseOpenFileLimit ? app.peer.raiseOpenFileLimit(wanted) : raiseOpenFileLimit(wanted);
  if (soft >= wanted) return maxConnections;
  const unsigned fit = soft > descriptorReserve + maxConnectionsPerIP
                           ? static_cast<unsigned>(soft - descriptorReserve)
                           : maxConnectionsPerIP;
  if (!app.peer.openFileLimitTold.exchange(true))
    logf("[peer-recovery] open-file limit %llu leaves room for %u connections",
         static_cast<unsigned long long>(soft), fit);
  return fit;
}

}  // namespace

PeerServer::PeerServer(App& app, PeerGuardConfig cfg)
    : shared_(std::make_shared<Shared>(app, std::move(cfg))) {
  const bool fullStatus = !shared_->cfg.key.empty();
  shared_->routes["/health"] =
      peerWrapRoute(app, shared_->cfg, [&app](const PeerRequest& r) { return peerHandleHealth(app, r); });
  shared_->routes["/status"] = peerWrapRoute(app, shared_->cfg, [&app, fullStatus](const PeerRequest& r) {
    return peerHandleStatus(app, r, fullStatus);
  });
  shared_->routes["/restart-agent"] = peerWrapRoute(
      app, shared_->cfg, [&app](const PeerRequest& r) { return peerHandleRestartAgent(app, r); });
}

PeerServer::~PeerServer() { shutdown(std::chrono::milliseconds(0)); }

PeerReply PeerServer::route(const PeerRequest& req) { return routeRequest(*shared_, req); }

std::string PeerServer::listen(int port, bool* threadRefused) {
  if (threadRefused) *threadRefused = false;
  if (shared_->daemon) return "already listening";
  const unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  Shared* cls = shared_.get();
  const unsigned limit = connectionLimit(shared_->app);
  auto start = [&](unsigned extraFlags, const sockaddr* addr) {
    errno = 0;
    return MHD_start_daemon(flags | extraFlags, static_cast<uint16_t>(port), nullptr, nullptr, &onRequest,
                            cls, MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                            maxConnectionsPerIP, MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
                            MHD_OPTION_CONNECTION_TIMEOUT, idleTimeoutSeconds, MHD_OPTION_THREAD_POOL_SIZE,
                            poolThreads, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr,
                            MHD_OPTION_NOTIFY_CONNECTION, &onConnection, cls,
                            addr ? MHD_OPTION_SOCK_ADDR : MHD_OPTION_END, addr, MHD_OPTION_END);
  };
  MHD_Daemon* d = nullptr;
  int err = 0;
  if (shared_->cfg.localhostOnly) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d = start(0, reinterpret_cast<const sockaddr*>(&a));
    err = errno;
  } else {
    d = start(MHD_USE_DUAL_STACK, nullptr);
    err = errno;
    // A machine without IPv6 still serves its IPv4 callers; one without a thread to spare is
    // tried again as it is.
    if (!d && err != EAGAIN) {
      d = start(0, nullptr);
      if (!d && errno == EAGAIN) err = EAGAIN;
    }
  }
  if (!d) {
    // EAGAIN: the system refused one of the library's threads (pthread_create's error as errno).
    if (threadRefused) *threadRefused = err == EAGAIN;
    return err ? std::strerror(err) : std::string("cannot start the HTTP server");
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->checking = true;
  }
  // The checker is a task of the tray like any other. Without it slow callers would hold their
  // connections for ever, so a server whose checker cannot start does not serve.
  const bool checkerStarted = shared_->app.go(
      [s = shared_] {
        checkDeadlines(*s);
        std::lock_guard lock(s->mu);
        s->checking = false;
        s->cv.notify_all();
      },
      shared_->checkerRefused);
  shared_->checkerRefused = !checkerStarted;
  if (!checkerStarted) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->checking = false;
    }
    MHD_stop_daemon(d);
    const bool exiting = shared_->app.exitBegun();
    if (threadRefused) *threadRefused = !exiting;
    return exiting ? "the tray is exiting" : std::strerror(EAGAIN);
  }
  shared_->daemon = d;
  return {};
}

int PeerServer::port() const {
  if (!shared_->daemon) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(shared_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

void PeerServer::shutdown(std::chrono::milliseconds grace) {
  MHD_Daemon* d = shared_->daemon;
  if (!d) return;
  const MHD_socket listening = MHD_quiesce_daemon(d);
  int dropped = 0;
  {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait_for(lock, grace, [&] { return shared_->inFlight == 0; });
    shared_->stopped = true;
    // The library refuses to stop while a connection is suspended. A request still waiting for
    // its deferred reply (a restart) is dropped: its work runs on, and its outcome is unknown.
    for (auto& [c, t] : shared_->conns) {
      if (!t.suspended) continue;
      t.suspended->dropReply = true;
      resumeLocked(*shared_, c, t);
      ++dropped;
    }
  }
  shared_->checkerStop.requestStop();
  {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return !shared_->checking; });
  }
  MHD_stop_daemon(d);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
  shared_->daemon = nullptr;
  if (dropped > 0)
    logf("[peer-recovery] server stopped: %d unfinished request%s dropped after %lld ms", dropped,
         dropped == 1 ? "" : "s", static_cast<long long>(grace.count()));
}

void startPeerRecoveryServer(App& app) {
  if (!peerRecoveryEnabled(app.env)) return;
  const bool localhostOnly = peerRecoveryLocalhostOnly(app.env);
  const int port = peerRecoveryPort(app.env);
  const std::string addr = peerRecoveryListenAddr(app.env, port);
  PeerGuardConfig cfg;
  cfg.key = trimSpace(getConfig(app).apiKey);
  cfg.localhostOnly = localhostOnly;
  const std::string mode = std::string(localhostOnly ? "localhost+" : "") +
                           (cfg.key.empty() ? "subnet-only (no api_key)" : "HMAC");

  PeerServer server(app, std::move(cfg));
  // The server must run for the life of the tray: when the system has no thread to spare for it,
  // it is tried again every taskRetry until it listens or the exit begins. Any other failure (the
  // port is taken, no address) leaves the tray without it.
  for (int refused = 0;; ++refused) {
    if (app.exitBegun()) return;
    bool threadRefused = false;
    const std::string err = server.listen(port, &threadRefused);
    if (err.empty() && app.peer.listened) app.peer.listened(server.port());
    // Once the exit has begun nothing more is said: a server that has just listened stops on the
    // way out (its destructor).
    if (app.exitBegun()) return;
    if (err.empty()) break;
    if (!threadRefused) {
      logf("[peer-recovery] listen %s failed: %s", addr.c_str(), err.c_str());
      return;
    }
    if (refused == 0)
      logf("[peer-recovery] listen %s failed: %s (tried again every %lld ms)", addr.c_str(), err.c_str(),
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(app.intervals.taskRetry).count()));
    if (!app.sleep(app.intervals.taskRetry)) return;
  }
  logf("[peer-recovery] listening on %s (%s)", addr.c_str(), mode.c_str());
  // The context never ends while the tray runs; a test's context does.
  while (app.sleep(std::chrono::hours(24))) {
  }
  server.shutdown(std::chrono::seconds(5));
}

}  // namespace vt
