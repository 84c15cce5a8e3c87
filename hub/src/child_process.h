// Starting and talking to one child process (the Bluetooth helper) through its standard
// streams. The Linux backend lives in linux/; tests use a recording fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/system_text.h"

namespace cuevane::hub {

// How the child ended; exit_status_text() words it.
using ChildExit = ExitStatus;

// Callbacks run on the event-loop thread. All remaining output lines are delivered before
// `exited`; after `exited` nothing more is called.
struct ChildCallbacks {
  std::function<void(std::string_view)> stdout_line;
  std::function<void(std::string_view)> stderr_line;
  std::function<void(ChildExit)> exited;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Writes `line` plus "\n" without blocking the loop; false when it could not be written.
  virtual bool write_line(std::string_view line) = 0;
  // Sends a POSIX signal number (SIGTERM, SIGKILL).
  virtual void send_signal(int signal_number) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `path` with no arguments. The child must never outlive this process.
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const std::string& path, ChildCallbacks callbacks) = 0;
};

}  // namespace cuevane::hub
