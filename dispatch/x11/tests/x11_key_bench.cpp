// Prints how long one key pair takes: posted system-wide, and posted to a background process
// (activate its window, type, hand focus back). Run under tests/support/xvfb-session --wm.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "dispatch/x11/x11_desktop_system.h"
#include "gui_fixture.h"

namespace {

using namespace cuevane::dispatch::x11;
using namespace cuevane::dispatch::x11::testing;
using Clock = std::chrono::steady_clock;

// Returns how many posts succeeded; a failed post (e.g. activation slower than its bound on a
// loaded machine) is counted and reported, not timed.
template <typename Post>
int measure(const char* label, int rounds, Post post) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const bool posted = post() == cuevane::dispatch::KeyPost::kPosted;
    if (posted) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (ms.empty()) {
    std::printf("%-58s every post failed\n", label);
    return 0;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-58s n=%zu  median %.2f ms  p90 %.2f ms  max %.2f ms\n", label, ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.back());
  return static_cast<int>(ms.size());
}

}  // namespace

int main() {
  X11DesktopSystem system;
  Recorder background("firefox-esr", "Navigator", "background");
  Recorder front("Recorder", "recorder", "front");
  bring_to_front(front.window());
  constexpr int kRounds = 40;
  int posted =
      measure("key pair, system-wide (XTest)", kRounds, [&] { return system.post_key_pair_system_wide(124, 0); });
  posted += measure("key pair to a background pid (activate, post, focus back)", kRounds,
                    [&] { return system.post_key_pair_to_pid(background.pid(), 124, 0); });
  posted += measure("key pair to the front-most pid", kRounds,
                    [&] { return system.post_key_pair_to_pid(front.pid(), 124, 0); });
  const std::size_t expected = 2 * static_cast<std::size_t>(posted);
  front.wait_for_keys(expected - background.keys().size());
  const std::size_t received = front.keys().size() + background.keys().size();
  std::printf("posts that succeeded: %d of %d; key events received: %zu of %zu\n", posted, 3 * kRounds, received,
              expected);
  return posted > 0 && received == expected ? 0 : 1;
}
