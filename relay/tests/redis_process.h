// A real redis-server on a free loopback port with a private folder and no persistence, for
// the cluster tests; stopped (and its folder removed) when the object goes. It may ask for a
// password and speak only TLS (with a throw-away CA made in its folder), and it can be paused
// (SIGSTOP) to play a Redis that hangs without closing its sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cuevane::relay::testing {

struct RedisOptions {
  std::string password;  // empty: no AUTH
  bool tls = false;      // TLS only, no plain port
};

// Runs `args` (argv[0] found on PATH) with `env` added, and returns what it printed on standard
// output; waits at most `wait`.
inline std::string run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  std::vector<std::string> env_strings(env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (rc == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (rc == 0) {
    kill(pid, SIGKILL);  // only if it outlived the wait; a finished one is merely reaped
    waitpid(pid, nullptr, 0);
  }
  return text;
}

class RedisProcess {
 public:
  explicit RedisProcess(RedisOptions options = {}) : options_(std::move(options)) {
    char dir[] = "/tmp/cuevane-redis-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    port_ = free_port();
  }
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;
  ~RedisProcess() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string url() const {
    return std::string(options_.tls ? "rediss" : "redis") + "://127.0.0.1:" + std::to_string(port_);
  }
  // The CA that signed the server's certificate (TLS only).
  std::string ca_file() const { return dir_ + "/ca.crt"; }

  // Writes `text` to a file of this server's folder readable by its owner only; returns its path.
  std::string private_file(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
  }

  // Starts the server (again on the same port after stop) and waits until it answers. Returns an
  // error text, empty on success.
  std::string start() {
    if (options_.tls && !std::filesystem::exists(ca_file())) {
      if (auto err = make_certificates(); !err.empty()) return err;
    }
    std::vector<std::string> args{
        "redis-server", "--bind", "127.0.0.1",   "--save", "",          "--appendonly",     "no",
        "--dir",        dir_,     "--daemonize", "no",     "--logfile", dir_ + "/redis.log"};
    if (options_.tls) {
      args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                               dir_ + "/server.crt", "--tls-key-file", dir_ + "/server.key", "--tls-ca-cert-file",
                               ca_file(), "--tls-auth-clients", "no"});
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_)});
    }
    if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return "cannot start redis-server";
    }
    for (int i = 0; i < 500; ++i) {
      if (accepts() && cli({"PING"}).rfind("PONG", 0) == 0) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "redis-server did not come up on port " + std::to_string(port_);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);  // a paused server cannot act on SIGTERM
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) != pid_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 499) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }

  // A Redis that hangs: it keeps its sockets open and answers nothing until resumed.
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  // Runs one command with redis-cli (its plain output: one line per reply element); a SUBSCRIBE
  // prints what arrives until `wait` ends it.
  std::string cli(const std::vector<std::string>& command,
                  std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    std::vector<std::string> args{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    if (options_.tls) args.insert(args.end(), {"--tls", "--cacert", ca_file()});
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> env;
    if (!options_.password.empty()) env.push_back("REDISCLI_AUTH=" + options_.password);
    return run_program(args, env, wait);
  }

 private:
  std::string make_certificates() {
    auto openssl = [this](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      run_program(args);
    };
    const std::string d = dir_ + "/";
    std::ofstream(d + "ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "ca.key", "-out", d + "ca.crt", "-days", "1", "-subj", "/CN=Cuevane test CA"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "server.key",
             "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key", "-CAcreateserial",
             "-out", d + "server.crt", "-days", "1", "-extfile", d + "ext"});
    return std::filesystem::exists(d + "server.crt") ? "" : "openssl could not make a test certificate";
  }

  static std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  bool accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  RedisOptions options_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cuevane::relay::testing
