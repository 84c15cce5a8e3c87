// Helpers for tests that run on a private X display (tests/support/xvfb-session): child
// processes that are always cleaned up, the key recorder, a slide deck for real browsers, and
// independent views of the display through xdotool and xprop (so the backend is not checked
// with its own code).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cuevane::dispatch::x11::testing {

using namespace std::chrono_literals;

// Polls `condition` every 20 ms until it holds or `bound` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound = 15s);

// Runs a shell command, returns its standard output (trimmed of trailing line breaks).
std::string shell_output(const std::string& command);

// A child in its own process group; the group is terminated (then killed) on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_file = "/dev/null");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// A private temporary directory removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The key recorder test client, with its windows mapped and managed before the constructor
// returns. `options` are extra recorder flags, e.g. {"--windows", "2", "--fullscreen", "2"}.
class Recorder {
 public:
  Recorder(const std::string& wm_class, const std::string& instance, const std::string& title,
           const std::vector<std::string>& options = {}, std::size_t window_count = 1);
  pid_t pid() const { return process_.pid(); }
  unsigned long window() const { return windows_.back(); }
  const std::vector<unsigned long>& windows() const { return windows_; }
  // Logged key lines (without "ready").
  std::vector<std::string> keys() const;
  // Waits (at most `bound`) until at least `count` key lines arrived, then a little longer to
  // catch extras. A short bound suits checks that nothing more arrives.
  std::vector<std::string> wait_for_keys(std::size_t count, std::chrono::milliseconds bound = 5s) const;

 private:
  TempDir dir_;
  std::string log_;
  ChildProcess process_;
  std::vector<unsigned long> windows_;
};

// A local HTML deck of five slides: ArrowRight / ArrowLeft move, Ctrl+Shift+F5 (the Linux start
// shortcut of Google Slides) marks it started, B switches a black screen; the document title (and so
// the window title) reads "Deck slide N" or "Presenting deck slide N", with " (black)" while black,
// then `site` (" - Google Slides" makes it read as a Google Slides deck does).
std::string write_deck(const std::string& directory, const std::string& site = "");

// A local HTML page titled "Notes" that shows in its title each key it receives ("Notes: b").
std::string write_notes(const std::string& directory);

// Debian's Chromium showing `deck` in an app window of its own, with a private profile.
class Chromium {
 public:
  explicit Chromium(const std::string& deck);
  pid_t pid() const { return process_.pid(); }
  // Another app window of the same browser showing `page` (handed to the running browser).
  void open_window(const std::string& page);

 private:
  std::vector<std::string> arguments(const std::string& page) const;

  TempDir profile_;
  ChildProcess process_;
  std::vector<std::unique_ptr<ChildProcess>> launchers_;
};

// The colour of one pixel of the screen as ImageMagick names it ("red", "lime", "blue", "black",
// or "#RRGGBB" for colours without a name).
std::string screen_colour(int x, int y);

// Xdotool views: the visible windows of a pid, the active window's pid, a window's title.
std::vector<unsigned long> windows_of_pid(pid_t pid);
std::optional<unsigned long> window_of_pid(pid_t pid);  // the last of windows_of_pid
std::optional<unsigned long> active_window();
std::optional<pid_t> active_window_pid();
std::optional<unsigned long> focused_window();
std::string window_title(unsigned long window);
// The XKB group the keyboard is in, as the server keeps it (-1 when it cannot be read).
int active_keyboard_group();
// Activates (with a manager) or focuses (without) a window and waits until it took.
void bring_to_front(unsigned long window, bool window_manager = true);

}  // namespace cuevane::dispatch::x11::testing
