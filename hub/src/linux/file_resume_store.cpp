#include "hub/src/linux/file_resume_store.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_line.h"
#include "common/owned_fd.h"
#include "hub/src/linux/state_folder.h"

namespace cuevane::hub {
namespace {

constexpr std::size_t kMaxFile = 64 * 1024;

}  // namespace

FileResumeStore::FileResumeStore(std::string folder) {
  if (folder.empty()) folder = cuevane_state_folder();
  if (folder.empty()) return;
  make_directories(folder);
  path_ = folder + "/resume.json";
}

std::optional<ResumePoint> FileResumeStore::load() {
  if (path_.empty()) return std::nullopt;
  OwnedFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFile) return std::nullopt;
  }
  auto point = parse_resume_point(text);
  if (!point) return std::nullopt;
  return *point;
}

void FileResumeStore::save(const ResumePoint& point) {
  if (path_.empty()) return;
  std::string text = resume_point_text(point);
  if (text == last_saved_) return;  // every status change asks; the disk is touched on real changes only
  const std::string temporary = path_ + ".new";
  ::unlink(temporary.c_str());
  // Created for the user alone before a byte of the token is in it.
  OwnedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  fd.reset();
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  last_saved_ = std::move(text);
}

void FileResumeStore::clear() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  last_saved_.clear();
}

}  // namespace cuevane::hub
