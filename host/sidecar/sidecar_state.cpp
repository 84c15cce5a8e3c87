#include "host/sidecar/sidecar_state.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/owned_fd.h"
#include "common/system_text.h"
#include "host/sidecar/line_relay.h"
#include "host/sidecar/service_locator.h"

namespace cuevane::host {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Record {
  std::future<void> exit_notice;
  OwnedFd stdin_fd;
  std::uint32_t pid = 0;
  // A write gave up in the middle of a line: the next one first ends that line, so the service
  // loses only the line that was reported as failed, never the framing of the ones after it.
  bool line_cut = false;
};

// Writes everything, waiting while the pipe is full but not past `deadline`. 0 or an errno value;
// `written` counts the bytes that went out.
int write_with_deadline(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
                        size_t& written) {
  written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return EAGAIN;
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, static_cast<int>(left.count()));
  }
  return 0;
}

// One line to the service, ending a line an earlier write cut short first.
int write_line(Record& record, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  std::string data = record.line_cut ? "\n" : "";
  size_t prefix = data.size();
  data.append(text);
  data.push_back('\n');
  size_t written = 0;
  int error = write_with_deadline(record.stdin_fd.get(), data, deadline, written);
  if (written > 0) record.line_cut = written > prefix && written < data.size();
  return error;
}

}  // namespace

struct SidecarState::Shared {
  std::mutex mutex;  // the record lock
  std::unique_ptr<Record> record;
  SidecarOutputSink sink;
  SidecarOptions options;

  // Forgets the record if it still describes `pid`. Called by the exit watcher.
  void clear_exited(std::uint32_t pid) {
    std::unique_ptr<Record> dropped;
    std::lock_guard lock(mutex);
    if (record && record->pid == pid) dropped = std::move(record);
  }

  void emit(const std::string& line) {
    if (sink) sink(line);
  }
};

namespace {

void exit_watcher(std::shared_ptr<SidecarState::Shared> shared, pid_t pid, std::promise<void> notice) {
  auto status = wait_for_child(pid);
  notice.set_value();
  shared->clear_exited(static_cast<std::uint32_t>(pid));
  std::string message =
      !status ? "Desktop service wait failed: " + status.error().text()
              : "Desktop service stopped (" + exit_status_text(ExitStatus::from_wait_status(*status)) + ")";
  shared->emit(error_line(message));
}

}  // namespace

SidecarState::SidecarState(SidecarOutputSink sink, SidecarOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  if (!options.locate) options.locate = [] { return locate_desktop_service(); };
  if (!options.signal_process) options.signal_process = signal_process;
  shared_->options = std::move(options);
}

SidecarState::~SidecarState() { shutdown(); }

Status SidecarState::start() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->record) return Ok{};
  auto path = shared_->options.locate();
  if (!path) return Err{path.error()};

  auto child = spawn_child({path->string()}, {.own_process_group = true});
  if (!child) return Err{"Failed to start Cuevane desktop service at " + path->string() + ": " + child.error().text()};
  const pid_t pid = child->pid;
  // A full pipe must never block the UI thread: writes wait with a bound instead.
  ::fcntl(child->stdin_fd.get(), F_SETFL, ::fcntl(child->stdin_fd.get(), F_GETFL) | O_NONBLOCK);

  auto record = std::make_unique<Record>();
  record->stdin_fd = std::move(child->stdin_fd);
  record->pid = static_cast<std::uint32_t>(pid);
  std::promise<void> notice;
  record->exit_notice = notice.get_future();

  auto sink = shared_;
  try {
    // Each relay thread owns its read end; one that never started closes it with its lambda.
    std::thread([sink, fd = std::move(child->stdout_fd)]() mutable {
      relay_lines(fd.release(), [&](std::string_view line) { sink->emit(std::string(line)); });
    }).detach();
    std::thread([sink, fd = std::move(child->stderr_fd)]() mutable {
      relay_lines(fd.release(), [&](std::string_view line) { sink->emit(error_line(line)); });
    }).detach();
    std::thread(exit_watcher, sink, pid, std::move(notice)).detach();
  } catch (const std::system_error& e) {
    // No half-recorded service: stop the child; relays already running end when its pipes close.
    signal_child(pid, SIGKILL, /*whole_group=*/true);
    (void)wait_for_child(pid);
    return Err{"Failed to start Cuevane desktop service threads: " + std::string(e.what())};
  }
  shared_->record = std::move(record);
  return Ok{};
}

Status SidecarState::send_input(const std::string& input) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->record) return Err{"Desktop service is not running."};
  Record& record = *shared_->record;
  int error = write_line(record, input, std::chrono::steady_clock::now() + shared_->options.timings.input_write_bound);
  if (error != 0) return Err{"Failed to write to Cuevane desktop service: " + system_error_text(error)};
  return Ok{};
}

void SidecarState::shutdown() {
  std::unique_ptr<Record> record;
  {
    std::lock_guard lock(shared_->mutex);
    record = std::move(shared_->record);
  }
  if (!record) return;

  // One attempt: a service that does not read gets the signals instead.
  write_line(*record, kShutdownLine, std::chrono::steady_clock::now());
  record->stdin_fd.reset();

  const SidecarTimings& timings = shared_->options.timings;
  auto& notice = record->exit_notice;
  if (notice.wait_for(timings.grace_after_line) == std::future_status::ready) return;
  shared_->options.signal_process(record->pid, "TERM");
  auto deadline = std::chrono::steady_clock::now() + timings.term_deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (notice.wait_for(timings.poll_step) == std::future_status::ready) return;
  }
  shared_->options.signal_process(record->pid, "KILL");
  notice.wait_for(timings.grace_after_kill);
}

std::optional<std::uint32_t> SidecarState::running_pid() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->record) return std::nullopt;
  return shared_->record->pid;
}

void signal_process(std::uint32_t pid, const std::string& signal) {
  // 0 and numbers past pid_t would address our own process group or every process we may signal.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return;
  int number = 0;
  for (int n = 1; n < NSIG && number == 0; ++n) {
    const char* name = ::sigabbrev_np(n);
    if (name != nullptr && signal == name) number = n;
  }
  if (number == 0) return;
  // The service leads a process group of its own. TERM goes to it alone, so that it can stop what
  // it started in order; KILL goes to the whole group, so nothing it started outlives it.
  signal_child(static_cast<pid_t>(pid), number, /*whole_group=*/number == SIGKILL);
}

}  // namespace cuevane::host
