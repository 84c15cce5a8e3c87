// SidecarState: the one desktop service the host runs as its child, its three pipes and three
// threads (output relay, error relay, exit watcher), the orderly stop, and bringing a service that
// ended on its own back (with a growing pause, started with --resume so that it takes up the
// connection of the one before it).
//
// Threads: start, send_input and shutdown are called on the UI thread; the relay and watcher
// threads of each service report through the output sink, and the watcher of a service that ended
// on its own waits there for the restart. The record lock is held for a whole start and a whole
// write, briefly by the watcher, and by shutdown only while taking the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "host/sidecar/restart_backoff.h"

namespace cuevane::host {

// Receives each `sidecar-output` payload line, from the service's threads. Must be thread-safe
// and stay callable after the SidecarState is gone (the threads may outlive it by a little).
using SidecarOutputSink = std::function<void(const std::string& line)>;

// How long each step of a stop may take, and how long an input write may wait for a full pipe.
struct SidecarTimings {
  std::chrono::milliseconds grace_after_line{50};
  std::chrono::milliseconds term_deadline{1500};
  std::chrono::milliseconds poll_step{50};
  std::chrono::milliseconds grace_after_kill{250};
  std::chrono::milliseconds input_write_bound{2000};
};

struct SidecarOptions {
  // Where the service executable is; defaults to the real lookup beside this executable.
  std::function<Result<std::filesystem::path>()> locate;
  // Sends a signal ("TERM", "KILL") to the service; defaults to signal_process.
  std::function<void(std::uint32_t pid, const std::string& signal)> signal_process;
  SidecarTimings timings;
  RestartPolicy restart;
};

// The argument of a service started after the one before it ended on its own.
inline constexpr const char* kResumeArgument = "--resume";
// The line (an `error` message) that tells the page a restart is on its way.
std::string restart_notice(std::chrono::milliseconds delay);

class SidecarState {
 public:
  explicit SidecarState(SidecarOutputSink sink, SidecarOptions options = {});
  ~SidecarState();  // stops a running service
  SidecarState(const SidecarState&) = delete;
  SidecarState& operator=(const SidecarState&) = delete;

  // Starts the service unless one is recorded (at once, also while a restart is pending). From
  // then on a service that ends on its own is started again, until shutdown.
  Status start();
  // Writes `input` and a line feed to the service's standard input. A service that stops reading
  // fails the write after a bounded wait instead of freezing the caller.
  Status send_input(const std::string& input);
  // The shutdown line, 50 ms, TERM, up to 1.5 s, KILL, 250 ms. Never fails; returns at once with
  // no service recorded. Cancels a pending restart.
  void shutdown();

  // The recorded service's pid, for diagnostics and tests.
  std::optional<std::uint32_t> running_pid() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Sends the signal named `signal` ("TERM", "KILL") with kill(2): TERM to the service alone, KILL to
// its whole process group. Ignores every failure, an unknown name and a pid that could address
// more than one process (0, or past pid_t).
void signal_process(std::uint32_t pid, const std::string& signal);

}  // namespace cuevane::host
