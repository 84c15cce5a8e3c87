// The routine log: $XDG_STATE_HOME/cuevane/hub.log (or ~/.local/state/cuevane/hub.log), one
// time-stamped line per event. Once it passes 1 MiB, also while running, it becomes hub.log.1
// (replacing the older one) and a new hub.log begins, so the two never hold more than about
// 2 MiB. A log that cannot be opened is simply not written; it is never worth failing for.
#pragma once

#include <cstddef>
#include <string>

#include "hub/src/routine_log.h"

namespace cuevane::hub {

class FileLog final : public RoutineLog {
 public:
  static constexpr std::size_t kRotateAt = 1024 * 1024;

  FileLog();
  // `directory` is created when missing; for tests, a small `rotate_at`.
  FileLog(const std::string& directory, std::size_t rotate_at);
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  void write(std::string_view line) override;
  const std::string& path() const { return path_; }

 private:
  void open_file();
  void rotate();

  std::string path_;
  std::size_t rotate_at_ = kRotateAt;
  std::size_t size_ = 0;
  int fd_ = -1;
};

}  // namespace cuevane::hub
