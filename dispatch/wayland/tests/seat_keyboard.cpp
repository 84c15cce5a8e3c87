// Holds a virtual keyboard open on the compositor's first seat until it is stopped (SIGTERM or
// SIGINT), as a real desktop's keyboard is always there: applications bind their keyboard when
// the seat shows one. Started by tests/support/sway-session --keyboard.
#include <csignal>
#include <iostream>

#include "dispatch/wayland/virtual_keyboard_channel.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  auto keyboard = cuevane::dispatch::wayland::VirtualKeyboardChannel::open();
  if (!keyboard) {
    std::cerr << "seat_keyboard: the compositor offers no virtual keyboard" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
