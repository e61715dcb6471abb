#include "localctl/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <vector>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/textfmt.h"
#include "localctl/logs.h"
#include "localctl/status.h"

namespace localctl {

namespace {

constexpr const char* kStateFiles[] = {
    "status.json",
    "netbird_status.json",
    "backup_progress.json",
    "clouddrive_status.json",
    "cloud_drive_smoke_report.json",
    "roaming_status.json",
};

// Reads one file into the archive while the archive is written, a chunk at a time, so that no
// file is ever held in memory whole. The entry holds what the file held when it was added: what a
// growing log appends meanwhile is left out, and a file cut short (a log rotated meanwhile) ends
// early instead of failing the whole archive; one gone by then becomes an empty entry.
class FileSource {
 public:
  FileSource(std::string path, zip_uint64_t size) : path_(std::move(path)), size_(size) {
    zip_error_init(&error_);
  }
  ~FileSource() {
    closeFile();
    zip_error_fini(&error_);
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->closeFile();
        self->fd_ = ::open(self->path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        self->done_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return self->read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        self->closeFile();
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  zip_int64_t read(char* data, zip_uint64_t len) {
    if (fd_ < 0 || done_ >= size_) return 0;
    const size_t want = static_cast<size_t>(std::min<zip_uint64_t>(len, size_ - done_));
    ssize_t got;
    do {
      got = ::read(fd_, data, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      zip_error_set(&error_, ZIP_ER_READ, errno);
      return -1;
    }
    done_ += static_cast<zip_uint64_t>(got);
    return got;
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  zip_uint64_t size_;
  zip_uint64_t done_ = 0;
  int fd_ = -1;
  zip_error_t error_;
};

// Entries are written when the archive is finished. Files are read then, one chunk at a time;
// only the small texts made here (the redacted policy, the manifest) are kept until then.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(zip_t* za) : za_(za) {}

  void add(const std::string& name, std::string data) {
    const std::string& kept = data_.emplace_back(std::move(data));
    addSource(name, zip_source_buffer(za_, kept.data(), kept.size(), 0));
  }

  // A file that cannot be opened, or is not a regular file (a pipe would never end), is left out.
  void addFile(const std::string& name, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return;
    auto* file = new FileSource(path, static_cast<zip_uint64_t>(st.st_size));
    zip_source_t* src = zip_source_function(za_, &FileSource::callback, file);
    if (!src) {
      delete file;
      return;
    }
    addSource(name, src);
  }

 private:
  void addSource(const std::string& name, zip_source_t* src) {
    if (!src) return;
    zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return;
    }
    zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }

  zip_t* za_;
  std::deque<std::string> data_;
};

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                       << 8);
}

bool readAt(int fd, std::string& buf, size_t n, off_t at) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, at + static_cast<off_t>(got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Entries carry no modification time: the DOS date and time fields are zero. libzip always
// stores a real date (a zero one becomes 1980-11-30), so the fields are cleared in the finished
// file, in the central directory and in every local header it points to. Only the directory
// is read; the entries' data is not touched.
void clearEntryTimes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::string tail, dir, sig;
  if (::fstat(fd, &st) == 0 && st.st_size >= 22) {
    // No archive comment is written, so the end record is the last 22 bytes.
    const off_t eocdAt = st.st_size - 22;
    if (readAt(fd, tail, 22, eocdAt) && tail.compare(0, 4, "PK\x05\x06") == 0) {
      const uint16_t count = le16(tail, 10);
      const uint32_t dirSize = le32(tail, 12);
      const uint32_t dirAt = le32(tail, 16);
      static const char zeros[4] = {0, 0, 0, 0};
      if (static_cast<off_t>(dirAt) + dirSize <= eocdAt && readAt(fd, dir, dirSize, dirAt)) {
        size_t at = 0;
        for (uint16_t i = 0; i < count && at + 46 <= dir.size() && dir.compare(at, 4, "PK\x01\x02") == 0;
             ++i) {
          const uint32_t local = le32(dir, at + 42);
          (void)::pwrite(fd, zeros, 4, static_cast<off_t>(dirAt + at + 12));
          if (readAt(fd, sig, 4, local) && sig == std::string("PK\x03\x04", 4)) {
            (void)::pwrite(fd, zeros, 4, static_cast<off_t>(local) + 10);
          }
          at += 46 + le16(dir, at + 28) + le16(dir, at + 30) + le16(dir, at + 32);
        }
      }
    }
  }
  ::close(fd);
}

std::string hostFromStatus(const std::string& installDir) {
  StatusFileResult st = ReadStatusFile(vt::joinPath(installDir, "status.json"));
  return st.ok() ? st.status.hostname : std::string();
}

std::string serverFromConfig(const std::string& installDir) {
  auto content = vt::readFileBounded(vt::joinPath(installDir, "config.json"), vt::kAgentFileMaxBytes);
  if (!content) return {};
  auto v = vt::json::parse(*content);
  if (!v || !v->is_object()) return {};
  auto it = v->find("server_url");
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The tray policy with the admin password hash replaced; nullopt when it is not a JSON object.
std::optional<std::string> redactedTrayConfig(const std::string& path) {
  auto content = vt::readFileBounded(path, vt::kAgentFileMaxBytes);
  if (!content) return std::nullopt;
  auto v = vt::json::parse(*content);
  if (!v || !v->is_object()) return std::nullopt;
  if (v->contains("admin_password_hash")) (*v)["admin_password_hash"] = "[redacted]";
  try {
    // nlohmann's object keeps its keys sorted, which is the order wanted here.
    return v->dump(2, ' ', false, vt::json::Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Sub-folders are not entered; a link to a folder counts as one.
    if (vt::isDirectory(vt::joinPath(dir, name))) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string sanitizeFileName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
        out += '-';
        break;
      case ' ':
        out += '_';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string defaultBundleOutDir(const Host& host) {
  std::string home = host.Env("HOME");
  if (home.empty()) {
    std::string tmp = host.Env("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
  }
  std::string desktop = vt::joinPath(home, "Desktop");
  return vt::isDirectory(desktop) ? desktop : home;
}

BundleResult CreateSupportBundle(const SupportBundleOptions& options, const Host& host) {
  BundleResult out;
  const std::string installDir = options.InstallDir.empty() ? DefaultInstallDir(host) : options.InstallDir;
  std::string hostname = vt::trimSpace(options.Hostname);
  if (hostname.empty()) hostname = hostFromStatus(installDir);
  if (hostname.empty()) hostname = "host";
  const int64_t created = std::time(nullptr);
  std::string outDir = options.OutputDir;
  unsigned mode = 0666;
  if (outDir.empty()) {
    outDir = defaultBundleOutDir(host);
    if (host.Env("HOME").empty()) {
      // The shared temporary folder, where anybody could have put a link or a file of their own
      // under the name to come: the archive goes into a folder of its own, for this user alone.
      std::string folder = vt::joinPath(outDir, "vt-support-XXXXXX");
      if (!::mkdtemp(folder.data())) {
        out.error = vt::errnoText("mkdtemp", folder, errno);
        return out;
      }
      outDir = folder;
      mode = 0600;
    }
  }
  const std::string path = vt::joinPath(outDir, "vt-support-" + sanitizeFileName(hostname) + "-" +
                                                    vt::localTimeText(created, "%Y%m%d-%H%M%S") + ".zip");

  // Created here first so that an unusable folder is reported before any work is done; a link or a
  // second name at the path is refused rather than written through. The archive then takes its place
  // (libzip writes a new file beside it, with this file's mode, and renames it over).
  std::string openErr;
  int fd = vt::openRegularForWrite(path, O_RDWR | O_CREAT, mode, &openErr);
  if (fd < 0) {
    out.error = openErr;
    return out;
  }
  ::close(fd);

  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    out.error = "zip " + path + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return out;
  }
  {
    ArchiveWriter w(za);
    for (const char* name : kStateFiles) w.addFile(name, vt::joinPath(installDir, name));
    if (auto cfg = redactedTrayConfig(vt::joinPath(installDir, "tray_config.json")))
      w.add("tray_config.json", *cfg);
    const std::string logsDir = vt::joinPath(installDir, "logs");
    for (const auto& name : logFiles(logsDir)) w.addFile("logs/" + name, vt::joinPath(logsDir, name));
    const std::string trayLog =
        options.TrayLogPath.empty() ? TrayLogPath(installDir, host.Env("HOME")) : options.TrayLogPath;
    w.addFile("tray.log", trayLog);
    w.addFile("tray.log.1", trayLog + ".1");

    std::string server = options.ServerURL.empty() ? serverFromConfig(installDir) : options.ServerURL;
    std::string version = options.AppVersion.empty() ? "unknown" : options.AppVersion;
    w.add("manifest.txt", "Vantor support bundle\nhost: " + hostname + "\napp: Vantor Agent Manager v" +
                              version + "\nserver: " + server + "\ngenerated: " +
                              vt::rfc3339Local(std::time(nullptr)) + "\nos: darwin/amd64\n");

    if (zip_close(za) != 0) {
      out.error = "zip " + path + ": " + zip_strerror(za);
      zip_discard(za);
      return out;
    }
  }
  clearEntryTimes(path);
  out.path = path;
  out.message = "Saved to " + path;
  return out;
}

}  // namespace localctl
