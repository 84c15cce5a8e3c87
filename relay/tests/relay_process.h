// Runs a real cuevane-relay on an ephemeral loopback port for a test, and stops it afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace cuevane::relay::testing {

class RelayProcess {
 public:
  RelayProcess() = default;
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() {
    stop();
    if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
  }

  // Everything the relay wrote on standard error so far.
  std::string stderr_text() const {
    std::string text;
    int fd = open(stderr_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  }

  // Starts the relay with `flags` after "--listen 127.0.0.1:0" and waits for its
  // {"type":"listening"} line. Returns an error text, empty on success.
  std::string start(const std::string& binary, const std::vector<std::string>& flags) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> args{binary, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // Standard error goes to a file the test can read (to check what the relay logs). A restarted
    // relay appends to the same file, so the test reads both runs and no file is left behind.
    int err_fd = -1;
    if (stderr_path_.empty()) {
      char path[] = "/tmp/cuevane-relay-stderr-XXXXXX";
      err_fd = mkstemp(path);
      if (err_fd >= 0) stderr_path_ = path;
    } else {
      err_fd = open(stderr_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (err_fd >= 0) close(err_fd);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return "cannot start " + binary;
    }
    stdout_fd_ = out[0];
    std::string line = read_line(std::chrono::seconds(10));
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("type", "") != "listening") return "no listening line, got: " + line;
    port_ = j.value("port", std::uint16_t{0});
    return port_ != 0 ? "" : "no port in: " + line;
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGTERM and wait; returns the exit status (or -1).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        close(stdout_fd_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(stdout_fd_);
    return -1;
  }

 private:
  std::string read_line(std::chrono::milliseconds wait) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(stdout_fd_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string stderr_path_;
};

}  // namespace cuevane::relay::testing
