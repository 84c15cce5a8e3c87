#include "common/child_process.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "common/system_text.h"

extern char** environ;

namespace cuevane {
namespace {

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return 0;
}

// Puts `fd` on `target` for the child; a descriptor already there only loses close-on-exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Between fork and exec: async-signal-safe calls only. Reports the errno of whatever failed on
// `report` and exits; on success exec closes `report` and the parent reads end of file.
[[noreturn]] void run_child(char* const* argv, const ChildSpawnOptions& options, pid_t parent, int in, int out, int err,
                            int report) {
  int error = 0;
#ifdef __linux__
  if (options.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl; then the signal will never come.
    if (::getppid() != parent) ::_exit(127);
  }
#else
  (void)parent;
#endif
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  if (options.own_process_group && ::setpgid(0, 0) != 0) error = errno;
  if (error == 0 && !(place(in, STDIN_FILENO) && place(out, STDOUT_FILENO) && place(err, STDERR_FILENO))) {
    error = errno;
  }
  if (error == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.search_path) {
      ::execvp(argv[0], argv);
    } else {
      ::execve(argv[0], argv, environ);
    }
    error = errno;
  }
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<SpawnedChild> spawn_child(const std::vector<std::string>& argv, const ChildSpawnOptions& options) {
  if (argv.empty()) return Err{system_error_text(EINVAL)};
  // Everything the child needs is prepared here: after fork it may not allocate.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) {
    // exec would cut an argument at a NUL byte and run something other than asked.
    if (arg.find('\0') != std::string::npos) return Err{system_error_text(EINVAL)};
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);

  Pipe in, out, err, report;
  OwnedFd null_in;
  if (options.stdin_from_null) {
    null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return Err{system_error_text(errno)};
  } else if (int e = make_pipe(in)) {
    return Err{system_error_text(e)};
  }
  for (Pipe* pipe : {&out, &err, &report}) {
    if (int e = make_pipe(*pipe)) return Err{system_error_text(e)};
  }
  const int child_in = options.stdin_from_null ? null_in.get() : in.read.get();

  // No signal handler of ours may run in the child before exec: block everything across fork.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    run_child(pointers.data(), options, parent, child_in, out.write.get(), err.write.get(), report.write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Err{system_error_text(fork_error)};

  // The parent keeps only its own ends, so end of file arrives when the child closes its ones.
  report.write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    (void)wait_for_child(pid);
    return Err{system_error_text(child_error)};
  }
  SpawnedChild child;
  child.pid = pid;
  child.stdin_fd = std::move(in.write);
  child.stdout_fd = std::move(out.read);
  child.stderr_fd = std::move(err.read);
  return child;
}

bool signal_child(pid_t pid, int signal_number, bool whole_group) {
  if (pid <= 0) return false;
  return ::kill(whole_group ? -pid : pid, signal_number) == 0;
}

Result<int> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err{system_error_text(errno)};
  }
  return status;
}

}  // namespace cuevane
