/*
 * Starts and stops the programs the X11 tests work with, and inspects the display through
 * command-line tools. ChildProcess gives a program its own process group; Recorder and Chromium
 * each pair one with a TempDir declared earlier, so the directory outlives the program. Results
 * travel as text: keys() reads back the log the recorder appends to, and the window queries parse
 * what shell_output captures. Programs react in their own time, so wait_until polls for the needed
 * state.
 */
#include "gui_fixture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cuevane::dispatch::x11::testing {

// The condition runs before the clock is checked, so it is tried at least once, even with a zero
// bound.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string shell_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  ::pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of standard output: actions run in the order added, and this copies the
  // descriptor just opened, so both streams append to one file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id equals the child's pid, which lets stop() reach the child
  // and its helpers through -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  // The pointers borrow the caller's strings, which outlive the spawn call. argv must hold at
  // least the program name, used as args[0].
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pid_ <= 0) throw std::runtime_error("could not start " + argv[0]);
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  // pid_ is -1 once stopped, so the destructor does nothing after an explicit stop().
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // With WNOHANG, waitpid returns 0 while the child runs, so each poll either reaps it or tries
  // again, for up to 5 s before SIGKILL.
  const bool exited = wait_until([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
  if (!exited) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::kill(-pid_, SIGKILL);  // helpers the child left behind in its group
  pid_ = -1;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cuevane-x11-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

std::vector<std::string> recorder_arguments(const std::string& log, const std::string& wm_class,
                                            const std::string& instance, const std::string& title,
                                            const std::vector<std::string>& options) {
  // The recorder reads its arguments two at a time, so options must be flag and value pairs; a
  // lone flag would shift those after it.
  std::vector<std::string> args{X11_KEY_RECORDER, "--log",  log,       "--class", wm_class,
                                "--instance",     instance, "--title", title};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

}  // namespace

// The initialisers rely on the declaration order dir_, log_, process_, as each uses the ones
// before it. If the body throws, these members are still destroyed, so the child is stopped and
// its directory removed.
Recorder::Recorder(const std::string& wm_class, const std::string& instance, const std::string& title,
                   const std::vector<std::string>& options, std::size_t window_count)
    : log_(dir_.path() + "/keys.log"),
      process_(recorder_arguments(log_, wm_class, instance, title, options), dir_.path() + "/output") {
  // Each poll replaces windows_, so the list kept is the latest one. window() takes its last
  // element and so relies on a window_count of at least 1.
  if (!wait_until([&] { return (windows_ = windows_of_pid(process_.pid())).size() >= window_count; })) {
    int status = 0;
    // status is the raw wait status, not the exit code: a recorder that returns 3 for want of a
    // display reads as 768 (3 * 256).
    const bool exited = ::waitpid(process_.pid(), &status, WNOHANG) == process_.pid();
    throw std::runtime_error("the key recorder's windows did not appear; " +
                             (exited ? "it exited with status " + std::to_string(status) : std::string("it runs")) +
                             "; output: " + shell_output("cat " + dir_.path() + "/output") +
                             "; log: " + shell_output("cat " + log_) +
                             "; clients: " + shell_output("xprop -root _NET_CLIENT_LIST 2>&1") +
                             "; xdotool: " + shell_output("xdotool search --pid " + std::to_string(pid()) + " 2>&1"));
  }
}

std::vector<std::string> Recorder::keys() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    if (line != "ready") lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Recorder::wait_for_keys(std::size_t count, std::chrono::milliseconds bound) const {
  // count is the total since the recorder started: after 2 lines from one key, a chord of 6 more
  // needs 8. A timeout shows only in the lines returned.
  wait_until([&] { return keys().size() >= count; }, bound);
  std::this_thread::sleep_for(150ms);
  return keys();
}

std::string write_deck(const std::string& directory, const std::string& site) {
  const std::string path = directory + "/deck.html";
  // The script recovers site by cutting the 12 characters of "Deck slide 1" off the initial title,
  // so the two literals must stay alike. The temporary stream closes when the statement ends, so
  // the file is complete before its path is returned.
  std::ofstream(path) << R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Deck slide 1)"
                      << site << R"(</title></head>
<body><h1 id="slide">Slide 1</h1>
<script>
let slide = 1, started = false, black = false;
const site = document.title.slice('Deck slide 1'.length);
const show = () => {
  document.title = (started ? 'Presenting deck' : 'Deck') + ' slide ' + slide + (black ? ' (black)' : '') + site;
  document.getElementById('slide').textContent = 'Slide ' + slide;
};
document.addEventListener('keydown', (event) => {
  if (event.key === 'ArrowRight' && slide < 5) slide++;
  else if (event.key === 'ArrowLeft' && slide > 1) slide--;
  else if (event.key === 'F5' && event.ctrlKey && event.shiftKey) started = true;
  else if (event.key === 'b' && !event.ctrlKey) black = !black;
  else return;
  event.preventDefault();
  show();
});
</script></body></html>
)";
  return path;
}

std::string write_notes(const std::string& directory) {
  const std::string path = directory + "/notes.html";
  std::ofstream(path) << R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Notes</title></head>
<body><p>Notes</p>
<script>
document.addEventListener('keydown', (event) => { document.title = 'Notes: ' + event.key; });
</script></body></html>
)";
  return path;
}

// arguments() reads profile_ while process_ is being built, which works because profile_ is
// declared first.
Chromium::Chromium(const std::string& deck) : process_(arguments(deck)) {}

std::vector<std::string> Chromium::arguments(const std::string& page) const {
  return {"chromium",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--password-store=basic",
          "--user-data-dir=" + profile_.path(),
          "--window-size=800,600",
          "--app=file://" + page};
}

void Chromium::open_window(const std::string& page) {
  launchers_.push_back(std::make_unique<ChildProcess>(arguments(page)));
}

std::string screen_colour(int x, int y) {
  // ImageMagick's text form ends with the colour's name or hex value: "... #FF0000  red".
  const std::string out = shell_output("import -silent -window root -crop 1x1+" + std::to_string(x) + "+" +
                                       std::to_string(y) + " txt:- 2>/dev/null | tail -n 1");
  // A line ending in "#FF0000  red" gives "red"; empty output has no space and gives an empty
  // string.
  const auto last = out.find_last_of(' ');
  return last == std::string::npos ? "" : out.substr(last + 1);
}

std::vector<unsigned long> windows_of_pid(pid_t pid) {
  std::string out = shell_output("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
  std::istringstream lines(out);
  std::vector<unsigned long> windows;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) windows.push_back(std::stoul(line));
  }
  return windows;
}

std::optional<unsigned long> window_of_pid(pid_t pid) {
  std::vector<unsigned long> windows = windows_of_pid(pid);
  if (windows.empty()) return std::nullopt;
  return windows.back();
}

std::optional<unsigned long> active_window() {
  std::string out = shell_output("xdotool getactivewindow 2>/dev/null");
  if (out.empty() || out.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(out);
}

std::optional<pid_t> active_window_pid() {
  std::string out = shell_output("xdotool getactivewindow getwindowpid 2>/dev/null");
  if (out.empty() || out.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(out));
}

std::optional<unsigned long> focused_window() {
  // Input focus is kept by the server itself, so this works without a window manager too.
  std::string out = shell_output("xdotool getwindowfocus 2>/dev/null");
  if (out.empty() || out.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(out);
}

std::string window_title(unsigned long window) {
  // xprop prints: _NET_WM_NAME(UTF8_STRING) = "title"
  std::string out = shell_output("xprop -id " + std::to_string(window) + " _NET_WM_NAME 2>/dev/null");
  auto open = out.find('"');
  auto close = out.rfind('"');
  // Output without quotes, as for a missing property, gives an empty title. Searching from both
  // ends keeps quotes inside a title.
  if (open == std::string::npos || close <= open) return "";
  return out.substr(open + 1, close - open - 1);
}

int active_keyboard_group() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  XkbStateRec state{};
  // Groups count from 0: under "ru,us", ru is 0 and us is 1.
  const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : -1;
  XCloseDisplay(display);
  return group;
}

void bring_to_front(unsigned long window, bool window_manager) {
  const std::string id = std::to_string(window);
  if (!window_manager) {
    shell_output("xdotool windowfocus --sync " + id + " 2>/dev/null");
    return;
  }
  // A program still settling (LibreOffice after loading a document) may take the focus back just
  // after giving it up, and --sync gives up quietly on a loaded machine: ask again until the window
  // manager has named this window as active for a tenth of a second.
  int seen = 0;
  wait_until(
      [&] {
        // Takes five matching polls in a row; four and then a miss start again from 0. An empty
        // answer never equals window, so it counts as a miss.
        if (active_window() == window) return ++seen >= 5;
        seen = 0;
        shell_output("xdotool windowactivate --sync " + id + " 2>/dev/null");
        return false;
      },
      10s);
}

}  // namespace cuevane::dispatch::x11::testing
