/*
 * Runs two HTTP listeners, one answering as the agent and one as the management server, records
 * every request they receive, and lets tests script replies and switch behaviour while they run.
 * Each request goes through serve(): it is logged, matched against scripted rules newest first,
 * and otherwise answered by agentAnswer or serverAnswer. Shared state (rules, log, serverState,
 * flags) sits under mu; statusWriteMu is always taken before mu where both are held. start() binds
 * both ports before writing files that name them, and stop() ends the status loop, the agent
 * listener, drive threads and the server listener in that order. The helpers around them hash,
 * encode hex, build a small PNG and write files atomically.
 */
#include "standin.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "standin_internal.h"

namespace standin {

// ---------------------------------------------------------------- helpers

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Formats seconds in UTC with a literal Z; the 32-byte buffer holds the 20 characters of this
// format.
std::string rfc3339UTC(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Each byte becomes two lower-case digits, high nibble first, so n bytes give 2n characters.
static std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// SHA-256 yields 32 bytes, so the result is 64 hex characters.
std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return hexOf(d, len);
}

// randomHex(8) gives 16 characters; failure to get random bytes throws rather than returning weak
// ones.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes");
  return hexOf(buf.data(), buf.size());
}

static void putBE32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The CRC covers the type and data but not the length, which is why type and data are joined
// before hashing.
static void pngChunk(std::string& out, const char* type, const std::string& data) {
  putBE32(out, static_cast<uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  putBE32(out, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// Each row is a filter byte followed by three bytes per pixel: for size 96 that is 289 bytes a
// row, 27744 in all before compression.
std::string solidPNG(int size, uint8_t r, uint8_t g, uint8_t b) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < size; ++x) {
      raw.push_back(static_cast<char>(r));
      raw.push_back(static_cast<char>(g));
      raw.push_back(static_cast<char>(b));
    }
  }
  // compressBound gives room for the worst case; zlen then shrinks to the real length.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(zlen);
  std::string ihdr;
  putBE32(ihdr, static_cast<uint32_t>(size));
  putBE32(ihdr, static_cast<uint32_t>(size));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string out("\x89PNG\r\n\x1a\n", 8);
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", "");
  return out;
}

// The data goes to a sibling temporary file and is renamed over the target, so readers see the old
// or the new content, never a partial one.
bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::string tmp = path + ".standin-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  // write may take less than asked; the loop continues from the offset until all is written or a
  // write fails.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A missing or unreadable file gives an empty string; ok, when given, tells that apart from an
// empty file.
std::string readWholeFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "//api///agent" becomes "/api/agent", so rules and lookups match however many slashes a client
// sends.
static std::string collapseSlashes(const std::string& p) {
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

static bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---------------------------------------------------------------- request log

std::string LoggedRequest::header(const std::string& name) const {
  // Header names compare without case; the first match wins and an absent header gives an empty
  // string, which hasHeader tells apart.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool LoggedRequest::hasHeader(const std::string& name) const {
  for (const auto& kv : headers)
    if (iequals(kv.first, name)) return true;
  return false;
}

Json LoggedRequest::toJson() const {
  Json h = Json::object();
  // Headers with the same name collapse to the last value in the JSON form.
  for (const auto& [k, v] : headers) h[k] = v;
  return Json{{"server", server}, {"method", method},      {"path", path},
              {"query", query},   {"headers", h},          {"body", body},
              {"status", status}, {"time_ms", unixMillis}, {"client_port", clientPort}};
}

LoggedRequest LoggedRequest::fromJson(const Json& j) {
  LoggedRequest r;
  r.server = j.value("server", "");
  r.method = j.value("method", "");
  r.path = j.value("path", "");
  r.query = j.value("query", "");
  r.body = j.value("body", "");
  r.status = j.value("status", 0);
  r.unixMillis = j.value("time_ms", int64_t{0});
  r.clientPort = j.value("client_port", 0);
  // Non-string header values are kept as their JSON text rather than dropped.
  if (auto it = j.find("headers"); it != j.end() && it->is_object())
    for (auto h = it->begin(); h != it->end(); ++h)
      r.headers.emplace_back(h.key(),
                             h.value().is_string() ? h.value().get<std::string>() : h.value().dump());
  return r;
}

// Lines that are not JSON objects, such as a partly written last line, are skipped; a missing file
// gives an empty list.
std::vector<LoggedRequest> readRequestLog(const std::string& path) {
  std::vector<LoggedRequest> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(LoggedRequest::fromJson(j));
  }
  return out;
}

// ---------------------------------------------------------------- the servers

StandIn::Impl::Impl(Options o) : opt(std::move(o)) {
  // Without a configured token a new one of 48 hex characters is made for each process.
  token = opt.localToken.empty() ? randomHex(24) : opt.localToken;
  adminHash = sha256Hex(opt.adminPassword);
  // A 96-pixel solid square made once and served as every profile photo.
  photoPNG = solidPNG(96, 88, 166, 255);
  startedUnix = nowUnix();
}

std::unique_ptr<httplib::Server> StandIn::Impl::makeServer(const std::string& which) {
  auto s = std::make_unique<httplib::Server>();
  // One handler serves every path and method; which tells serve() whether it answers as agent or
  // server.
  auto h = [this, which](const httplib::Request& req, httplib::Response& res) { serve(which, req, res); };
  s->Get(".*", h);
  s->Post(".*", h);
  s->Put(".*", h);
  s->Delete(".*", h);
  s->Patch(".*", h);
  s->set_read_timeout(std::chrono::seconds(5));
  // Like the agent, the stand-in keeps a client's connection open between requests for longer
  // than the tray's 5-second tick, and for any number of requests. Each open connection holds a
  // worker, hence more workers than httplib's default.
  s->set_keep_alive_timeout(60);
  s->set_keep_alive_max_count(100000);
  // 24 workers, so up to that many kept-open connections can be served at once.
  s->new_task_queue = [] { return new httplib::ThreadPool(24); };
  return s;
}

// Ends every connection that clients hold open to this process's listener on `port`. httplib's
// stop() closes the listener only: a connection kept open would be served for up to the
// keep-alive time-out, and stop() waits for it.
static void cutConnections(int port) {
  // Every descriptor of this process is checked; those that are not sockets fail getsockname and
  // are skipped.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // readdir's own descriptor for the directory is skipped.
    if (fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    int localPort = -1;
    if (local.ss_family == AF_INET)
      localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6)
      localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    len = sizeof peer;
    // Accepted connections only: they have a peer, the listener has none.
    if (localPort == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

static void stopServer(httplib::Server& srv, int port, std::thread& loop) {
  // The listener is closed first so no new connection arrives while the open ones are cut.
  srv.stop();
  cutConnections(port);
  if (loop.joinable()) loop.join();
}

// httplib's stop() is lost when it comes before the listening loop has begun (the loop would then
// run for ever), so a server counts as started only once the loop runs.
static void waitUntilListening(httplib::Server& srv) {
  // Waits at most about 5 seconds and returns either way.
  for (int i = 0; i < 5000 && !srv.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StandIn::Impl::startAgentServer(int port) {
  agentSrv = makeServer("agent");
  // Port 0 lets the system pick one; the chosen port is kept so a restart can bind the same one.
  if (port == 0) {
    agentPort = agentSrv->bind_to_any_port(opt.host);
    if (agentPort <= 0) throw std::runtime_error("stand-in agent: cannot bind " + opt.host);
  } else {
    if (!agentSrv->bind_to_port(opt.host, port))
      throw std::runtime_error("stand-in agent: cannot bind " + opt.host + ":" + std::to_string(port));
    agentPort = port;
  }
  // The thread gets the raw server pointer; stopAgentServer joins it before the server is reset.
  agentThread = std::thread([s = agentSrv.get()] { s->listen_after_bind(); });
  waitUntilListening(*agentSrv);
}

void StandIn::Impl::stopAgentServer() {
  if (!agentSrv) return;
  stopServer(*agentSrv, agentPort, agentThread);
  agentSrv.reset();
}

std::string StandIn::Impl::serverURL() const {
  return "http://" + opt.host + ":" + std::to_string(serverPort);
}

static bool ruleMatches(const Rule& r, const std::string& which, const std::string& method,
                        const std::string& path) {
  // Rules apply only to the listener they name.
  if (r.server != which) return false;
  if (r.method != "*" && !iequals(r.method, method)) return false;
  if (!r.path.empty() && r.path.back() == '*')
    return path.compare(0, r.path.size() - 1, r.path, 0, r.path.size() - 1) == 0;
  return r.path == path;
}

void StandIn::Impl::serve(const std::string& which, const httplib::Request& req, httplib::Response& res) {
  LoggedRequest entry;
  entry.server = which;
  entry.method = req.method;
  entry.path = req.path;
  // The query is taken from the raw target, as req.path holds none.
  if (auto q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds the peer's address as pseudo headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    entry.headers.emplace_back(k, v);
  }
  entry.body = req.body;
  // A multipart body is logged as a summary of its parts; content is kept only for plain fields,
  // not uploaded files.
  if (req.is_multipart_form_data()) {
    Json parts = Json::array();
    for (const auto& [name, f] : req.files) {
      Json p{{"name", name},
             {"filename", f.filename},
             {"content_type", f.content_type},
             {"size", f.content.size()}};
      if (f.filename.empty()) p["content"] = f.content;
      parts.push_back(p);
    }
    entry.body = Json{{"multipart", parts}}.dump();
  }
  entry.clientPort = req.remote_port;
  entry.unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  // Routing uses the collapsed path while the log keeps the path as sent.
  Call call{req.method, collapseSlashes(req.path), &req, entry.body};
  Reply reply;
  bool scripted = false;
  {
    std::lock_guard lock(mu);
    // Rules are newest first, so the first match is the most recent rule for that endpoint.
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (!ruleMatches(*it, which, call.method, call.path)) continue;
      reply = Reply{it->status, it->body, it->contentType, it->delayMs, it->cutAfter};
      scripted = true;
      // times 0 means unlimited; a rule with times 2 answers twice and is then removed.
      if (it->times > 0 && --it->times == 0) rules.erase(it);
      break;
    }
  }
  if (!scripted) {
    try {
      // An exception from an answerer becomes a 500 text reply instead of reaching httplib.
      reply = which == "agent" ? agentAnswer(call) : serverAnswer(call);
    } catch (const std::exception& e) {
      reply = textReply(500, std::string("stand-in error: ") + e.what());
    }
  }
  entry.status = reply.status;
  // Logged before any scripted delay, so a test sees the request while its reply is still pending.
  record(std::move(entry));

  // Delays sleep in slices so that stop() is not held up by a scripted slow reply.
  for (int waited = 0; waited < reply.delayMs && !stopping; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, reply.delayMs - waited)));
  res.status = reply.status;
  if (reply.cutAfter >= 0) {
    // Content-Length says the whole body; the provider gives up after the cut, on which httplib
    // closes the connection.
    const auto cut = std::min(static_cast<size_t>(reply.cutAfter), reply.body.size());
    // With a 100-byte body and cut_after 30, the first call writes 30 bytes and the next, at
    // offset 30, returns false.
    res.set_content_provider(reply.body.size(), reply.contentType,
                             [body = reply.body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= cut) return false;
                               sink.write(body.data() + offset, cut - offset);
                               return true;
                             });
    return;
  }
  res.set_content(reply.body, reply.contentType.c_str());
}

void StandIn::Impl::record(LoggedRequest entry) {
  if (!opt.requestLogPath.empty()) {
    // replace turns invalid UTF-8 into replacement characters instead of throwing.
    std::string line = entry.toJson().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // The file has its own lock so a slow write does not hold mu against other requests.
    std::lock_guard lock(logFileMu);
    int fd = ::open(opt.requestLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  std::lock_guard lock(mu);
  log.push_back(std::move(entry));
}

void StandIn::Impl::statusLoop() {
  // mu is held while waiting and released by wait_for, so stop() can set stopping and notify at
  // any time.
  std::unique_lock lock(mu);
  while (!stopping) {
    cv.wait_for(lock, opt.statusEvery, [this] { return stopping.load(); });
    if (stopping) break;
    // Released around the write so requests are not held while status is written.
    lock.unlock();
    if (opt.writeFiles) writeStatus(/*loopOnly=*/true);
    lock.lock();
  }
}

// ---------------------------------------------------------------- StandIn

StandIn::StandIn(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

StandIn::~StandIn() { stop(); }

void StandIn::start() {
  Impl& s = *impl_;
  // Starting twice does nothing.
  if (s.running) return;
  if (s.opt.installDir.empty()) throw std::runtime_error("stand-in: no install directory");
  s.stopping = false;
  s.serverSrv = s.makeServer("server");
  if (s.opt.serverPort == 0) {
    s.serverPort = s.serverSrv->bind_to_any_port(s.opt.host);
    if (s.serverPort <= 0) throw std::runtime_error("stand-in server: cannot bind " + s.opt.host);
  } else if (!s.serverSrv->bind_to_port(s.opt.host, s.opt.serverPort)) {
    throw std::runtime_error("stand-in server: cannot bind " + s.opt.host + ":" +
                             std::to_string(s.opt.serverPort));
  } else {
    s.serverPort = s.opt.serverPort;
  }
  try {
    s.startAgentServer(s.opt.agentPort);
  } catch (...) {
    // The bound server socket is released if the agent cannot bind.
    s.serverSrv.reset();
    throw;
  }
  s.serverThread = std::thread([srv = s.serverSrv.get()] { srv->listen_after_bind(); });
  waitUntilListening(*s.serverSrv);
  // The files name the server's port, so they are written once both ports are known.
  if (s.opt.writeFiles) s.writeFiles();
  // Captures the Impl by reference; stop() joins this thread before the Impl can go away.
  s.statusThread = std::thread([&s] { s.statusLoop(); });
  s.running = true;
}

void StandIn::stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  {
    std::lock_guard lock(s.mu);
    // Set under mu so the status loop cannot miss the notify between its check and its wait.
    s.stopping = true;
  }
  s.cv.notify_all();
  if (s.statusThread.joinable()) s.statusThread.join();
  // The agent stops before drive threads are joined; the server listener stops last.
  s.stopAgentServer();
  std::vector<std::thread> drives;
  {
    std::lock_guard lock(s.mu);
    // Drive threads are moved out under mu and joined without it, as they may need mu to finish.
    drives.swap(s.driveThreads);
  }
  for (auto& t : drives) t.join();
  if (s.serverSrv) stopServer(*s.serverSrv, s.serverPort, s.serverThread);
  s.serverSrv.reset();
  s.running = false;
}

int StandIn::agentPort() const { return impl_->agentPort; }
int StandIn::serverPort() const { return impl_->serverPort; }
std::string StandIn::agentBase() const {
  return "http://" + impl_->opt.host + ":" + std::to_string(impl_->agentPort);
}
std::string StandIn::serverURL() const { return impl_->serverURL(); }
const Options& StandIn::options() const { return impl_->opt; }
std::string StandIn::localToken() const { return impl_->token; }
std::string StandIn::adminPasswordHash() const { return impl_->adminHash; }

// Inserted at the front, which serve() searches first.
void StandIn::script(Rule rule) {
  std::lock_guard lock(impl_->mu);
  // The newest rule for an endpoint wins.
  impl_->rules.insert(impl_->rules.begin(), std::move(rule));
}

void StandIn::clearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->rules.clear();
}

void StandIn::setAgentAnswering(bool on) {
  Impl& s = *impl_;
  // Serializes start and stop of the agent listener across callers.
  std::lock_guard control(s.agentControlMu);
  {
    std::lock_guard lock(s.mu);
    // A call that changes nothing returns before touching the listener.
    if (s.agentAnswering == on) return;
    s.agentAnswering = on;
  }
  // Before start() only the flag is recorded; start() always starts the agent listener.
  if (!s.running) return;
  // Restarting on the previous port keeps agentBase() and any files naming it valid.
  if (on)
    s.startAgentServer(s.agentPort);
  else
    s.stopAgentServer();
}

void StandIn::setStatusRefreshing(bool on) {
  std::lock_guard writing(impl_->statusWriteMu);
  std::lock_guard lock(impl_->mu);
  impl_->statusRefreshing = on;
}

void StandIn::setServerFailing(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->serverFailing = on;
}

void StandIn::setStatusPatch(Json patch) {
  {
    std::lock_guard lock(impl_->mu);
    // Anything but an object clears the patch.
    impl_->statusPatch = patch.is_object() ? std::move(patch) : Json::object();
  }
  if (impl_->running && impl_->opt.writeFiles) impl_->writeStatus();
}

void StandIn::setServerState(const std::string& name, Json value) {
  std::lock_guard lock(impl_->mu);
  impl_->serverState[name] = std::move(value);
}

std::string StandIn::loadScriptJson(const Json& doc) {
  // Everything is checked before anything is applied, so an invalid script changes nothing and
  // returns a message.
  if (!doc.is_object()) return "script: not a JSON object";
  std::vector<Rule> rules;
  if (auto it = doc.find("rules"); it != doc.end()) {
    if (!it->is_array()) return "script: rules is not a list";
    for (const auto& r : *it) {
      if (!r.is_object()) return "script: a rule is not an object";
      Rule rule;
      // Defaults: agent server, any method, status 200, JSON content type, unlimited times, no
      // cut.
      rule.server = r.value("server", "agent");
      rule.method = r.value("method", "*");
      rule.path = r.value("path", "");
      rule.status = r.value("status", 200);
      // A non-string body is sent as its JSON text.
      if (auto b = r.find("body"); b != r.end())
        rule.body = b->is_string() ? b->get<std::string>() : b->dump();
      rule.delayMs = r.value("delay_ms", 0);
      rule.contentType = r.value("content_type", "application/json");
      rule.times = r.value("times", 0);
      rule.cutAfter = r.value("cut_after", -1);
      if (rule.path.empty()) return "script: a rule has no path";
      if (rule.server != "agent" && rule.server != "server") return "script: server must be agent or server";
      rules.push_back(std::move(rule));
    }
  }
  for (const char* flag : {"agent_answering", "status_refreshing", "server_failing"})
    if (auto it = doc.find(flag); it != doc.end() && !it->is_boolean())
      return std::string("script: ") + flag + " is not true or false";
  for (const char* object : {"status_patch", "server_state"})
    if (auto it = doc.find(object); it != doc.end() && !it->is_object())
      return std::string("script: ") + object + " is not an object";

  // The script file is the whole of what is scripted: a setting it no longer names goes back to
  // what it was before a script set it.
  Impl& s = *impl_;
  std::optional<bool> answering;
  {
    // Same lock order as setStatusRefreshing: statusWriteMu before mu.
    std::lock_guard writing(s.statusWriteMu);
    std::lock_guard lock(s.mu);
    // Rules are replaced as a whole, not merged with earlier ones.
    s.rules = std::move(rules);
    // The first script to set a key saves the value it replaces; when a later script omits the
    // key, that value comes back and the saved copy is dropped. Example: server_failing false, a
    // script sets true, the next omits it, and it returns to false.
    auto apply = [&](const std::string& key, const Json* wanted, Json current, auto&& set) {
      auto saved = s.beforeScript.find(key);
      if (wanted) {
        if (saved == s.beforeScript.end()) s.beforeScript.emplace(key, std::move(current));
        set(*wanted);
      } else if (saved != s.beforeScript.end()) {
        set(saved->second);
        s.beforeScript.erase(saved);
      }
    };
    auto named = [&](const char* key) {
      auto it = doc.find(key);
      return it == doc.end() ? nullptr : &*it;
    };
    apply("status_refreshing", named("status_refreshing"), s.statusRefreshing,
          [&](const Json& v) { s.statusRefreshing = v.get<bool>(); });
    apply("server_failing", named("server_failing"), s.serverFailing,
          [&](const Json& v) { s.serverFailing = v.get<bool>(); });
    apply("status_patch", named("status_patch"), s.statusPatch, [&](const Json& v) { s.statusPatch = v; });
    // Only noted here: setAgentAnswering takes mu itself, so it runs after the locks are released.
    apply("agent_answering", named("agent_answering"), s.agentAnswering,
          [&](const Json& v) { answering = v.get<bool>(); });

    const Json* state = named("server_state");
    std::set<std::string> names;
    for (const auto& [key, before] : s.beforeScript)
      if (key.rfind("server_state/", 0) == 0) names.insert(key.substr(13));
    if (state)
      for (auto it = state->begin(); it != state->end(); ++it) names.insert(it.key());
    for (const auto& name : names) {
      const Json* wanted = state && state->contains(name) ? &(*state)[name] : nullptr;
      auto found = s.serverState.find(name);
      apply("server_state/" + name, wanted, found == s.serverState.end() ? Json() : found->second,
            [&](const Json& v) {
              // A name that did not exist before any script is removed again rather than left as
              // null.
              if (v.is_null() && !wanted)
                s.serverState.erase(name);
              else
                s.serverState[name] = v;
            });
    }
  }
  if (answering) {
    try {
      setAgentAnswering(*answering);
    } catch (const std::exception& e) {
      // A failed bind is returned as the script's message after the other settings have been
      // applied.
      return e.what();
    }
  }
  if (impl_->running && impl_->opt.writeFiles) impl_->writeStatus();
  return {};
}

std::vector<LoggedRequest> StandIn::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> StandIn::requests(const std::string& server, const std::string& path) const {
  std::vector<LoggedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->log)
    if (r.server == server && collapseSlashes(r.path) == path) out.push_back(r);
  return out;
}

void StandIn::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

void StandIn::writeAllFiles() { impl_->writeFiles(); }
void StandIn::writeStatusNow() { impl_->writeStatus(); }

void StandIn::writeInstallFile(const std::string& name, const std::string& content) {
  std::lock_guard lock(impl_->fileMu);
  std::string path = impl_->opt.installDir + "/" + name;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    std::string dir = path.substr(0, slash);
    // Creates each parent directory in turn, ignoring failures for ones that exist:
    // "/x/a/b/c.json" makes "/x", "/x/a" and "/x/a/b".
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  if (!writeFileAtomic(path, content, 0644)) throw std::runtime_error("stand-in: cannot write " + path);
}

}  // namespace standin
