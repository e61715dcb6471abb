// A scripted HTTP server on a free loopback port, run in-process for one test (on libmicrohttpd,
// which every test program links). It records every request it answers, and counts every request
// whose headers arrived, answered or not.
#pragma once

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vt::test {

class LoopbackServer {
 public:
  struct Request {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> args;  // query arguments, decoded
    std::string arg(const std::string& name) const {
      for (const auto& [k, v] : args) {
        if (k == name) return v;
      }
      return {};
    }
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      }
      return {};
    }
    bool hasHeader(const std::string& name) const {
      for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
      }
      return false;
    }
    // Every header name that arrived, lower-cased and sorted, so that a test can hold a request
    // to exactly the headers it should carry, those the transport adds included.
    std::vector<std::string> headerNames() const {
      std::vector<std::string> out;
      for (const auto& h : headers) {
        std::string name = h.first;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(std::move(name));
      }
      std::sort(out.begin(), out.end());
      return out;
    }
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";                     // no Content-Type when empty
    std::vector<std::pair<std::string, std::string>> headers;  // more reply headers
    // Set: the status line and headers announce the whole body, but only this many of its bytes
    // are sent before the connection is closed (a server that fails half way through a reply).
    std::optional<size_t> cutAfter;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr,
                         &LoopbackServer::onRequest, this, MHD_OPTION_SOCK_ADDR, &addr,
                         MHD_OPTION_NOTIFY_COMPLETED, &LoopbackServer::onCompleted, this,
                         MHD_OPTION_NOTIFY_CONNECTION, &LoopbackServer::onConnection, this, MHD_OPTION_END);
    if (!daemon_) throw std::runtime_error("cannot start the loopback server");
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : 0;
  }
  ~LoopbackServer() { MHD_stop_daemon(daemon_); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counted before any reply, so complete once a reply arrived.
  int started() const { return started_.load(); }
  // The connections accepted so far (a client that keeps its connection open sends several
  // requests on one).
  int connections() const { return connections_.load(); }

  static Handler reply(int status, std::string body, std::string type = "application/json") {
    return [=](const Request&) { return Reply{status, body, type}; };
  }

 private:
  static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Request*>(cls)->headers.emplace_back(key, value ? value : "");
    return MHD_YES;
  }

  static MHD_Result collectArg(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Request*>(cls)->args.emplace_back(key, value ? value : "");
    return MHD_YES;
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char* /*version*/, const char* upload, size_t* uploadSize, void** state) {
    auto* self = static_cast<LoopbackServer*>(cls);
    if (*state == nullptr) {
      auto* req = new Request;
      req->method = method;
      req->path = url;
      MHD_get_connection_values(conn, MHD_HEADER_KIND, &LoopbackServer::collectHeader, req);
      MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &LoopbackServer::collectArg, req);
      *state = req;
      ++self->started_;
      return MHD_YES;
    }
    auto* req = static_cast<Request*>(*state);
    if (*uploadSize > 0) {
      req->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    {
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(*req);
    }
    Reply r = self->handler_(*req);
    MHD_Response* resp =
        r.cutAfter ? cutResponse(r.body, *r.cutAfter)
                   : MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r.type.empty()) MHD_add_response_header(resp, "Content-Type", r.type.c_str());
    for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
    MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return ret;
  }

  // A reply whose body stops after `cut` bytes: the reader then reports an error, on which
  // libmicrohttpd closes the connection without sending the rest.
  struct CutBody {
    std::string body;
    size_t cut;
  };
  static ssize_t readCut(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* c = static_cast<CutBody*>(cls);
    const size_t end = std::min(c->cut, c->body.size());
    if (pos >= end) return MHD_CONTENT_READER_END_WITH_ERROR;
    const size_t n = std::min(max, end - static_cast<size_t>(pos));
    std::memcpy(buf, c->body.data() + pos, n);
    return static_cast<ssize_t>(n);
  }
  static MHD_Response* cutResponse(const std::string& body, size_t cut) {
    return MHD_create_response_from_callback(body.size(), 4096, &LoopbackServer::readCut,
                                             new CutBody{body, cut},
                                             [](void* cls) { delete static_cast<CutBody*>(cls); });
  }

  static void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*state);
    *state = nullptr;
  }

  static void onConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) ++static_cast<LoopbackServer*>(cls)->connections_;
  }

  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<int> connections_{0};
  int port_ = 0;
  std::atomic<int> started_{0};
  std::mutex mu_;
  std::vector<Request> seen_;
};

// A loopback port on which nothing listens (bound once, then released).
inline int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The base address of closedLoopbackPort().
inline std::string closedLoopbackBase() { return "http://127.0.0.1:" + std::to_string(closedLoopbackPort()); }

}  // namespace vt::test
