// Runs a real executable with three pipes, for process, integration and benchmark runs.
// Every wait has a bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace cuevane::ble::testing {

class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to the current environment.
  ChildProcess(const std::string& path, const std::vector<std::string>& env = {},
               const std::vector<std::string>& args = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void writeLine(const std::string& line);
  void writeRaw(const std::string& bytes);
  void closeStdin();
  // The next stdout line (without "\n"), or none after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next stdout line whose text contains `needle`; skipped lines are kept in `skipped`.
  std::optional<std::string> readLineContaining(const std::string& needle,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything written to stderr so far, as lines.
  std::vector<std::string> stderrLines(std::chrono::milliseconds settle = std::chrono::milliseconds(0));
  // Exit status, or none if it still runs after `timeout`. -1 when killed by a signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool running();
  void signal(int signo);

  std::vector<std::string> skipped;

 private:
  bool fill(int fd, std::string& buffer, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_, errBuffer_;
  std::optional<int> status_;
};

}  // namespace cuevane::ble::testing
