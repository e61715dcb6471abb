#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/textfmt.h"

namespace vt {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

// An HTTP token (RFC 9110): what a header name may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A value that could end the header line early (and so smuggle in further headers or a body)
// is refused; NUL would silently cut it.
bool isSafeValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Exchange {
  HttpResponse* resp;
  size_t maxBody;
  bool capHit = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  std::string& body = ex->resp->body;
  if (ex->maxBody > 0 && body.size() + n > ex->maxBody) {
    body.append(data, ex->maxBody - body.size());
    ex->resp->truncated = true;
    ex->capHit = true;
    return 0;  // stops the transfer; reported as CURLE_WRITE_ERROR and treated as success
  }
  body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after "100 Continue" or a proxy's CONNECT reply): only the last counts.
    ex->resp->headers.clear();
    // "HTTP/1.1 418 I'm a teapot": the reason follows the code (HTTP/2 sends none).
    const auto code = line.find(' ');
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    ex->resp->reason = reason == std::string_view::npos ? std::string() : trimSpace(line.substr(reason + 1));
    // "100 Continue" and other interim replies say nothing about the request being carried out.
    if (code != std::string_view::npos && code + 1 < line.size() && line[code + 1] >= '2' &&
        line[code + 1] <= '9')
      ex->resp->statusReceived = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  ex->resp->headers.emplace_back(std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  return n;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool isLoopbackHost(std::string host) {
  host = toLower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || hasSuffix(host, ".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// Finished transfer handles, reset and kept for the next request: a handle keeps its cache of
// open connections (and of resolved names) across curl_easy_reset, so a request to a host that
// was asked a moment ago goes out on the same connection. Handles are never shared between
// threads: a request takes one out and gives it back when done. libcurl's connection cache in a
// share handle would do the same with one cache, but it is not safe for concurrent threads.
struct CurlHttpClient::Pool {
  // More handles than this come only from requests that overlap; the surplus is closed.
  static constexpr size_t kMaxIdle = 3;

  // Whether an address names this machine, by address: the same few are asked every few
  // seconds, and parsing one each time costs more than the request's own work on a kept
  // connection. Cleared when full, so addresses with changing queries cannot grow it.
  static constexpr size_t kMaxLoopbackAnswers = 64;

  std::mutex mu;
  std::vector<CURL*> idle;  // the most recently used last
  std::unordered_map<std::string, bool> loopback;

  bool isLoopback(const std::string& url) {
    {
      std::lock_guard lock(mu);
      if (auto it = loopback.find(url); it != loopback.end()) return it->second;
    }
    const bool answer = isLoopbackURL(url);
    std::lock_guard lock(mu);
    if (loopback.size() >= kMaxLoopbackAnswers) loopback.clear();
    loopback.emplace(url, answer);
    return answer;
  }

  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* c) {
    // Every option goes back to libcurl's default, so nothing set for one request (headers with
    // their tokens, a body, callbacks into a finished call's frame) reaches the next.
    curl_easy_reset(c);
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

namespace {

// A handle taken from the pool for one request, given back at the end of it.
class Lease {
 public:
  explicit Lease(CurlHttpClient::Pool& pool) : pool_(pool), c_(pool.take()) {}
  ~Lease() {
    if (c_) pool_.give(c_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return c_; }

 private:
  CurlHttpClient::Pool& pool_;
  CURL* c_;
};

}  // namespace

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
  bool set = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!sameName(it->first, name)) {
      ++it;
    } else if (!set) {
      it->first = name;
      it->second = value;
      set = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!set) headers.emplace_back(name, value);
}

std::string HttpRequest::header(const std::string& name) const { return findHeader(headers, name); }

bool HttpRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

std::string HttpResponse::header(const std::string& name) const { return findHeader(headers, name); }

bool isLoopbackURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const bool loopback = isLoopbackHost(host);
  curl_free(host);
  return loopback;
}

CurlHttpClient::CurlHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  pool_ = std::make_unique<Pool>();
}

CurlHttpClient::~CurlHttpClient() = default;

HttpResponse CurlHttpClient::send(const HttpRequest& req) {
  HttpResponse resp;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) {
      resp.error = "invalid header name " + quoteQ(name);
      return resp;
    }
    if (!isSafeValue(value)) {
      resp.error = "invalid header value for " + name;
      return resp;
    }
  }
  if (req.method.empty() || !isToken(req.method)) {
    resp.error = "invalid method " + quoteQ(req.method);
    return resp;
  }

  // Declared first so that it is given back last, after the header list and the multipart body
  // it points at are gone, and reset before another request can take it.
  Lease easy(*pool_);
  if (!easy.get()) {
    resp.error = "cannot create a transfer handle";
    return resp;
  }
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex{&resp, req.maxBody};

  const bool multipart = !req.multipart.empty();
  const bool sendBody = req.hasBody || req.method == "POST" || req.method == "PUT";
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (!next) {
      curl_slist_free_all(raw);
      resp.error = "out of memory";
      return resp;
    }
    raw = next;
  }
  // curl's own additions that a plain HTTP client does not make: a form content type on every
  // body, and "Expect: 100-continue", which stalls a second on servers that do not answer it.
  auto suppress = [&](const char* name) {
    if (!req.hasHeader(name)) {
      if (curl_slist* next = curl_slist_append(raw, (std::string(name) + ":").c_str())) raw = next;
    }
  };
  // A multipart body brings its own content type with the boundary.
  if (sendBody && !multipart) suppress("Content-Type");
  suppress("Expect");
  std::unique_ptr<curl_slist, SlistDeleter> headerList(raw);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  const bool loopback = pool_->isLoopback(req.url);
  // Proxies from the environment (http_proxy, all_proxy, ...) serve remote servers only: a
  // request to this machine would hand the proxy whatever it carries, the agent's token included.
  if (loopback) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe with threads
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT is not the server's: kept out of the headers (and of
  // statusReceived), so that a tunnel that fails after it counts as no answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // Replies from remote servers may come compressed (decoded transparently); on this machine
  // compressing and inflating every reply would cost more than sending it as it is.
  if (!loopback) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (req.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (multipart) {
    mime.reset(curl_mime_init(c));
    if (!mime) {
      resp.error = "cannot create a multipart body";
      return resp;
    }
    for (const MultipartPart& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
          curl_mime_data(part, p.data.data(), p.data.size()) != CURLE_OK ||
          (!p.filename.empty() && curl_mime_filename(part, p.filename.c_str()) != CURLE_OK) ||
          (!p.type.empty() && curl_mime_type(part, p.type.c_str()) != CURLE_OK)) {
        resp.error = "cannot build the multipart part " + quoteQ(p.name);
        return resp;
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (sendBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.capHit)) {
    resp.error = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') resp.error += std::string(": ") + errbuf;
  }
  return resp;
}

}  // namespace vt
