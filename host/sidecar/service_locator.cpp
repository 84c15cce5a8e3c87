#include "host/sidecar/service_locator.h"

#include <cerrno>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

#include "common/system_text.h"
#include "host/app_identity.h"

namespace cuevane::host {
namespace {

namespace fs = std::filesystem;

// A directory of that name counts too: only that the path resolves matters here.
bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<fs::path> working_directory_path() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    return Err{"Failed to resolve current directory: " + system_error_text(errno)};
  }
  return fs::path(buffer);
}

}  // namespace

Result<fs::path> own_executable_path() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length < 0) return Err{"Failed to resolve Cuevane executable path: " + system_error_text(errno)};
  return fs::path(std::string(buffer, static_cast<size_t>(length)));
}

Result<fs::path> locate_desktop_service(const Result<fs::path>& own_executable,
                                        const Result<fs::path>& working_directory) {
  if (!own_executable) return Err{own_executable.error()};
  if (own_executable->has_parent_path()) {
    fs::path beside = own_executable->parent_path() / kServiceFileName;
    if (metadata_readable(beside)) return beside;
    fs::path installed = own_executable->parent_path() / kLibexecFolderFromBin / kServiceFileName;
    if (metadata_readable(installed)) return installed;
  }
  if (!working_directory) return Err{working_directory.error()};
  // Joined as they are, ".." left in place.
  for (const char* folder : {"../../cuevane-hub/binaries", "../cuevane-hub/binaries", "apps/cuevane-hub/binaries"}) {
    fs::path candidate = *working_directory / folder / kServiceFileName;
    if (metadata_readable(candidate)) return candidate;
  }
  return Err{"Cuevane desktop service executable was not found."};
}

Result<fs::path> locate_desktop_service() {
  return locate_desktop_service(own_executable_path(), working_directory_path());
}

}  // namespace cuevane::host
