// What the nodes of one relay cluster derive from the secret they share (a setting, never logged):
// the names of pairing codes in Redis (a keyed hash, so reading Redis yields no live code), the
// code sealed into a session's record (so another node can show it when the desktop resumes
// there), and the MAC on every message between nodes (so publishing on Redis forges nothing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cuevane::relay {

class ClusterKeys {
 public:
  explicit ClusterKeys(std::string_view secret);

  // The code's name in Redis: HMAC-SHA256, hex.
  std::string code_id(std::string_view code) const;
  // The code encrypted for the session's record; only a node with the secret reads it back.
  std::string seal_code(std::string_view code, std::string_view session_id) const;
  std::optional<std::string> unseal_code(std::string_view sealed, std::string_view session_id) const;
  // HMAC-SHA256 of a node message, hex; `verify` compares in constant time.
  std::string mac(std::string_view message) const;
  bool verify(std::string_view message, std::string_view mac) const;

 private:
  std::string code_key_;
  std::string seal_key_;
  std::string message_key_;
};

}  // namespace cuevane::relay
