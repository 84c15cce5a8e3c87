// Runs the real cuevane-hub with pipes on all three streams, for process tests and the benchmark.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cuevane::hub::testing {

class HubProcess {
 public:
  // Starts `binary` with the current environment plus `env` (an empty value removes a variable).
  HubProcess(const std::string& binary, const std::map<std::string, std::string>& env);
  ~HubProcess();  // kills the hub if it still runs
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  int pid() const { return pid_; }
  bool send(const std::string& line);  // adds the line feed
  void close_stdin();
  // The next stdout line, or none after `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Skips lines until one whose "type" (and "status", when given) matches; none after `timeout`.
  std::optional<nlohmann::ordered_json> wait_for(const std::string& type, std::chrono::milliseconds timeout,
                                         const std::optional<std::string>& status = std::nullopt);
  // Every stderr line seen so far, after giving the hub up to `settle` to write more.
  const std::vector<std::string>& stderr_lines(std::chrono::milliseconds settle = std::chrono::milliseconds(0));
  // The raw wait status, or none if the hub has not ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void pump(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::vector<std::string> out_lines_;
  std::vector<std::string> err_lines_;
  std::optional<int> status_;
};

// Whether a process id is gone (ended, or ended and waiting to be reaped).
bool process_gone(int pid);

}  // namespace cuevane::hub::testing
