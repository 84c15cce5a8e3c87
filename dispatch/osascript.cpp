#include "dispatch/osascript.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "common/owned_fd.h"
#include "common/system_text.h"

extern char** environ;

namespace cuevane::dispatch {
namespace {

struct Pipe {
  OwnedFd read_end, write_end;
};

int make_pipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec, so children started at the same time by other dispatch threads never hold our
  // write end open (which would keep us from ever seeing end of file).
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return 0;
}

ScriptResult start_failure(int error) {
  ScriptResult result;
  result.start_error = system_error_text(error);
  return result;
}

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

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ScriptResult run_osascript(const std::vector<std::string>& lines, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> args{"osascript"};
  for (const std::string& line : lines) {
    // An argument cannot carry a NUL byte: exec would cut the line there and change the script.
    if (line.find('\0') != std::string::npos) return start_failure(EINVAL);
    args.push_back("-e");
    args.push_back(line);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Pipe out, err;
  if (int error = make_pipe(out)) return start_failure(error);
  if (int error = make_pipe(err)) return start_failure(error);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);
  // A process group of its own, so a run that overstays is stopped together with its children.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int spawn_error = ::posix_spawnp(&pid, "osascript", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  out.write_end.reset();
  err.write_end.reset();
  if (spawn_error != 0) return start_failure(spawn_error);

  ScriptResult result;
  result.started = true;
  if (!read_both(out.read_end.get(), err.read_end.get(), result.stdout_bytes, result.stderr_bytes, deadline)) {
    ::kill(-pid, SIGKILL);
    (void)wait_for_exit(pid);
    result.timed_out = true;
    result.exit_status = -1;
    return result;
  }
  result.exit_status = wait_for_exit(pid);
  return result;
}

}  // namespace cuevane::dispatch
