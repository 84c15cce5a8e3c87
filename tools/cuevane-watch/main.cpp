// cuevane-watch: plays the watch against a relay (pair, send commands, leave).
#include <iostream>

#include "tools/cuevane-watch/watch_cli.h"

int main(int argc, char** argv) {
  auto parsed = cuevane::watch::parse_watch_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::cerr << "cuevane-watch: " << parsed.error() << "\n";
    return 2;
  }
  if (parsed->help) {
    std::cout << cuevane::watch::watch_usage();
    return 0;
  }
  return cuevane::watch::run_watch(*parsed);
}
