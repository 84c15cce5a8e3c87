// The relay's secrets (the cluster's shared secret, Redis's password) come from files, never
// from the command line, where every user sees them: a file named by a setting, or the systemd
// credential of the same purpose (LoadCredential=, in $CREDENTIALS_DIRECTORY), which keeps the
// file readable by root alone on disk.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "relay/config.h"

namespace cuevane::relay {

// Nodes sharing a store seal their messages with HMAC-SHA256 keyed by the cluster secret: it must
// be at least this long (the packaged one is 32 random bytes, base64).
inline constexpr std::size_t kClusterSecretMinLength = 32;

// The first line of `path`, which other users must not be able to read; `setting` names it in
// errors (never the secret).
Result<std::string> read_secret_file(const std::string& path, std::string_view setting);

// Fills `config.cluster_secret` and `config.store.password` from their files, or from the
// credentials in `credentials_dir` ($CREDENTIALS_DIRECTORY; empty when there is none). A shared
// store needs the cluster secret.
Result<Ok> load_secrets(RelayConfig& config, const std::string& credentials_dir);

}  // namespace cuevane::relay
