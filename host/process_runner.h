// Runs small helper programs (/bin/kill) to completion. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <spawn.h>

#include "common/system_text.h"

namespace cuevane::host {

enum class ProgramOutput { Inherit, Discard };

// The program's exit status, or none when it could not be started or did not exit normally.
std::optional<int> run_program(const std::string& path, const std::vector<std::string>& args,
                               ProgramOutput output);

// Spawn attributes for every child of the host: default SIGPIPE handling (the host ignores it,
// its children should not inherit that) and no blocked signals; optionally a process group of its
// own, so that a terminal's Ctrl+C reaches only the host, which then stops the child in order.
// Owns the attribute object.
class ChildSpawnAttributes {
 public:
  explicit ChildSpawnAttributes(bool own_process_group = false);
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace cuevane::host
