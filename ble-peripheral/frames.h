// Command and acknowledgement frames exchanged with the watch: four "|"-separated UTF-8 fields,
// at most 20 bytes. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/commands.h"

namespace cuevane::ble {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t frameMaxBytes = 20;
inline constexpr std::size_t commandIdMaxBytes = protocol::kCommandIdMaxBytes;

// A decoding failure: the six errors of the "CuevaneBle" domain, by their codes. Only the
// description leaves the helper.
enum class FrameError {
  empty = 1,
  tooLarge = 2,
  notUtf8 = 3,
  malformed = 4,
  invalidCommandId = 5,
  unknownCommand = 6,
};

// The human-readable description, the "message" of "malformed_command".
std::string_view frameErrorDescription(FrameError error);

struct CommandFrame {
  int protocolVersion;       // 1 ("PP1") or 2 ("CV2")
  std::string commandId;     // 1-12 bytes of [A-Za-z0-9._:-]
  std::string_view command;  // e.g. "NEXT_SLIDE"
  friend bool operator==(const CommandFrame&, const CommandFrame&) = default;
};

using DecodedFrame = std::variant<CommandFrame, FrameError>;

// `decodeCommandFrame`: the bytes of one write to the command characteristic.
DecodedFrame decodeCommandFrame(std::span<const std::uint8_t> value);

// `encodeAckFrame`: none when the frame would exceed frameMaxBytes. commandId is not validated.
std::optional<Bytes> encodeAckFrame(std::int64_t protocolVersion, std::string_view commandId, std::string_view status,
                                    const std::optional<std::string>& errorCode);

}  // namespace cuevane::ble
