/*
 * Looks up a process's short name in procfs; a failed open goes unchecked because getline then
 * leaves the string empty.
 */
#include "dispatch/linux_desktop/process_name.h"

#include <fstream>

namespace cuevane::dispatch::linux_desktop {

std::string read_process_name(std::int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace cuevane::dispatch::linux_desktop
