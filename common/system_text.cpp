#include "common/system_text.h"

#include <cstring>

#include <sys/wait.h>

namespace cuevane {

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) return {true, WTERMSIG(wait_status), WCOREDUMP(wait_status) != 0};
  if (WIFEXITED(wait_status)) return {false, WEXITSTATUS(wait_status), false};
  // Stopped or continued: not an end; reported by its raw value so a caller's mistake shows.
  return {false, wait_status, false};
}

std::string exit_status_text(const ExitStatus& status) {
  if (!status.signaled) return "exit status: " + std::to_string(status.code);
  std::string text = "signal: " + std::to_string(status.code);
  if (const char* name = ::sigabbrev_np(status.code)) text += std::string(" (SIG") + name + ")";
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

}  // namespace cuevane
