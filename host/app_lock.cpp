#include "host/app_lock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_line.h"
#include "common/system_text.h"
#include "common/utf8.h"

namespace cuevane::host {
namespace {

namespace fs = std::filesystem;

// A stale file that cannot be removed (another user's, in a shared directory) would otherwise
// make start-up spin for ever.
constexpr int kMaxAttempts = 5;

const std::string kAcquireFailed = "Failed to acquire Cuevane app lock: ";
const std::string kWriteFailed = "Failed to write Cuevane app lock: ";

enum class Holder { Live, Stale };

// Whether the lock file at `path` names a live process other than this one.
Holder inspect(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Holder::Stale;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return Holder::Stale;
  auto pid = parse_lock_pid(text);
  // 0 and ids above INT_MAX would make kill address a process group or every process; our own id
  // can only be a leftover from an earlier boot.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX) ||
      *pid == static_cast<std::uint32_t>(::getpid())) {
    return Holder::Stale;
  }
  // EPERM: the process exists but belongs to another user, so it is live all the same.
  if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) return Holder::Live;
  return Holder::Stale;
}

enum class Created { Yes, Exists };

// Writes our id to a private file, then hard-links it to the lock's name: the link fails when a
// lock exists, and a lock that exists always holds its full content.
Result<Created> create_lock(const fs::path& path) {
  fs::path temp = path;
  temp.replace_filename("." + path.filename().string() + "." + std::to_string(::getpid()) + ".new");
  ::unlink(temp.c_str());  // a leftover of an earlier run with our pid
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err{kAcquireFailed + system_error_text(errno)};
  std::string content = std::to_string(::getpid()) + "\n";
  bool written = write_all(fd, content);
  int write_errno = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) {
    ::unlink(temp.c_str());
    return Err{kWriteFailed + system_error_text(write_errno)};
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return Created::Yes;
  if (link_errno == EEXIST) return Created::Exists;
  return Err{kAcquireFailed + system_error_text(link_errno)};
}

// Moves the stale file aside before deleting it, so that a lock another copy has just put in its
// place is never deleted: if what we moved turns out live, it is put back.
// Returns false when the file could not be moved (error in `error_number`).
bool remove_stale(const fs::path& path, bool& taken_was_live, int& error_number) {
  fs::path aside = path;
  aside.replace_filename("." + path.filename().string() + "." + std::to_string(::getpid()) + ".stale");
  taken_was_live = false;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    error_number = errno;
    return errno == ENOENT;  // already gone: just try again
  }
  if (inspect(aside) == Holder::Live) {
    taken_was_live = true;
    // Put back; when another start took the place meanwhile, the place is that start's.
    [[maybe_unused]] const int put_back = ::link(aside.c_str(), path.c_str());
  }
  ::unlink(aside.c_str());
  return true;
}

}  // namespace

AppLock::~AppLock() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

LockFolderSources lock_folder_sources_from_environment() {
  LockFolderSources sources;
  if (const char* tmpdir = std::getenv("TMPDIR")) sources.tmpdir = tmpdir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) sources.runtime_dir = runtime;
  sources.uid = ::getuid();
  return sources;
}

Result<fs::path> lock_folder(const LockFolderSources& sources) {
  if (sources.tmpdir && !sources.tmpdir->empty()) return fs::path(*sources.tmpdir);
  if (sources.runtime_dir && !sources.runtime_dir->empty() && sources.runtime_dir->front() == '/') {
    struct stat info {};
    if (::stat(sources.runtime_dir->c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return fs::path(*sources.runtime_dir);
  }
  fs::path folder = sources.shared_temp / ("cuevane-" + std::to_string(sources.uid));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err{kAcquireFailed + system_error_text(errno)};
  // In a shared folder anyone may have made that name first: trust only a real folder of ours.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return Err{kAcquireFailed + system_error_text(errno)};
  if (!S_ISDIR(info.st_mode)) return Err{kAcquireFailed + folder.string() + " is not a folder."};
  if (info.st_uid != sources.uid) return Err{kAcquireFailed + folder.string() + " belongs to another user."};
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return Err{kAcquireFailed + system_error_text(errno)};
  }
  return folder;
}

Result<std::optional<AppLock>> acquire_app_lock() {
  auto folder = lock_folder(lock_folder_sources_from_environment());
  if (!folder) return Err{folder.error()};
  return acquire_app_lock(*folder);
}

std::optional<std::uint32_t> parse_lock_pid(const std::string& text) {
  const char* spaces = " \t\n\v\f\r";
  auto first = text.find_first_not_of(spaces);
  if (first == std::string::npos) return std::nullopt;
  auto last = text.find_last_not_of(spaces);
  std::string_view digits(text.data() + first, last - first + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::optional<AppLock>> acquire_app_lock(const fs::path& directory) {
  const fs::path path = directory / kLockFileName;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto created = create_lock(path);
    if (!created) return Err{created.error()};
    if (*created == Created::Yes) return std::optional<AppLock>(AppLock(path));
    if (inspect(path) == Holder::Live) return std::optional<AppLock>();
    bool taken_was_live = false;
    if (!remove_stale(path, taken_was_live, last_error)) continue;
    if (taken_was_live) return std::optional<AppLock>();
  }
  return Err{kAcquireFailed + system_error_text(last_error)};
}

}  // namespace cuevane::host
