// The single-instance lock: a file in the per-user temporary directory naming the owner's pid.
// Runs once, on the UI thread, during set-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "common/result.h"

namespace cuevane::host {

inline constexpr const char* kLockFileName = "cuevane-desktop.lock";

// Guard of a held lock; dropping it deletes the file (a failure to delete is ignored).
class AppLock {
 public:
  explicit AppLock(std::filesystem::path path) : path_(std::move(path)) {}
  ~AppLock();
  AppLock(AppLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  AppLock& operator=(AppLock&&) = delete;
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What decides the folder the lock lives in.
struct LockFolderSources {
  std::optional<std::string> tmpdir;       // TMPDIR
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
  std::filesystem::path shared_temp = "/tmp";
  uid_t uid = 0;
};
LockFolderSources lock_folder_sources_from_environment();

// The per-user folder for the lock: TMPDIR when set and not empty; else the user's runtime folder
// ($XDG_RUNTIME_DIR, when it names an existing folder by an absolute path); else
// <shared_temp>/cuevane-<uid>, created if needed, which must be a real folder of this user that
// nobody else can write (one that is ours but open to others is closed). Never the shared folder
// itself, where another user's lock file would stand in the way.
Result<std::filesystem::path> lock_folder(const LockFolderSources& sources);

// Held: a guard. Another live copy holds it: none. Anything else: the error text.
Result<std::optional<AppLock>> acquire_app_lock(const std::filesystem::path& directory);
Result<std::optional<AppLock>> acquire_app_lock();

// The pid a lock file's text names, if it is one: trimmed, digits with an optional leading "+",
// at most 4294967295. Exposed for tests.
std::optional<std::uint32_t> parse_lock_pid(const std::string& text);

}  // namespace cuevane::host
