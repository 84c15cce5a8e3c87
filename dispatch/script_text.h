// How the engine reads a script run and writes values into scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch {

using Script = std::vector<std::string>;

// UTF-8 text with each invalid sequence (maximal ill-formed subpart) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Strips leading and trailing Unicode White_Space from valid UTF-8 text.
std::string trim_white_space(std::string_view text);

// A run succeeded only when it started and exited with status 0.
bool script_succeeded(const ScriptResult& result);
// Standard output / standard error, decoded and trimmed.
std::string script_output_text(const ScriptResult& result);
std::string script_error_text(const ScriptResult& result);
// The output text of a run that succeeded and printed something; none otherwise.
std::optional<std::string> nonempty_output_text(const ScriptResult& result);

// Makes a value safe between double quotes in an AppleScript line: backslashes are doubled, double
// quotes get a backslash, and line breaks and tabs become their escapes so that a value can never end
// the string or the script line early.
std::string applescript_escape(std::string_view value);

}  // namespace cuevane::dispatch
