#include "hub/src/linux/glib_child_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/json_line.h"
#include "common/line_splitter.h"

namespace cuevane::hub {
namespace {

constexpr std::size_t kMaxHelperLine = 64 * 1024;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

class GlibChildProcess final : public ChildProcess {
 public:
  GlibChildProcess(GPid pid, int in_fd, int out_fd, int err_fd, ChildCallbacks callbacks)
      : pid_(pid),
        in_fd_(in_fd),
        out_(out_fd, callbacks.stdout_line),
        err_(err_fd, callbacks.stderr_line),
        exited_callback_(std::move(callbacks.exited)) {
    set_nonblocking(in_fd_);
    out_.watch();
    err_.watch();
    child_watch_ = g_child_watch_add(pid_, &GlibChildProcess::on_exit, this);
  }

  ~GlibChildProcess() override {
    if (child_watch_ != 0) {
      // Still running: make sure it ends, and let GLib reap it later so no zombie remains.
      g_source_remove(child_watch_);
      signal_child(pid_, SIGKILL);
      g_child_watch_add(
          pid_, [](GPid, gint, gpointer) {}, nullptr);
    }
    if (in_fd_ >= 0) ::close(in_fd_);
  }

  int pid() const override { return pid_; }

  bool write_line(std::string_view line) override {
    if (in_fd_ < 0) return false;
    std::string data(line);
    data.push_back('\n');
    // Our lines are far below PIPE_BUF, so a write is all or nothing; a helper that stopped
    // reading makes us drop the line rather than block the whole hub.
    return write_all(in_fd_, data);
  }

  void send_signal(int signal_number) override {
    if (child_watch_ != 0) signal_child(pid_, signal_number);
  }

 private:
  // One output stream of the child, read as lines.
  class Stream {
   public:
    Stream(int fd, std::function<void(std::string_view)> on_line)
        : fd_(fd), splitter_(kMaxHelperLine, std::move(on_line), [] {}) {
      set_nonblocking(fd_);
    }
    ~Stream() {
      if (watch_ != 0) g_source_remove(watch_);
      if (fd_ >= 0) ::close(fd_);
    }
    void watch() {
      watch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Stream::readable, this);
    }
    // Whether a stream is worth watching further after a read.
    enum class Drained { more_to_come, ended };
    // Reads what is available.
    Drained drain() {
      if (fd_ < 0) return Drained::ended;
      std::array<char, 16384> buffer{};
      for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
          splitter_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Drained::more_to_come;
        splitter_.finish();
        ::close(fd_);
        fd_ = -1;
        return Drained::ended;
      }
    }
    void stop_watching() {
      if (watch_ != 0) g_source_remove(watch_);
      watch_ = 0;
    }

   private:
    static gboolean readable(gint, GIOCondition, gpointer data) {
      auto* self = static_cast<Stream*>(data);
      if (self->drain() == Drained::more_to_come) return G_SOURCE_CONTINUE;
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    int fd_;
    guint watch_ = 0;
    LineSplitter splitter_;
  };

  static void on_exit(GPid, gint wait_status, gpointer data) {
    auto* self = static_cast<GlibChildProcess*>(data);
    self->child_watch_ = 0;
    // Every line the child wrote reaches its reader before the exit does.
    self->out_.drain();
    self->err_.drain();
    self->out_.stop_watching();
    self->err_.stop_watching();
    const ChildExit exit = ExitStatus::from_wait_status(wait_status);
    auto callback = std::move(self->exited_callback_);
    callback(exit);  // may retire this object: nothing touches it afterwards
  }

  GPid pid_;
  int in_fd_;
  Stream out_;
  Stream err_;
  std::function<void(ChildExit)> exited_callback_;
  guint child_watch_ = 0;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> GlibProcessLauncher::spawn(const std::string& path, ChildCallbacks callbacks) {
  // Killed with us however we end: nothing may keep the helper alive then, and BlueZ drops its
  // registrations with the D-Bus connection anyway.
  auto child = spawn_child({path}, {.die_with_parent = true});
  if (!child) return Err{"Failed to execute " + path + " (" + child.error().text() + ")"};
  return std::unique_ptr<ChildProcess>(
      std::make_unique<GlibChildProcess>(child->pid, child->stdin_fd.release(), child->stdout_fd.release(),
                                         child->stderr_fd.release(), std::move(callbacks)));
}

}  // namespace cuevane::hub
