#include "hub/src/linux/file_log.h"

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_line.h"
#include "hub/src/linux/state_folder.h"

namespace cuevane::hub {
namespace {

constexpr std::size_t kMaxLine = 2000;

}  // namespace

FileLog::FileLog() {
  const std::string folder = cuevane_state_folder();
  if (folder.empty()) return;
  path_ = folder + "/hub.log";
  open_file();
}

FileLog::FileLog(const std::string& directory, std::size_t rotate_at) : rotate_at_(rotate_at) {
  make_directories(directory);
  path_ = directory + "/hub.log";
  open_file();
}

void FileLog::open_file() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0 && static_cast<std::size_t>(info.st_size) >= rotate_at_) {
    ::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  size_ = fd_ >= 0 && ::fstat(fd_, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

void FileLog::rotate() {
  ::close(fd_);
  fd_ = -1;
  open_file();  // finds the full file and moves it aside
}

FileLog::~FileLog() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLog::write(std::string_view line) {
  if (fd_ < 0) return;
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text = std::string(stamp) + "." + std::to_string(now.tv_nsec / 1000000 + 1000).substr(1) + "Z ";
  std::string_view body = line.substr(0, kMaxLine);
  for (char c : body) text.push_back(c == '\n' || c == '\r' ? ' ' : c);
  if (line.size() > kMaxLine) text += "...";
  text.push_back('\n');
  write_all(fd_, text);
  size_ += text.size();
  if (size_ >= rotate_at_) rotate();
}

}  // namespace cuevane::hub
