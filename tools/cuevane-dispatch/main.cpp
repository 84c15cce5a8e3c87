// cuevane-dispatch: one dispatch from a terminal, through the same engine and desktop backend as
// the host. Checks slide control without a watch, and drives the end-to-end tests.
#include <iostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "common/json_line.h"
#include "dispatch/engine.h"

int main(int argc, char** argv) {
  using cuevane::tools::DispatchArguments;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cuevane::tools::parse_dispatch_arguments(args);
  if (!parsed) {
    std::cerr << "cuevane-dispatch: " << parsed.error() << "\n" << cuevane::tools::kDispatchUsage;
    return 2;
  }
  if (parsed->mode == DispatchArguments::Mode::kHelp) {
    std::cout << cuevane::tools::kDispatchUsage;
    return 0;
  }

  auto system = cuevane::dispatch::make_platform_desktop_system();
  cuevane::dispatch::DispatchEngine engine(*system);
  if (parsed->mode == DispatchArguments::Mode::kList) {
    std::cout << cuevane::to_json_line(engine.list_presentation_targets()) << std::flush;
    return 0;
  }
  auto result = engine.dispatch_slide_key_blocking(parsed->command, parsed->target_id, parsed->black_screen_active);
  if (!result) {
    std::cerr << result.error() << std::endl;
    return 1;
  }
  std::cout << *result << std::endl;
  return 0;
}
