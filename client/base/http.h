// HTTP client on libcurl: one time-out for the whole exchange, TLS verified against the system
// store, proxies from the standard environment variables (never for a loopback host), redirects
// never followed, an optional cap on the body read. Header values holding CR or LF are refused
// before anything is sent. Connections are kept open between requests (HTTP keep-alive), so that
// the periodic requests to the agent do not open a new connection each time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vt {

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;      // the form name
  std::string data;      // the part's bytes
  std::string filename;  // set for a file part (sent with the file name), empty for a text part
  std::string type;      // the part's content type, empty for none
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>>
      headers;  // later entries of one name replace earlier ones via setHeader
  std::string body;
  bool hasBody = false;
  std::chrono::milliseconds timeout{0};  // 0: no time-out
  size_t maxBody = 0;                    // 0: no cap; else the body read stops there (not an error)
  // When not empty, the body is multipart/form-data built from these parts (with a random
  // boundary and its Content-Type header); `body` is then ignored.
  std::vector<MultipartPart> multipart;

  // Sets a header, replacing any value of the same name (names compare without case).
  void setHeader(const std::string& name, const std::string& value);
  // The value of a header, or empty.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct HttpResponse {
  std::string error;  // transport error ("timeout", "connection refused", ...); empty when a reply came
  long status = 0;
  // A final status line arrived from the server, also when the exchange then failed (the
  // connection closed or the time-out struck while the headers or the body were read). With an
  // error, false means the server never answered; true means it had taken the request, so
  // sending it again could carry it out twice.
  bool statusReceived = false;
  std::string reason;  // the reason phrase of the status line, as the server sent it (may be empty)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;  // the body cap was reached
  bool ok() const { return error.empty(); }
  std::string header(const std::string& name) const;
};

// True when the URL names this machine: "localhost", 127.0.0.0/8 or ::1. Requests to such a host
// carry local secrets (the agent's token) and never go through a proxy.
bool isLoopbackURL(const std::string& url);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse send(const HttpRequest& req) = 0;
};

// Safe to use from several threads at once. Each request runs on a transfer handle of its own
// (libcurl's rule: one thread per handle at a time); finished handles are reset to libcurl's
// defaults and kept, a few of them, with the connections they hold open.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;
  HttpResponse send(const HttpRequest& req) override;

  struct Pool;

 private:
  std::unique_ptr<Pool> pool_;
};

}  // namespace vt
