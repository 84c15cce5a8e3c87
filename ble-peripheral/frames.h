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
inline constexpr std::string_view frameErrorDomain = "CuevaneBle";

// A decoding failure. Only `description` leaves the helper; domain and code are for us.
struct FrameError {
  std::string_view domain;
  int code;
  std::string_view description;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

namespace frame_errors {
inline constexpr FrameError empty{frameErrorDomain, 1, "BLE frame is empty"};
inline constexpr FrameError tooLarge{frameErrorDomain, 2, "BLE frame exceeds maximum size"};
inline constexpr FrameError notUtf8{frameErrorDomain, 3, "BLE frame is not UTF-8"};
inline constexpr FrameError malformed{frameErrorDomain, 4, "Malformed BLE command frame"};
inline constexpr FrameError invalidCommandId{frameErrorDomain, 5, "Invalid commandId"};
inline constexpr FrameError unknownCommand{frameErrorDomain, 6, "Unknown BLE command"};
}  // namespace frame_errors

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
