#include "hub_process.h"

#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace cuevane::hub::testing {

using Clock = std::chrono::steady_clock;

HubProcess::HubProcess(const std::string& binary, const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

HubProcess::~HubProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool HubProcess::send(const std::string& line) {
  std::string data = line + "\n";
  return ::write(in_fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void HubProcess::close_stdin() {
  ::close(in_fd_);
  in_fd_ = -1;
}

void HubProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  auto drain = [](int fd, std::string& buffer, std::vector<std::string>& lines) {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      lines.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
  };
  drain(out_fd_, out_buffer_, out_lines_);
  drain(err_fd_, err_buffer_, err_lines_);
  if ((fds[0].revents & POLLHUP) && out_lines_.empty()) ::usleep(1000);  // ended: avoid a busy loop
}

std::optional<std::string> HubProcess::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_lines_.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pump(left);
  }
  std::string line = out_lines_.front();
  out_lines_.erase(out_lines_.begin());
  return line;
}

std::optional<nlohmann::ordered_json> HubProcess::wait_for(const std::string& type, std::chrono::milliseconds timeout,
                                                   const std::optional<std::string>& status) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next_line(left);
    if (!line) return std::nullopt;
    auto message = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (!message.is_object() || message.value("type", "") != type) continue;
    if (status && message.value("status", "") != *status) continue;
    return message;
  }
}

const std::vector<std::string>& HubProcess::stderr_lines(std::chrono::milliseconds settle) {
  const auto deadline = Clock::now() + settle;
  do {
    pump(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return err_lines_;
}

std::optional<int> HubProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(5));
  }
}

bool process_gone(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
  }
  return true;
}

}  // namespace cuevane::hub::testing
