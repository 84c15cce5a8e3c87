#include "tests/support/cpp/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cuevane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Moves every complete line of `buffer` to `lines`.
void take_lines(std::string& buffer, std::vector<std::string>& lines) {
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(buffer.substr(start, end - start));
  buffer.erase(0, start);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  // A write to a child that has gone must fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_.reset(in[1]);
  out_.reset(out[0]);
  err_.reset(err[0]);
  ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!in_) return false;
    ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() { in_.reset(); }

bool ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
  bool open = false;
  auto drain = [&open](int fd, short revents, std::string& buffer, std::vector<std::string>& lines) {
    if (revents == 0) {
      open = true;
      return;
    }
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) open = true;
      break;
    }
    take_lines(buffer, lines);
  };
  drain(out_.get(), fds[0].revents, out_buffer_, out_lines_);
  drain(err_.get(), fds[1].revents, err_buffer_, err_lines_);
  return open;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_lines_.empty()) {
    const auto left = left_until(deadline);
    if (left.count() == 0) return std::nullopt;
    if (!pump(left)) {
      // Both streams ended: nothing more will come. Avoid spinning on them until the deadline.
      if (!out_lines_.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!running()) return std::nullopt;
    }
  }
  std::string line = std::move(out_lines_.front());
  out_lines_.erase(out_lines_.begin());
  return line;
}

std::optional<std::string> ChildProcess::read_line_containing(std::string_view needle,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = read_line(left_until(deadline));
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
    skipped.push_back(std::move(*line));
  }
}

const std::vector<std::string>& ChildProcess::stderr_lines(std::chrono::milliseconds settle) {
  const auto deadline = Clock::now() + settle;
  do {
    pump(std::min(std::chrono::milliseconds(10), left_until(deadline)));
  } while (Clock::now() < deadline);
  return err_lines_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep reading meanwhile, so a child that writes on its way out never blocks on a full pipe.
    if (!pump(std::min(std::chrono::milliseconds(5), left_until(deadline))))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess::signal(int signal_number) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

bool process_gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
  }
  return true;
}

}  // namespace cuevane::testing
