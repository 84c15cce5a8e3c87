// A QR code (libqrencode) as a square of modules, for the page to draw.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace cuevane::hub {

struct QrCode {
  int size = 0;         // modules per side, without the quiet zone around them
  std::string modules;  // size * size characters, row by row: '1' dark, '0' light
};

// Medium error correction: a phone camera reads it off a screen at a glance, still small.
Result<QrCode> make_qr_code(std::string_view text);

}  // namespace cuevane::hub
