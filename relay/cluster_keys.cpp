/*
 * Derives three separate keys from the cluster's shared secret with HMAC-SHA256 and uses them to
 * name pairing codes, seal them and authenticate node messages. Nodes with the same secret compute
 * the same keys, so no key has to be exchanged. Raw digests stay inside; every result handed out
 * is lowercase hex.
 */
#include "relay/cluster_keys.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "relay/secure_random.h"

namespace cuevane::relay {
namespace {

// Returns the 32 raw bytes of the digest. On failure it stops the process, so no caller ever goes
// on with an empty key or MAC.
std::string hmac(std::string_view key, std::string_view data) {
  // Fetched once, as for the secrets' hash.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (sha256 == nullptr ||
      HMAC(sha256, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &size) == nullptr) {
    std::fputs("cuevane-relay: HMAC-SHA256 is unavailable; stopping\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

constexpr char kHex[] = "0123456789abcdef";

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Accepts only the lowercase digits that hex produces; anything else, uppercase included, gives
// -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// One key per use, so a value computed for one purpose never serves another.
ClusterKeys::ClusterKeys(std::string_view secret)
    : code_key_(hmac(secret, "cuevane pairing code names")),
      seal_key_(hmac(secret, "cuevane sealed pairing codes")),
      message_key_(hmac(secret, "cuevane node messages")) {}

std::string ClusterKeys::code_id(std::string_view code) const { return hex(hmac(code_key_, code)); }

// A one-time pad drawn from the session's id: each session seals exactly one code, and ids are
// random and never reused.
std::string ClusterKeys::seal_code(std::string_view code, std::string_view session_id) const {
  std::string pad = hmac(seal_key_, session_id);
  // The pad is 32 bytes long and must not repeat, so a longer code yields an empty string.
  if (code.size() > pad.size()) return {};
  std::string sealed(code);
  // For example, '7' (0x37) under a pad byte of 0xa2 becomes 0x95, written as "95"; the same XOR
  // in unseal_code turns it back into '7'.
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<char>(sealed[i] ^ pad[i]);
  return hex(sealed);
}

std::optional<std::string> ClusterKeys::unseal_code(std::string_view sealed, std::string_view session_id) const {
  std::string pad = hmac(seal_key_, session_id);
  if (sealed.size() % 2 != 0 || sealed.size() / 2 > pad.size()) return std::nullopt;
  std::string code;
  for (std::size_t i = 0; i < sealed.size(); i += 2) {
    int hi = hex_digit(sealed[i]), lo = hex_digit(sealed[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(((hi << 4) | lo) ^ static_cast<unsigned char>(pad[i / 2]));
    // Codes are decimal digits. A pad from another secret or session mostly gives other bytes, and
    // this check turns such a record into nullopt. seal_code does not test for digits, so a code
    // with other characters would seal but not unseal.
    if (c < '0' || c > '9') return std::nullopt;
    code.push_back(c);
  }
  return code;
}

std::string ClusterKeys::mac(std::string_view message) const { return hex(hmac(message_key_, message)); }

// Recomputes the MAC and compares the hex text, so an uppercase spelling of the same digest does
// not match.
bool ClusterKeys::verify(std::string_view message, std::string_view mac) const {
  return constant_time_equal(this->mac(message), mac);
}

}  // namespace cuevane::relay
