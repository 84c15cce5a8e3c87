// The kernel's name for a process (/proc/<pid>/comm: the executable's name, truncated to 15 bytes),
// which tells a program apart when its window's class or app id does not.
#pragma once

#include <cstdint>
#include <string>

namespace cuevane::dispatch::linux_desktop {

// Empty when the process is gone or not ours to read.
std::string read_process_name(std::int32_t pid);

}  // namespace cuevane::dispatch::linux_desktop
