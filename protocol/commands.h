// The six presentation commands every process names the same way: the token on every wire, the
// label the page and the tools show, and the one-letter code a BLE frame carries.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cuevane::protocol {

inline constexpr std::string_view kStartPresentation = "START_PRESENTATION";
inline constexpr std::string_view kNextSlide = "NEXT_SLIDE";
inline constexpr std::string_view kPreviousSlide = "PREVIOUS_SLIDE";
inline constexpr std::string_view kEndPresentation = "END_PRESENTATION";
inline constexpr std::string_view kToggleBlackScreen = "TOGGLE_BLACK_SCREEN";
inline constexpr std::string_view kPing = "PING";

struct Command {
  std::string_view token;
  std::string_view label;
  // The code in a BLE command frame; empty when no frame carries the command (PING is the page's
  // own check and never comes from a watch).
  std::string_view frame_code;
  // The frame version ("PP1" is 1, "CV2" is 2) that brought the command: a version 1 command
  // travels under any version, a version 2 one only under 2.
  int first_frame_version;
  // Short words a person may type in the tools besides the token, the label and the code.
  std::array<std::string_view, 2> short_words;
};

inline constexpr std::array<Command, 6> kCommands{{
    {kStartPresentation, "START PRESENTATION", "S", 2, {"start", {}}},
    {kNextSlide, "NEXT SLIDE", "N", 1, {"next", {}}},
    {kPreviousSlide, "PREVIOUS SLIDE", "P", 1, {"prev", "previous"}},
    {kEndPresentation, "END PRESENTATION", "X", 1, {"end", {}}},
    {kToggleBlackScreen, "TOGGLE BLACK SCREEN", "B", 2, {"black", {}}},
    {kPing, "PING", {}, 0, {}},
}};

// The entry for a token, exact and case-sensitive; none for any other text.
const Command* command_by_token(std::string_view token);

// Whether a watch may send the command (every command a frame can carry).
bool is_watch_command(std::string_view token);

// The command a frame's code stands for at that frame version, or none.
const Command* command_by_frame_code(std::string_view code, int frame_version);

// What a person may type for a command in the tools: the token, the label, the frame code or a
// short word, in any case, with spaces and hyphens taken as underscores ("next slide", "n",
// "Prev", "ping"). Gives the token.
std::optional<std::string_view> command_from_word(std::string_view word);

// The same, for the commands a watch may send: PING is none here.
std::optional<std::string> watch_command_from_word(std::string_view word);

// A watch command's id on every path (BLE frames, the relay): 1-12 bytes of A-Z a-z 0-9 . _ : -
inline constexpr std::size_t kCommandIdMaxBytes = 12;
bool valid_command_id(std::string_view id);

// Whether a watch may send the command under that frame version.
bool command_allowed(int frame_version, std::string_view token);

// The outcome words of an acknowledgement (the code that tells the watch the presentation has
// ended is kPresentationEnded, with the other error codes).
inline constexpr std::string_view kExecuted = "executed";
inline constexpr std::string_view kFailed = "failed";

// The one-letter result a watch shows for an acknowledgement: E executed, X the presentation has
// ended (frame version 2 only), D any other failure.
std::string_view ack_result_code(int frame_version, std::string_view status,
                                 const std::optional<std::string>& error_code);

}  // namespace cuevane::protocol
