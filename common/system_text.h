// The texts we put into messages about the operating system: an errno value and how a child
// process ended.
#pragma once

#include <string>

namespace cuevane {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// How a child process ended, as waitpid(2) reports it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when `signaled`
  bool core_dumped = false;

  static ExitStatus from_wait_status(int wait_status);
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(const ExitStatus& status);

}  // namespace cuevane
