#include "dispatch/osascript.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "common/child_process.h"
#include "common/system_text.h"

namespace cuevane::dispatch {
namespace {

// Drains both pipes until both reach end of file (reading only one could deadlock once the child
// fills the other) or the deadline passes; false when it passed first.
bool read_both(int out_fd, int err_fd, std::string& out, std::string& err,
               std::chrono::steady_clock::time_point deadline) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  char buffer[8192];
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  return true;
}

// The exit code, 128 plus the signal for a killed run, -1 when the wait failed.
int wait_for_exit(pid_t pid) {
  auto status = wait_for_child(pid);
  if (!status) return -1;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return -1;
}

}  // namespace

ScriptResult run_osascript(const std::vector<std::string>& lines, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> args{"osascript"};
  for (const std::string& line : lines) {
    // A line with a NUL byte is refused by spawn_child: exec would cut it there.
    args.push_back("-e");
    args.push_back(line);
  }
  // A process group of its own, so a run that overstays is stopped together with its children.
  auto child = spawn_child(args, {.own_process_group = true, .stdin_from_null = true, .search_path = true});
  if (!child) {
    ScriptResult result;
    result.start_error = child.error().text();
    return result;
  }
  const pid_t pid = child->pid;

  ScriptResult result;
  result.started = true;
  if (!read_both(child->stdout_fd.get(), child->stderr_fd.get(), result.stdout_bytes, result.stderr_bytes, deadline)) {
    signal_child(pid, SIGKILL, /*whole_group=*/true);
    (void)wait_for_exit(pid);
    result.timed_out = true;
    result.exit_status = -1;
    return result;
  }
  result.exit_status = wait_for_exit(pid);
  return result;
}

}  // namespace cuevane::dispatch
