// The remote-desktop portal's restore token, kept between starts in the user's state folder so that
// a desktop which persists the user's consent is not asked again. The token stands for that consent:
// only its owner may read it (file mode 0600, folder 0700), and it is never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cuevane::dispatch::wayland::portal {

// $XDG_STATE_HOME/cuevane/remote-desktop-token, else ~/.local/state/cuevane/remote-desktop-token;
// none without either (a relative XDG_STATE_HOME is ignored, as the base directory rules say).
std::optional<std::filesystem::path> restore_token_path(const char* xdg_state_home, const char* home);
// The same from this process's environment.
std::optional<std::filesystem::path> default_restore_token_path();

// Whether `text` can be a token: what a portal hands out, nothing that could upset a D-Bus string.
bool is_restore_token(std::string_view text);

class RestoreTokenFile {
 public:
  explicit RestoreTokenFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // The stored token; none when there is none, it cannot be read, or the file holds something else.
  std::optional<std::string> read() const;
  // Stores `token` in place of the one before, whole or not at all.
  Status write(std::string_view token) const;
  // Forgets the stored token (a token is good for one restore).
  void remove() const;

 private:
  std::filesystem::path path_;
};

}  // namespace cuevane::dispatch::wayland::portal
