/*
 * Tallies faults in an atomic and, under a mutex, prints a rate-limited line for some of them; the
 * pool loop reports here whatever escapes a handler, then carries on.
 */
#include "relay/faults.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <nlohmann/json.hpp>

namespace cuevane::relay {
namespace {

constexpr auto kReportEvery = std::chrono::seconds(10);

std::atomic<std::uint64_t> g_faults{0};
std::mutex g_report_mutex;
std::chrono::steady_clock::time_point g_last_report{};
std::uint64_t g_reported = 0;

std::string describe(std::exception_ptr fault) {
  try {
    // Rethrowing recovers the type; the JSON handler must precede std::exception, its base, or the
    // text would be logged.
    std::rethrow_exception(fault);
  } catch (const nlohmann::json::exception& e) {
    return "JSON error " + std::to_string(e.id);  // its text may quote what the client sent
  } catch (const std::exception& e) {
    return boost::core::demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

void note_fault(std::exception_ptr fault) {
  std::uint64_t total = ++g_faults;
  std::lock_guard lock(g_report_mutex);
  auto now = std::chrono::steady_clock::now();
  // Zero means nothing was logged yet, so the first fault passes whatever the clock reads.
  // Returning leaves g_reported alone, so the next line accounts for this fault.
  if (g_reported != 0 && now - g_last_report < kReportEvery) return;
  std::string line = "cuevane-relay: closed a connection after an unexpected error (" + describe(fault) + "); " +
                     std::to_string(total) + " so far";
  // With 1 reported and a total of 6, faults 2 to 5 were silent: 6 - 1 - 1 = 4.
  if (total - g_reported > 1) line += ", " + std::to_string(total - g_reported - 1) + " of them not shown";
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  g_last_report = now;
  g_reported = total;
}

std::uint64_t faults_so_far() { return g_faults.load(); }

void run_contained(boost::asio::io_context& io) {
  for (;;) {
    try {
      // After a throw, run() may be called again without restart().
      io.run();
      return;
    } catch (...) {
      note_fault(std::current_exception());
    }
  }
}

}  // namespace cuevane::relay
