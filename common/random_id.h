// Unguessable ids, so that a stale or forged message cannot be matched to another by luck.
#pragma once

#include <cstddef>
#include <string>

namespace cuevane {

// `bytes` bytes from the operating system's random source as 2 * `bytes` lower-case hex digits.
std::string random_hex_id(std::size_t bytes = 16);

}  // namespace cuevane
