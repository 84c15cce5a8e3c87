// Runs a real program with pipes on its three standard streams, for process tests and benchmarks.
// Both output streams are read whenever either is waited on, so a chatty child never blocks on a
// full pipe. Every wait has a bound. Not thread-safe: one test thread drives one child.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/owned_fd.h"

namespace cuevane::testing {

class ChildProcess {
 public:
  // Starts `path` with `args` and the current environment changed by `env`: each entry sets a
  // variable, an empty value removes it.
  explicit ChildProcess(const std::string& path, const std::vector<std::string>& args = {},
                        const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False when not everything could be written (the child closed its input, or is gone).
  bool write_raw(std::string_view bytes);
  bool write_line(std::string_view line) { return write_raw(std::string(line) + "\n"); }
  void close_stdin();

  // The next stdout line (without "\n"), or none after `timeout` or once the child has ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next stdout line that contains `needle`; the lines passed over are kept in `skipped`.
  std::optional<std::string> read_line_containing(std::string_view needle,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every stderr line seen so far, after giving the child up to `settle` to write more.
  const std::vector<std::string>& stderr_lines(std::chrono::milliseconds settle = std::chrono::milliseconds(0));

  // The raw wait status (0 for a clean exit), or none if the child still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }
  void signal(int signal_number);

  std::vector<std::string> skipped;

 private:
  // Waits up to `timeout` for output and reads what is there; false once neither stream can give more.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  OwnedFd in_, out_, err_;
  std::string out_buffer_, err_buffer_;
  std::vector<std::string> out_lines_, err_lines_;
  std::optional<int> status_;
};

// Whether a process id is gone (ended, or ended and waiting to be reaped).
bool process_gone(pid_t pid);

}  // namespace cuevane::testing
