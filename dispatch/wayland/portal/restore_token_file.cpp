/*
 * Works out from the environment where a one-line token file lies, and reads, replaces or deletes
 * that file. Reading and writing apply the same check, is_restore_token(), so text that write()
 * refuses is not handed out by read() either. Nothing is cached: each call goes back to the path.
 * A failed system call in write() comes back as an Err with the system's text, while read() turns
 * its failures into nullopt.
 */
#include "dispatch/wayland/portal/restore_token_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/owned_fd.h"
#include "common/system_text.h"

namespace cuevane::dispatch::wayland::portal {
namespace {

constexpr const char* kFolder = "cuevane";
constexpr const char* kFileName = "remote-desktop-token";
// Portals hand out UUIDs; anything much longer is not one of theirs.
constexpr std::size_t kMaxTokenLength = 512;

Err failure(int error_number) {
  return Err{"Could not keep the desktop's remote control permission: " + system_error_text(error_number)};
}

// Creates the missing folders of `folder` for this user alone, as the base directory rules ask.
int make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  // Goes from the root down: /a/b is tried as /, /a, then /a/b. Folders already there answer
  // EEXIST and keep their mode.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, and the caller reads errno after false, so it would
    // report a stale error.
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> restore_token_path(const char* xdg_state_home, const char* home) {
  std::filesystem::path base;
  // An empty variable fails here too, as its first character is the terminator; HOME is tried
  // next.
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
    base = xdg_state_home;
  } else if (home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / kFolder / kFileName;
}

std::optional<std::filesystem::path> default_restore_token_path() {
  return restore_token_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

bool is_restore_token(std::string_view text) {
  if (text.empty() || text.size() > kMaxTokenLength) return false;
  for (const char c : text) {
    // Printable ASCII without the space. Bytes above 127 fail whether char is signed (below '!')
    // or unsigned (above '~').
    if (c < '!' || c > '~') return false;
  }
  return true;
}

std::optional<std::string> RestoreTokenFile::read() const {
  OwnedFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  // Only a file of this user's own counts: another's could hand us a consent that is not ours.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  // Room for 512 characters, the newline and one byte more. An overlong file thus still shows: 514
  // bytes read, less a final newline, leave 513, which is_restore_token() refuses.
  std::string text(kMaxTokenLength + 2, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  text.resize(length);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!is_restore_token(text)) return std::nullopt;
  return text;
}

Status RestoreTokenFile::write(std::string_view token) const {
  if (!is_restore_token(token)) return Err{"The desktop's remote control permission could not be kept."};
  const std::filesystem::path folder = path_.parent_path();
  if (int error = make_private_folders(folder)) return failure(error);
  // Written beside the file and renamed over it, so a crash never leaves half a token.
  std::string temporary = (folder / ("." + path_.filename().string() + ".XXXXXX")).string();
  // Replaces the X's in place, so `temporary` holds the real name for the unlink and rename below.
  OwnedFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return failure(errno);
  const std::string line = std::string(token) + "\n";
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!write_all(fd.get(), line) || ::fsync(fd.get()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure(error);
  }
  fd.reset();
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure(error);
  }
  return Ok{};
}

void RestoreTokenFile::remove() const { ::unlink(path_.c_str()); }

}  // namespace cuevane::dispatch::wayland::portal
