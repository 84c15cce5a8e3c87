/*
 * Runs tables of byte frames and acknowledgement fields through the frame codec and compares exact
 * results. Decoding turns raw bytes into either a command or one error, whose text is checked
 * separately. Encoding goes the other way, from version, id, status and error code to a frame, or
 * to nothing when it would be too long. Both directions share a 20-byte limit, which leaves 12
 * bytes for the id.
 */
#include "ble-peripheral/frames.h"

#include <gtest/gtest.h>

namespace cuevane::ble {
namespace {

// Copies byte for byte, so a literal can carry raw UTF-8. A hex escape swallows the hex digits
// that follow it; \xA9 ends where it should because '|' comes next.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct DecodeCase {
  std::string name;
  Bytes value;
  DecodedFrame expected;
};

// The first failed check decides the result: size, then UTF-8, then the frame's shape, then its
// fields. 21 bytes of 0xFF break both size and encoding and must give tooLarge; three fields with
// a 13-byte id must give malformed, not invalidCommandId.
TEST(DecodeCommandFrame, FollowsTheCheckOrderAndTheCodeTable) {
  using enum FrameError;
  // Tag, kind, code and three separators take 3+1+1+3 = 8 bytes, so a 12-byte id makes exactly 20.
  // An empty id or code still leaves four fields and fails its own check, while a trailing
  // separator adds an empty fifth field.
  const std::vector<DecodeCase> cases = {
      {"protocol 1 next", bytesOf("PP1|C|a1|N"), CommandFrame{1, "a1", "NEXT_SLIDE"}},
      {"protocol 1 previous", bytesOf("PP1|C|a1|P"), CommandFrame{1, "a1", "PREVIOUS_SLIDE"}},
      {"protocol 1 end", bytesOf("PP1|C|a1|X"), CommandFrame{1, "a1", "END_PRESENTATION"}},
      {"protocol 2 start, every id character", bytesOf("CV2|C|7.2:x-9_Z|S"),
       CommandFrame{2, "7.2:x-9_Z", "START_PRESENTATION"}},
      {"protocol 2 black screen", bytesOf("CV2|C|a1|B"), CommandFrame{2, "a1", "TOGGLE_BLACK_SCREEN"}},
      {"protocol 2 next", bytesOf("CV2|C|a1|N"), CommandFrame{2, "a1", "NEXT_SLIDE"}},
      {"20 bytes with a 12-byte id", bytesOf("PP1|C|abcdefghijkl|N"), CommandFrame{1, "abcdefghijkl", "NEXT_SLIDE"}},
      {"empty", Bytes{}, empty},
      {"21 bytes fails on size before fields", bytesOf("PP1|C|abcdefghijklm|N"), tooLarge},
      {"21 bytes under CV2", bytesOf("CV2|C|abcdefghijklm|N"), tooLarge},
      {"21 bytes of garbage is still a size error", Bytes(21, 0xFF), tooLarge},
      {"FF FE", Bytes{0xFF, 0xFE}, notUtf8},
      {"overlong slash", Bytes{'P', 'P', '1', '|', 'C', '|', 0xC0, 0xAF, '|', 'N'}, notUtf8},
      {"truncated two-byte character", Bytes{'P', 'P', '1', '|', 'C', '|', 'a', 0xC3}, notUtf8},
      {"encoded surrogate", Bytes{'P', 'P', '1', '|', 'C', '|', 0xED, 0xA0, 0x80, '|', 'N'}, notUtf8},
      {"three fields", bytesOf("PP1|C|abcdefghijklm"), malformed},
      {"five fields", bytesOf("PP1|C|a1|N|"), malformed},
      {"lower-case tag", bytesOf("pp1|C|a1|N"), malformed},
      {"lower-case kind", bytesOf("PP1|c|a1|N"), malformed},
      {"acknowledgement kind", bytesOf("PP1|A|a1|E"), malformed},
      {"empty id", bytesOf("PP1|C||N"), invalidCommandId},
      {"space in id", bytesOf("PP1|C|a b|N"), invalidCommandId},
      {"slash in id", bytesOf("PP1|C|a/b|N"), invalidCommandId},
      // 20 bytes in all: the size check passes, the id check fails on the two-byte character.
      {"two-byte character in a 12-byte id", bytesOf("PP1|C|abcdefghij\xC3\xA9|N"), invalidCommandId},
      {"S under protocol 1", bytesOf("PP1|C|a1|S"), unknownCommand},
      {"B under protocol 1", bytesOf("PP1|C|a1|B"), unknownCommand},
      {"lower-case code", bytesOf("PP1|C|a1|n"), unknownCommand},
      {"two-letter code", bytesOf("PP1|C|a1|NN"), unknownCommand},
      {"empty code", bytesOf("PP1|C|a1|"), unknownCommand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeCommandFrame(c.value), c.expected);
  }
}

// The description is what the controller reads (the "message" of "malformed_command").
TEST(DecodeCommandFrame, EachErrorHasItsDescription) {
  const std::pair<FrameError, std::string_view> cases[] = {
      {FrameError::empty, "BLE frame is empty"},           {FrameError::tooLarge, "BLE frame exceeds maximum size"},
      {FrameError::notUtf8, "BLE frame is not UTF-8"},     {FrameError::malformed, "Malformed BLE command frame"},
      {FrameError::invalidCommandId, "Invalid commandId"}, {FrameError::unknownCommand, "Unknown BLE command"},
  };
  for (const auto& [error, description] : cases) EXPECT_EQ(frameErrorDescription(error), description);
}

struct EncodeCase {
  std::int64_t protocolVersion;
  std::string commandId;
  std::string status;
  std::optional<std::string> errorCode;
  std::optional<std::string> expected;
};

TEST(EncodeAckFrame, PicksTagAndResultCodeAndEnforcesTheSize) {
  // Version 2 alone gives CV2; 0, 3 and -1 fall back to PP1. Exactly "executed" gives E even with
  // an error code present. Otherwise PRESENTATION_ENDED gives X under version 2 only, and the rest
  // gives D, so version 3 with that error yields PP1 and D.
  const std::vector<EncodeCase> cases = {
      {1, "a1", "executed", std::nullopt, "PP1|A|a1|E"},
      {2, "a1", "failed", "PRESENTATION_ENDED", "CV2|A|a1|X"},
      {1, "a1", "failed", "PRESENTATION_ENDED", "PP1|A|a1|D"},
      {2, "a1", "executed", "PRESENTATION_ENDED", "CV2|A|a1|E"},
      {1, "a1", "Executed", std::nullopt, "PP1|A|a1|D"},
      {2, "a1", "failed", std::nullopt, "CV2|A|a1|D"},
      {2, "a1", "failed", "OTHER", "CV2|A|a1|D"},
      {0, "a1", "executed", std::nullopt, "PP1|A|a1|E"},
      {3, "a1", "failed", "PRESENTATION_ENDED", "PP1|A|a1|D"},
      {-1, "a1", "executed", std::nullopt, "PP1|A|a1|E"},
      {1, "abcdefghijkl", "executed", std::nullopt, "PP1|A|abcdefghijkl|E"},
      {1, "abcdefghijklm", "executed", std::nullopt, std::nullopt},
      // Not validated, only measured: 11 characters but 12 bytes still fit.
      {1, "abcdefghij\xC3\xA9", "failed", std::nullopt, "PP1|A|abcdefghij\xC3\xA9|D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandId + " " + c.status + " v" + std::to_string(c.protocolVersion));
    auto frame = encodeAckFrame(c.protocolVersion, c.commandId, c.status, c.errorCode);
    // Must be an ASSERT: it guarantees that expected holds a value before it is dereferenced
    // below.
    ASSERT_EQ(frame.has_value(), c.expected.has_value());
    if (frame) {
      EXPECT_EQ(std::string(frame->begin(), frame->end()), *c.expected);
    }
  }
}

}  // namespace
}  // namespace cuevane::ble
