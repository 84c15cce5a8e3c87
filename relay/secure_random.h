// Secrets for the relay: pairing codes, session ids and tokens, all from the kernel's CSPRNG.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cuevane::relay {

// Fills `out` from getrandom(2); aborts the process if the kernel cannot give randomness,
// because a relay handing out guessable secrets is worse than no relay.
void secure_random_bytes(void* out, std::size_t n);

// Six decimal digits, uniform over 000000-999999 (rejection sampling, no modulo bias).
std::string random_pairing_code();

// base64url (no padding) of `bytes` random bytes; 32 bytes give 256 bits in 43 characters.
std::string random_token(std::size_t bytes = 32);

std::string base64url(const unsigned char* data, std::size_t n);

// SHA-256 of a secret as base64url: what a shared store keeps instead of the secret.
std::string secret_hash(std::string_view secret);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace cuevane::relay
