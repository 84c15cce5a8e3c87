#include "ble-peripheral/linux/process_io.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

namespace cuevane::ble {

LineSplitter controllerLineSplitter(std::function<void(std::string)> onLine) {
  return LineSplitter(
      maxControllerLineBytes, [onLine](std::string_view line) { onLine(std::string(line)); },
      [onLine] { onLine(std::string()); }, BlankLines::deliver);
}

void readInputLines(int fd, MainQueue& queue, std::function<void(std::string)> onLine) {
  // Shared with the posted tasks, which may run after this function returned.
  struct Backlog {
    std::mutex mutex;
    std::condition_variable handled;
    std::size_t queued = 0;
  };
  auto backlog = std::make_shared<Backlog>();
  LineSplitter splitter = controllerLineSplitter([&](std::string line) {
    {
      // The main queue never waits for this thread, so this wait ends as it catches up.
      std::unique_lock lock(backlog->mutex);
      backlog->handled.wait(lock, [&] { return backlog->queued < maxQueuedControllerLines; });
      ++backlog->queued;
    }
    queue.post([backlog, onLine, line = std::move(line)] {
      {
        std::lock_guard lock(backlog->mutex);
        --backlog->queued;
      }
      backlog->handled.notify_one();
      onLine(line);
    });
  });
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  splitter.finish();
}

void startInputReader(MainQueue& queue, std::function<void(std::string)> onLine) {
  std::thread([&queue, onLine = std::move(onLine)] { readInputLines(STDIN_FILENO, queue, onLine); }).detach();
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
