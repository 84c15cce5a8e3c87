// Start-up benchmark of the real host on the current display: time from process start to the
// page's first paint, and the host process's own resident memory once the page is up.
//   host_startup_bench <cuevane-desktop-app> [runs]
// Prints one line per run and a summary; exits non-zero only when the host never painted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in KiB: VmRSS (all resident pages), RssAnon (the process's own
// heap and stacks, without the shared libraries' pages).
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == field) {
      status >> value;
      break;
    }
    status.ignore(1 << 16, '\n');
  }
  return value;
}

struct Run {
  double setup_ms = -1;
  double committed_ms = -1;
  double loaded_ms = -1;
  double painted_ms = -1;
  long rss_kib = -1;
  long anon_kib = -1;
};

Run run_once(const std::string& host, const std::filesystem::path& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
  pid_t pid = 0;
  auto started = Clock::now();
  if (posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ) != 0) return {};
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  Run run;
  std::string pending;
  auto deadline = started + std::chrono::seconds(120);
  while (run.painted_ms < 0 && Clock::now() < deadline) {
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (run.setup_ms < 0 && pending.find("cuevane-probe: set-up done") != std::string::npos) run.setup_ms = elapsed;
    if (run.committed_ms < 0 && pending.find("cuevane-probe: page-committed") != std::string::npos) {
      run.committed_ms = elapsed;
    }
    if (run.loaded_ms < 0 && pending.find("cuevane-probe: page-loaded") != std::string::npos) run.loaded_ms = elapsed;
    if (pending.find("cuevane-probe: first-paint") != std::string::npos) run.painted_ms = elapsed;
  }
  // Memory once the page has settled for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.rss_kib = status_kib(pid, "VmRSS:");
  run.anon_kib = status_kib(pid, "RssAnon:");
  ::kill(pid, SIGTERM);
  // Keep draining so the host never blocks on a full stderr pipe while it stops.
  std::thread drain([fd = fds[0]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });
  ::waitpid(pid, nullptr, 0);
  drain.join();
  ::close(fds[0]);
  std::filesystem::remove(work / "cuevane-desktop.lock");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: host_startup_bench <cuevane-desktop-app> [runs]\n");
    return 2;
  }
  std::string host = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string pattern = (std::filesystem::temp_directory_path() / "cuevane-bench-XXXXXX").string();
  std::filesystem::path work = ::mkdtemp(pattern.data());
  ::setenv("TMPDIR", work.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  ::setenv("CUEVANE_REPORT_PAGE_EVENTS", "1", 1);

  std::vector<Run> results;
  for (int i = 0; i < runs; ++i) {
    Run run = run_once(host, work);
    std::printf(
        "run %d: set-up done %.0f ms, page committed %.0f ms, loaded %.0f ms, first paint %.0f ms, "
        "host resident memory %.1f MiB (of it anonymous %.1f MiB)\n",
        i + 1, run.setup_ms, run.committed_ms, run.loaded_ms, run.painted_ms, static_cast<double>(run.rss_kib) / 1024.0,
        static_cast<double>(run.anon_kib) / 1024.0);
    std::fflush(stdout);
    results.push_back(run);
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);

  std::vector<double> paints;
  std::vector<long> memory;
  for (const auto& r : results) {
    if (r.painted_ms >= 0) paints.push_back(r.painted_ms);
    memory.push_back(r.rss_kib);
  }
  if (paints.empty()) {
    std::printf("the page never painted\n");
    return 1;
  }
  std::sort(paints.begin(), paints.end());
  std::sort(memory.begin(), memory.end());
  double load = 0;
  if (std::ifstream("/proc/loadavg") >> load) {
  }
  std::printf(
      "host start-up: first paint median %.0f ms, best %.0f ms (target under 1000 ms); host resident memory "
      "median %.1f MiB; machine load average %.1f\n",
      paints[paints.size() / 2], paints.front(), static_cast<double>(memory[memory.size() / 2]) / 1024.0, load);
  return 0;
}
