#include "consent_wait.h"

#include <string>

#include "protocol/error_codes.h"

namespace cuevane::tools {
namespace {

using dispatch::InputBlock;

Err refused(std::string sentence) { return Err(protocol::kInputPermissionRequired, std::move(sentence)); }

}  // namespace

Status wait_for_consent(dispatch::DesktopSystem& system, const std::function<void()>& waiting, ConsentWait wait) {
  if (system.is_process_trusted()) return Ok{};
  // A request already refused or ended (a kept consent the desktop revoked) is not asked again.
  if (system.input_block() == InputBlock::kConsentNeeded) system.request_process_trust();
  std::chrono::milliseconds waited{0};
  bool told = false;
  for (;;) {
    if (system.is_process_trusted()) return Ok{};
    const std::optional<InputBlock> block = system.input_block();
    if (block == InputBlock::kConsentRefused) {
      return refused(
          "The desktop's remote control request was declined, so Cuevane sent no key. Run the command again and "
          "accept the request.");
    }
    if (block == InputBlock::kSessionClosed) {
      return refused(
          "The desktop ended Cuevane's remote control before the key was sent (it was turned off, the screen was "
          "locked or the desktop's portal restarted). Run the command again to ask again.");
    }
    if (block != InputBlock::kConsentNeeded) return Ok{};  // asking cannot lift it: the engine words it
    if (waited >= wait.bound) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.bound).count();
      return refused("The desktop's remote control request was not answered within " + std::to_string(seconds) +
                     " s, so Cuevane sent no key. Run the command again and accept the request.");
    }
    if (!told && waited >= wait.quiet) {
      told = true;
      waiting();
    }
    system.sleep_for(wait.poll);
    waited += wait.poll;
  }
}

}  // namespace cuevane::tools
