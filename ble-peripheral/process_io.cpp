#include "ble-peripheral/process_io.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

namespace cuevane::ble {

void LineSplitter::feed(const char* data, std::size_t size,
                        const std::function<void(std::string)>& onLine) {
  for (std::size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (overflowed_) {
        onLine(std::string());
      } else {
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        onLine(std::move(partial_));
      }
      partial_.clear();
      overflowed_ = false;
    } else if (!overflowed_) {
      if (partial_.size() >= maxControllerLineBytes) {
        overflowed_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.push_back(c);
      }
    }
  }
}

void LineSplitter::finish(const std::function<void(std::string)>& onLine) {
  if (overflowed_ || !partial_.empty()) feed("\n", 1, onLine);
}

void startInputReader(MainQueue& queue, std::function<void(std::string)> onLine) {
  std::thread([&queue, onLine = std::move(onLine)] {
    LineSplitter splitter;
    auto post = [&](std::string line) {
      queue.post([onLine, line = std::move(line)] { onLine(line); });
    };
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      splitter.feed(buffer, static_cast<std::size_t>(n), post);
    }
    splitter.finish(post);
  }).detach();
}

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int signo) {
  int saved = errno;
  char byte = static_cast<char>(signo);
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void installSignalForwarding(std::function<void()> onSignal) {
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* callback = new std::function<void()>(std::move(onSignal));  // lives as long as the process
  g_unix_fd_add(
      signalPipe[0], G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        char bytes[64];
        ssize_t n;
        // One call per received signal, so two signals mean two calls.
        while ((n = ::read(fd, bytes, sizeof bytes)) > 0) {
          for (ssize_t i = 0; i < n; ++i) (*static_cast<std::function<void()>*>(data))();
        }
        return G_SOURCE_CONTINUE;
      },
      callback);
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace cuevane::ble
