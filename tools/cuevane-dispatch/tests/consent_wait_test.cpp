// The terminal tool's wait for a Wayland desktop's consent, against a desktop whose answer comes
// after a given time of waiting (counted in the double's sleeps, so nothing really waits).
#include "consent_wait.h"

#include <gtest/gtest.h>

#include "dispatch/tests/recording_desktop_system.h"

namespace cuevane::tools {
namespace {

using dispatch::InputBlock;
using namespace std::chrono_literals;

// A desktop that asks the user: nothing is allowed until asked, and the answer (`answer`: none for
// allowed) comes once the asker has waited `answered_after`.
class AskingDesktop final : public dispatch::testing::RecordingDesktopSystem {
 public:
  AskingDesktop(std::optional<InputBlock> before, std::optional<InputBlock> answer,
                std::chrono::milliseconds answered_after)
      : RecordingDesktopSystem(dispatch::Platform::kLinux),
        before_(before),
        answer_(answer),
        answered_after_(answered_after) {}

  bool is_process_trusted() override { return !input_block(); }
  std::optional<InputBlock> input_block() override {
    if (requests == 0) return before_;
    return waited >= answered_after_ ? answer_ : InputBlock::kConsentNeeded;
  }
  bool request_process_trust() override {
    ++requests;
    return is_process_trusted();
  }
  void sleep_for(std::chrono::milliseconds duration) override { waited += duration; }

  int requests = 0;
  std::chrono::milliseconds waited{0};

 private:
  std::optional<InputBlock> before_;
  std::optional<InputBlock> answer_;
  std::chrono::milliseconds answered_after_;
};

constexpr const char* kDeclined =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: The desktop's remote control request was declined, so Cuevane sent no "
    "key. Run the command again and accept the request.";
constexpr const char* kUnanswered =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: The desktop's remote control request was not answered within 60 s, so "
    "Cuevane sent no key. Run the command again and accept the request.";
constexpr const char* kEnded =
    "PRESENTATION_INPUT_PERMISSION_REQUIRED: The desktop ended Cuevane's remote control before the key was sent (it "
    "was turned off, the screen was locked or the desktop's portal restarted). Run the command again to ask again.";

TEST(ConsentWait, AsksOnceWaitsForTheAnswerAndSaysSoOnlyWhenTheUserMustAnswer) {
  struct Case {
    const char* what;
    std::optional<InputBlock> before, answer;
    std::chrono::milliseconds answered_after;
    std::string outcome;  // "ok" or the error's text
    int requests;
    bool told;  // whether the user was told to answer the dialog
  };
  const std::optional<InputBlock> allowed;
  const Case cases[] = {
      {"allowed in the dialog", InputBlock::kConsentNeeded, allowed, 7s, "ok", 1, true},
      {"a kept consent restored", InputBlock::kConsentNeeded, allowed, 100ms, "ok", 1, false},
      {"declined in the dialog", InputBlock::kConsentNeeded, InputBlock::kConsentRefused, 3s, kDeclined, 1, true},
      {"the session ended at once", InputBlock::kConsentNeeded, InputBlock::kSessionClosed, 200ms, kEnded, 1, false},
      {"never answered", InputBlock::kConsentNeeded, allowed, 61s, kUnanswered, 1, true},
      {"already allowed", allowed, allowed, 0ms, "ok", 0, false},
      // Asking cannot help: the engine words the cause.
      {"no way to type", InputBlock::kNoWaylandKeyboard, allowed, 0ms, "ok", 0, false},
      {"X display without XTEST", InputBlock::kNoXTest, allowed, 0ms, "ok", 0, false},
  };
  for (const Case& c : cases) {
    AskingDesktop desktop(c.before, c.answer, c.answered_after);
    int told = 0;
    const Status status = wait_for_consent(desktop, [&] { ++told; });
    EXPECT_EQ(status ? "ok" : status.error().text(), c.outcome) << c.what;
    EXPECT_EQ(desktop.requests, c.requests) << c.what;
    EXPECT_EQ(told, c.told ? 1 : 0) << c.what;
    EXPECT_LE(desktop.waited, 60s) << c.what;
  }
}

}  // namespace
}  // namespace cuevane::tools
