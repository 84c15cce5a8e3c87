#include "relay/secret_file.h"

#include <fstream>

#include <sys/stat.h>

namespace cuevane::relay {

Result<std::string> read_secret_file(const std::string& path, std::string_view setting) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Err{std::string(setting) + ": cannot read \"" + path + "\""};
  if ((st.st_mode & S_IRWXO) != 0) {
    return Err{std::string(setting) + ": \"" + path + "\" is readable by other users; chmod o-rwx it"};
  }
  std::ifstream in(path);
  std::string line;
  if (!in) return Err{std::string(setting) + ": cannot read \"" + path + "\""};
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return Err{std::string(setting) + ": \"" + path + "\" is empty"};
  return line;
}

Result<Ok> load_secrets(RelayConfig& config, const std::string& credentials_dir) {
  auto from = [&credentials_dir](const std::string& setting_value, const char* credential) -> std::string {
    if (!setting_value.empty() || credentials_dir.empty()) return setting_value;
    std::string path = credentials_dir + "/" + credential;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? path : std::string();
  };
  if (auto path = from(config.store_password_file, "redis-password"); !path.empty()) {
    if (!config.store.password.empty()) {
      return Err{"--store-password-file: the --store address holds a password already; give it once"};
    }
    auto password = read_secret_file(path, "--store-password-file");
    if (!password) return Err{password.error()};
    config.store.password = *password;
  }
  if (auto path = from(config.cluster_secret_file, "cluster-secret"); !path.empty()) {
    auto secret = read_secret_file(path, "--cluster-secret-file");
    if (!secret) return Err{secret.error()};
    if (secret->size() < kClusterSecretMinLength) {
      return Err{"--cluster-secret-file: the secret must be at least " + std::to_string(kClusterSecretMinLength) +
                 " characters (e.g. head -c 32 /dev/urandom | base64)"};
    }
    config.cluster_secret = *secret;
  }
  if (config.store.shared() && config.cluster_secret.empty()) {
    return Err{"--store needs --cluster-secret-file: the same secret on every node sharing the store"};
  }
  return Ok{};
}

}  // namespace cuevane::relay
