/*
 * Picks the per-user state folder from the environment and creates it along with its missing
 * parents.
 */
#include "hub/src/linux/state_folder.h"

#include <cstdlib>

#include <sys/stat.h>

namespace cuevane::hub {

void make_directories(const std::string& path) {
  // Starts at 1 to skip the root slash: "/a/b" makes "/a" here and "/a/b" after the loop. Results
  // are ignored, so existing folders pass.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

std::string cuevane_state_folder() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  make_directories(base + "/cuevane");
  return base + "/cuevane";
}

}  // namespace cuevane::hub
