// Finds the desktop service executable: beside the host executable first (a build folder), then
// in the installed product's private program folder, then under the working directory (the
// layouts used while developing).
#pragma once

#include <filesystem>

#include "common/result.h"

namespace cuevane::host {

inline constexpr const char* kServiceFileName = "cuevane-hub";

// Pure over its inputs so tests can point it at any tree; the metadata checks use the real file system.
Result<std::filesystem::path> locate_desktop_service(const Result<std::filesystem::path>& own_executable,
                                                     const Result<std::filesystem::path>& working_directory);

// The same for this process: /proc/self/exe and the current directory.
Result<std::filesystem::path> locate_desktop_service();

// This process's executable, from /proc/self/exe.
Result<std::filesystem::path> own_executable_path();

}  // namespace cuevane::host
