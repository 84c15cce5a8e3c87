// How the host starts its children.
#pragma once

#include <spawn.h>

namespace cuevane::host {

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
