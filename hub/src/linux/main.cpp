// cuevane-hub: the desktop service. Page messages arrive on standard input and service
// messages leave on standard output, one JSON object per line; everything runs on one GLib
// main loop.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include "common/json_line.h"
#include "common/line_splitter.h"
#include "hub/src/direct_bluetooth_transport.h"
#include "hub/src/hub.h"
#include "hub/src/linux/file_log.h"
#include "hub/src/linux/file_resume_store.h"
#include "hub/src/linux/glib_child_process.h"
#include "hub/src/linux/glib_event_loop.h"
#include "hub/src/linux/soup_relay_link.h"
#include "hub/src/relay_transport.h"
#include "hub/src/repeat_filter.h"

namespace cuevane::hub {
namespace {

constexpr std::size_t kMaxPageLine = 1024 * 1024;
// Within this window each distinct fault reaches stderr (which the host shows the user) once and
// each distinct routine line reaches hub.log once; repeats are counted. At most this many kinds
// per window, so ever-different texts are bounded too.
constexpr std::size_t kMaxFaultKinds = 10;
constexpr std::size_t kMaxLogKinds = 1000;

std::string own_directory() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return ".";
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void write_fault(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

struct StdinReader {
  Hub* hub;
  LineSplitter* splitter;
};

gboolean stdin_readable(gint fd, GIOCondition, gpointer data) {
  auto* reader = static_cast<StdinReader*>(data);
  std::array<char, 65536> buffer{};
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    reader->splitter->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    return G_SOURCE_CONTINUE;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  // End of input: the host has gone away, so we go too.
  reader->splitter->finish();
  reader->hub->shutdown();
  return G_SOURCE_REMOVE;
}

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a reader that went away shows up as a failed write instead
  LoadedSettings loaded = load_settings([](const char* name) { return std::getenv(name); }, own_directory());
  for (const auto& problem : loaded.problems) write_fault(problem);
  // The host starts us with --resume after the service before us ended unexpectedly.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--resume") {
      loaded.settings.resume_previous = true;
    } else {
      write_fault("Ignored an unknown argument: " + std::string(argv[i]).substr(0, 60));
    }
  }

  GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);
  GlibEventLoop loop;
  RandomRequestIds ids;
  FileLog file_log;
  FilteredLog log(loop, file_log, loaded.settings.repeat_window, kMaxLogKinds);
  RepeatFilter faults(loop, loaded.settings.repeat_window, kMaxFaultKinds, &write_fault);
  GlibProcessLauncher launcher;
  SoupRelayLink relay_link;  // outlives the hub, whose relay transport uses it
  FileResumeStore resume_store;
  log.write("started");

  Hub* hub_ptr = nullptr;
  bool page_gone = false;
  HelperTiming timing;
  timing.restart_delay = loaded.settings.restart_delay;
  timing.restart_delay_max = loaded.settings.restart_delay_max;
  const std::string helper_path = loaded.settings.helper_path;

  HubPorts ports{
      loop,
      ids,
      log,
      [&](const Json& message) {
        if (page_gone) return;
        if (!write_all(STDOUT_FILENO, to_json_line(message))) {
          page_gone = true;  // nobody reads us any more: stop, but not from inside this call
          loop.after(std::chrono::milliseconds(0), [&] { hub_ptr->shutdown(); });
        }
      },
      [&](std::string_view text) { faults.write(text); },
      [&] { g_main_loop_quit(main_loop); },
      &resume_store,
  };
  Hub hub(
      std::move(ports), loaded.settings,
      [&](TransportListener& listener) {
        return std::make_unique<DirectBluetoothTransport>(listener, loop, launcher, log, helper_path, timing);
      },
      [&](TransportListener& listener) {
        return std::make_unique<RelayTransport>(listener, loop, relay_link, log, loaded.settings.relay_url);
      });
  hub_ptr = &hub;

  LineSplitter splitter(
      kMaxPageLine, [&](std::string_view line) { hub.page_line(line); },
      [&] {
        const std::string text = "Ignored a message from the control page: the line is longer than " +
                                 std::to_string(kMaxPageLine) + " bytes.";
        log.write(text);
        faults.write(text);
      });
  StdinReader reader{&hub, &splitter};
  guint stdin_watch =
      g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &stdin_readable, &reader);
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<Hub*>(data)->shutdown();
    return G_SOURCE_CONTINUE;
  };
  guint term_watch = g_unix_signal_add(SIGTERM, on_signal, &hub);
  guint int_watch = g_unix_signal_add(SIGINT, on_signal, &hub);

  hub.start();
  g_main_loop_run(main_loop);

  g_source_remove(term_watch);
  g_source_remove(int_watch);
  if (g_main_context_find_source_by_id(nullptr, stdin_watch) != nullptr) g_source_remove(stdin_watch);
  faults.flush();  // no count is lost at exit
  log.write("stopped");
  log.flush();
  g_main_loop_unref(main_loop);
  return 0;
}

}  // namespace
}  // namespace cuevane::hub

int main(int argc, char** argv) { return cuevane::hub::run(argc, argv); }
