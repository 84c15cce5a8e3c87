// Starting, signalling and reaping the product's child processes, the same way in every process
// that has children: the host starts the desktop service, the service starts the Bluetooth helper,
// the dispatch engine runs the script runner.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "common/owned_fd.h"
#include "common/result.h"

namespace cuevane {

struct ChildSpawnOptions {
  // A process group of its own: a terminal's Ctrl+C then reaches only the parent, which stops the
  // child in order, and a KILL to the group stops whatever the child started as well.
  bool own_process_group = false;
  // The child is killed when this process dies, however it dies (Linux; elsewhere ignored).
  bool die_with_parent = false;
  // Standard input from /dev/null instead of a pipe the parent writes.
  bool stdin_from_null = false;
  // argv[0] is looked up on PATH; otherwise it is a path.
  bool search_path = false;
};

// A started child and the parent's ends of its standard streams, all close-on-exec so that no
// other child inherits them (a stray write end would keep the parent from ever seeing the end).
struct SpawnedChild {
  pid_t pid = -1;
  OwnedFd stdin_fd;  // empty when stdin is /dev/null
  OwnedFd stdout_fd;
  OwnedFd stderr_fd;
};

// Starts argv[0] with the given arguments and the parent's environment. The child gets the
// default SIGPIPE disposition (our processes ignore it; an ignored disposition would survive exec)
// and no blocked signals. A program that cannot be executed is an error here, with the system's
// text ("No such file or directory"), never a child that exits at once.
Result<SpawnedChild> spawn_child(const std::vector<std::string>& argv, const ChildSpawnOptions& options);

// Sends `signal_number` to `pid`, or to its whole process group when `whole_group` (the child must
// lead one). Pids that would address a group or every process we may signal (0, negatives) are
// refused. False when nothing was sent.
bool signal_child(pid_t pid, int signal_number, bool whole_group = false);

// Waits until `pid` ends and reaps it: its wait status, or the system's text for a failed wait.
Result<int> wait_for_child(pid_t pid);

}  // namespace cuevane
