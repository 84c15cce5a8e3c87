// The single-instance lock: a file in the per-user temporary directory naming the owner's pid.
// Runs once, on the UI thread, during set-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// TMPDIR when set and not empty, otherwise /tmp.
std::filesystem::path user_temp_dir();

// Held: a guard. Another live copy holds it: none. Anything else: the error text.
Result<std::optional<AppLock>> acquire_app_lock(const std::filesystem::path& directory);
inline Result<std::optional<AppLock>> acquire_app_lock() { return acquire_app_lock(user_temp_dir()); }

// The pid a lock file's text names, if it is one: trimmed, digits with an optional leading "+",
// at most 4294967295. Exposed for tests.
std::optional<std::uint32_t> parse_lock_pid(const std::string& text);

}  // namespace cuevane::host
