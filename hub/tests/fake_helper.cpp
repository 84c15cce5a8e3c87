// A stand-in for cuevane-ble-peripheral in the hub's process tests. It behaves like the real
// helper on its streams and is steered through files named by environment variables:
//   FAKE_HELPER_RECORD   appends "started <pid>", every stdin line, "signal <n>", "exit <code>"
//   FAKE_HELPER_EVENTS   file whose lines are written to stdout at start
//   FAKE_HELPER_CONTROL  FIFO; each line read is written to stdout, except
//                        "!exit N" (exit at once with N) and "!stderr TEXT" (TEXT on stderr)
//   FAKE_HELPER_STUBBORN when "1", ignores the shutdown line and SIGTERM
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int record_fd = -1;
int signal_pipe[2] = {-1, -1};
bool stubborn = false;

void write_fd(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void record(const std::string& line) {
  if (record_fd >= 0) write_fd(record_fd, line + "\n");
}

void emit(const std::string& line) { write_fd(STDOUT_FILENO, line + "\n"); }

[[noreturn]] void finish(int code) {
  record("exit " + std::to_string(code));
  std::_Exit(code);
}

[[noreturn]] void orderly_shutdown() {
  emit(R"({"type":"ble_state_changed","state":"disconnected","message":"shutdown"})");
  ::usleep(50 * 1000);
  finish(0);
}

void on_signal(int number) {
  char byte = static_cast<char>(number);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

// Feeds complete lines of `fd` to `handle`; returns false at end of stream.
template <typename Handler>
bool read_lines(int fd, std::string& buffer, Handler handle) {
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    handle(line);
  }
  return true;
}

}  // namespace

int main() {
  if (const char* path = std::getenv("FAKE_HELPER_RECORD")) record_fd = ::open(path, O_RDWR | O_CREAT | O_APPEND, 0644);
  stubborn = std::getenv("FAKE_HELPER_STUBBORN") != nullptr && std::string(std::getenv("FAKE_HELPER_STUBBORN")) == "1";
  record("started " + std::to_string(::getpid()));

  if (::pipe(signal_pipe) != 0) return 2;
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  if (const char* path = std::getenv("FAKE_HELPER_EVENTS")) {
    std::ifstream events(path);
    for (std::string line; std::getline(events, line);) emit(line);
  }
  int control_fd = -1;
  if (const char* path = std::getenv("FAKE_HELPER_CONTROL")) control_fd = ::open(path, O_RDWR | O_NONBLOCK);

  std::string stdin_buffer;
  std::string control_buffer;
  bool stdin_open = true;
  for (;;) {
    pollfd fds[3] = {{stdin_open ? STDIN_FILENO : -1, POLLIN, 0}, {control_fd, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents & POLLIN) {
      char number = 0;
      if (::read(signal_pipe[0], &number, 1) == 1) {
        record("signal " + std::to_string(number));
        if (!stubborn) orderly_shutdown();
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      // Like the real helper, end of input changes nothing: only the shutdown line or a signal stops us.
      stdin_open = read_lines(STDIN_FILENO, stdin_buffer, [](const std::string& line) {
        record(line);
        if (line.find("\"shutdown\"") != std::string::npos && !stubborn) orderly_shutdown();
      });
    }
    if (fds[1].revents & POLLIN) {
      read_lines(control_fd, control_buffer, [](const std::string& line) {
        if (line.rfind("!exit ", 0) == 0) finish(std::atoi(line.c_str() + 6));
        if (line.rfind("!stderr ", 0) == 0) {
          write_fd(STDERR_FILENO, line.substr(8) + "\n");
          return;
        }
        emit(line);
      });
    }
  }
}
