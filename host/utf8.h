// UTF-8 validation for text that arrives from outside (lock file, service output).
#pragma once

#include <string_view>

namespace cuevane::host {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace cuevane::host
