#include "host/sidecar/sidecar_state.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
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
#include "protocol/messages.h"

namespace cuevane::host {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Record {
  std::future<void> exit_notice;
  OwnedFd stdin_fd;
  std::uint32_t pid = 0;
  std::chrono::steady_clock::time_point started_at;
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

std::string restart_notice(std::chrono::milliseconds delay) {
  return "Starting the desktop service again in " + std::to_string((delay.count() + 999) / 1000) + " s.";
}

struct SidecarState::Shared : std::enable_shared_from_this<SidecarState::Shared> {
  std::mutex mutex;  // the record lock; also guards everything below
  std::unique_ptr<Record> record;
  SidecarOutputSink sink;
  SidecarOptions options;
  // Between a start and a shutdown, a service that ends on its own is started again.
  bool supervising = false;
  // The next service takes up where an unexpectedly ended one left off.
  bool resume_next = false;
  RestartBackoff backoff;
  // Changed by every start and shutdown: a pending restart that sees it change gives way.
  std::uint64_t generation = 0;
  std::condition_variable changed;

  struct Restart {
    std::chrono::milliseconds delay;
    std::uint64_t generation;
  };

  // Forgets the record if it still describes `pid` (else it was taken by a shutdown, or is a newer
  // service's). Called by the exit watcher; says when to start a service again, if at all.
  std::optional<Restart> ended(std::uint32_t pid) {
    std::unique_ptr<Record> dropped;
    std::lock_guard lock(mutex);
    if (!record || record->pid != pid) return std::nullopt;
    dropped = std::move(record);
    if (!supervising || !options.restart.enabled) return std::nullopt;
    resume_next = true;
    return Restart{backoff.after_run(std::chrono::steady_clock::now() - dropped->started_at), generation};
  }

  Status start_locked();

  // On the exit watcher's thread: waits, then starts the service again, unless a shutdown or a
  // start came first; a start that fails is tried again later.
  void restart_after(Restart restart) {
    for (;;) {
      emit(error_line(restart_notice(restart.delay)));
      Status started = Ok{};
      {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, restart.delay, [&] { return generation != restart.generation; })) return;
        if (record) return;
        started = start_locked();
        if (started) return;
        restart.delay = backoff.after_failed_start();
      }
      emit(error_line(started.error().text()));
    }
  }

  void emit(const std::string& line) {
    if (sink) sink(line);
  }
};

namespace {

void exit_watcher(std::shared_ptr<SidecarState::Shared> shared, pid_t pid, std::promise<void> notice) {
  auto status = wait_for_child(pid);
  notice.set_value();
  auto restart = shared->ended(static_cast<std::uint32_t>(pid));
  std::string message =
      !status ? "Desktop service wait failed: " + status.error().text()
              : "Desktop service stopped (" + exit_status_text(ExitStatus::from_wait_status(*status)) + ")";
  shared->emit(error_line(message));
  if (restart) shared->restart_after(*restart);
}

}  // namespace

SidecarState::SidecarState(SidecarOutputSink sink, SidecarOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  if (!options.locate) options.locate = [] { return locate_desktop_service(); };
  if (!options.signal_process) options.signal_process = signal_process;
  shared_->backoff = RestartBackoff(options.restart);
  shared_->options = std::move(options);
}

SidecarState::~SidecarState() { shutdown(); }

Status SidecarState::start() {
  std::lock_guard lock(shared_->mutex);
  shared_->supervising = true;
  ++shared_->generation;  // a restart that is waiting gives way to this one
  shared_->changed.notify_all();
  return shared_->start_locked();
}

Status SidecarState::Shared::start_locked() {
  if (record) return Ok{};
  auto path = options.locate();
  if (!path) return Err{path.error()};

  std::vector<std::string> argv{path->string()};
  if (resume_next) argv.emplace_back(kResumeArgument);
  auto child = spawn_child(argv, {.own_process_group = true});
  if (!child) return Err{"Failed to start Cuevane desktop service at " + path->string() + ": " + child.error().text()};
  const pid_t pid = child->pid;
  // A full pipe must never block the UI thread: writes wait with a bound instead.
  ::fcntl(child->stdin_fd.get(), F_SETFL, ::fcntl(child->stdin_fd.get(), F_GETFL) | O_NONBLOCK);

  auto new_record = std::make_unique<Record>();
  new_record->stdin_fd = std::move(child->stdin_fd);
  new_record->pid = static_cast<std::uint32_t>(pid);
  new_record->started_at = std::chrono::steady_clock::now();
  std::promise<void> notice;
  new_record->exit_notice = notice.get_future();

  auto shared = shared_from_this();
  try {
    // Each relay thread owns its read end; one that never started closes it with its lambda.
    std::thread([shared, fd = std::move(child->stdout_fd)]() mutable {
      relay_lines(fd.release(), [&](std::string_view line) { shared->emit(std::string(line)); });
    }).detach();
    std::thread([shared, fd = std::move(child->stderr_fd)]() mutable {
      relay_lines(fd.release(), [&](std::string_view line) { shared->emit(error_line(line)); });
    }).detach();
    std::thread(exit_watcher, shared, pid, std::move(notice)).detach();
  } catch (const std::system_error& e) {
    // No half-recorded service: stop the child; relays already running end when its pipes close.
    signal_child(pid, SIGKILL, /*whole_group=*/true);
    (void)wait_for_child(pid);
    return Err{"Failed to start Cuevane desktop service threads: " + std::string(e.what())};
  }
  record = std::move(new_record);
  resume_next = false;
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
    shared_->supervising = false;
    shared_->resume_next = false;  // stopped on purpose: the next service starts afresh
    ++shared_->generation;
    shared_->changed.notify_all();
    record = std::move(shared_->record);
  }
  if (!record) return;

  // One attempt: a service that does not read gets the signals instead.
  write_line(*record, protocol::kShutdownLine, std::chrono::steady_clock::now());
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
