#include "ble-peripheral/event_output.h"

#include <string>

#include <unistd.h>

#include "common/json_line.h"

namespace cuevane::ble {

void StdioEventOutput::emit(const Event& event) {
  // A closed controller pipe is not our problem to report: the write simply fails.
  (void)write_all(STDOUT_FILENO, to_json_line(event));
}

void StdioEventOutput::diagnostic(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace cuevane::ble
