// Serves the page's compiled-in files on cuevane://localhost/ with the page's security policy.
#pragma once

#include <webkit2/webkit2.h>

namespace cuevane::host {

inline constexpr const char* kPageScheme = "cuevane";
inline constexpr const char* kPageUri = "cuevane://localhost/index.html";

// The page may load its own files only, style itself inline, show images from itself and data:
// URLs, and talk to nothing but the host's message channel (which is not a network connection).
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";

// Registers the scheme on `context` as secure and CORS-enabled (ES modules load from it).
void register_page_scheme(WebKitWebContext* context);

}  // namespace cuevane::host
