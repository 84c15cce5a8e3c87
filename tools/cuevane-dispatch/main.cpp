// cuevane-dispatch: one dispatch from a terminal, through the same engine and desktop backend as
// the host. Checks slide control without a watch, and drives the end-to-end tests.
#include <cctype>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "common/json_line.h"
#include "consent_wait.h"
#include "dispatch/catalogue.h"
#include "dispatch/engine.h"
#include "protocol/error_codes.h"

namespace {

bool is_automatic(const std::string& word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == cuevane::dispatch::kAutomaticId;
}

}  // namespace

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
  std::optional<std::string> target_id = parsed->target_id;
  if (target_id) {
    using cuevane::dispatch::AutomaticChoice;
    if (is_automatic(*target_id)) {
      // Chosen as the page chooses, from what runs now; a terminal has no last successful target.
      const AutomaticChoice choice =
          cuevane::dispatch::resolve_automatic_target(engine.list_presentation_targets(), std::nullopt);
      if (choice.status == AutomaticChoice::Status::kAmbiguous) {
        std::cerr << cuevane::Error{cuevane::protocol::kTargetAmbiguous, choice.detail} << std::endl;
        return 1;
      }
      std::cout << "Automatic - " << choice.display_name << ": " << choice.detail << std::endl;
      target_id = choice.target_id;
    } else if (const auto* target = cuevane::dispatch::target_by_word(*system, *target_id)) {
      target_id = std::string(target->id);
    }
  }
  if (parsed->command != cuevane::dispatch::kPing) {
    const cuevane::tools::ConsentWait wait;
    const cuevane::Status allowed = cuevane::tools::wait_for_consent(
        *system,
        [&wait] {
          std::cerr << "cuevane-dispatch: your desktop asks whether Cuevane may control the keyboard; accept its "
                       "remote control request (waiting up to "
                    << std::chrono::duration_cast<std::chrono::seconds>(wait.bound).count() << " s)." << std::endl;
        },
        wait);
    if (!allowed) {
      std::cerr << allowed.error() << std::endl;
      return 1;
    }
  }
  auto result = engine.dispatch_slide_key_blocking(parsed->command, target_id, parsed->black_screen_active);
  if (!result) {
    std::cerr << result.error() << std::endl;  // the text the host would answer the page
    return 1;
  }
  std::cout << *result << std::endl;
  return 0;
}
