// The routine log: $XDG_STATE_HOME/cuevane/hub.log (or ~/.local/state/cuevane/hub.log), one
// time-stamped line per event, rotated once it passes 1 MiB. A log that cannot be opened is
// simply not written; it is never worth failing for.
#pragma once

#include <string>

#include "hub/src/routine_log.h"

namespace cuevane::hub {

class FileLog final : public RoutineLog {
 public:
  FileLog();
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  void write(std::string_view line) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace cuevane::hub
