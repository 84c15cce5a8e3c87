#include "relay/config.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/forwarded_for.h"
#include "relay/secret_file.h"

namespace cuevane::relay {
namespace {

TEST(RelayArgs, DefaultsListenOnLoopback) {
  auto r = parse_relay_args({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.host, "127.0.0.1");
  EXPECT_EQ(r->config.port, 8787);
  EXPECT_FALSE(r->config.trust_forwarded_for);
}

TEST(RelayArgs, ReadsFlagsInBothSpellings) {
  auto r = parse_relay_args({"--listen", "0.0.0.0:0", "--threads=4", "--pairing-code-ttl", "0.25", "--max-body", "1024",
                             "--trust-forwarded-for", "--listen=[::1]:9000"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->config.host, "::1");
  EXPECT_EQ(r->config.port, 9000);
  EXPECT_EQ(r->config.threads, 4u);
  EXPECT_EQ(r->config.pairing_code_ttl, Millis{250});
  EXPECT_EQ(r->config.max_body, 1024u);
  EXPECT_TRUE(r->config.trust_forwarded_for);
  EXPECT_TRUE(parse_relay_args({"--help"})->help);
}

TEST(RelayArgs, StoreAddressDefaultsToMemoryAndReadsRedisUrls) {
  EXPECT_FALSE(parse_relay_args({})->config.store.shared());
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    unsigned db;
  };
  const Case cases[] = {
      {"redis://10.0.0.5:6380/2", "10.0.0.5", 6380, 2},
      {"redis://cache", "cache", 6379, 0},
      {"redis://[::1]:7000", "::1", 7000, 0},
      {"redis://[::1]", "::1", 6379, 0},
      {"rediss://relay@cache.internal:6380/1", "cache.internal", 6380, 1},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_args({"--store", c.url});
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r->config.store.host, c.host);
    EXPECT_EQ(r->config.store.port, c.port);
    EXPECT_EQ(r->config.store.db, c.db);
    EXPECT_EQ(r->config.store.tls, std::string(c.url).rfind("rediss", 0) == 0);
  }
  auto address = parse_store_address("rediss://relay%40eu:p%3Ass%2Fw%25rd@cache:6380/3");
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(address->user, "relay@eu");
  EXPECT_EQ(address->password, "p:ss/w%rd");
  EXPECT_EQ(address->host, "cache");
  EXPECT_FALSE(parse_store_address("redis://u:%4@cache"));  // a broken escape
}

TEST(RelayArgs, RejectsBadInputWithTheFlagNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  };
  const Case cases[] = {
      {{"--listen", "8787"}, "--listen"},
      {{"--listen", "h:70000"}, "--listen port"},
      {{"--threads", "0"}, "--threads"},
      {{"--threads", "2.5"}, "--threads"},
      {{"--max-body", "abc"}, "--max-body"},
      {{"--command-timeout", "120"}, "--command-timeout"},
      {{"--pairing-code-ttl"}, "--pairing-code-ttl needs a value"},
      {{"--frobnicate"}, "unknown option"},
      {{"--store", "http://h:1"}, "--store"},
      {{"--store", "redis://:6379"}, "--store"},
      {{"--store", "redis://h:0"}, "--store"},
      {{"--store", "redis://h:1/x"}, "--store"},
      {{"--trusted-proxies", "10.0.0.0/33"}, "--trusted-proxies"},
      {{"--trusted-proxies", "proxy.example.org"}, "--trusted-proxies"},
      {{"--store-timeout", "0"}, "--store-timeout"},
      {{"--legacy-nodes=perhaps"}, "--legacy-nodes needs true or false"},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_args(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_NE(r.error().text().find(c.mentions), std::string::npos) << r.error();
  }
}

TEST(RelayArgs, PublicUrlIsAnHttpBaseAddress) {
  EXPECT_EQ(parse_relay_args({})->config.public_url, "");
  const std::pair<const char*, const char*> accepted[] = {
      {"https://relay.example.org", "https://relay.example.org"},
      {"https://relay.example.org/", "https://relay.example.org"},
      {"http://192.168.1.20:8787", "http://192.168.1.20:8787"},
      {"https://example.org/cuevane//", "https://example.org/cuevane"},
      {"http://[fd00::5]:8787", "http://[fd00::5]:8787"},
  };
  for (const auto& [given, kept] : accepted) {
    auto r = parse_relay_args({"--public-url", given});
    ASSERT_TRUE(r) << given << ": " << r.error();
    EXPECT_EQ(r->config.public_url, kept);
  }
  // Anything that could not be a plain base address, or could carry markup or a second URL part.
  for (const char* refused :
       {"relay.example.org", "ws://relay.example.org", "https://", "https:///x", "https://:443", "https://a.org/?x=1",
        "https://a.org/#x", "https://a b.org", "https://a.org/\"<x>", "https://caf\xc3\xa9.org"}) {
    auto r = parse_relay_args({"--public-url", refused});
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().text().find("--public-url"), std::string::npos) << r.error();
  }
}

// A configuration file on disk for one test.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char name[] = "/tmp/cuevane-relay-conf-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RelayArgs, ConfigFileSetsTheSameKeysAndTheCommandLineOverridesIt) {
  ConfigFile file(
      "# the relay behind nginx\n"
      "listen = 127.0.0.1:9100\n"
      "\n"
      "  max-sessions-per-address = 7   # a comment after a value\n"
      "trust-forwarded-for = true\n"
      "unpaired-resume-window=2.5\n"
      "threads = 3\n");
  auto r = parse_relay_args({"--threads", "5", "--config", file.path()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->config.port, 9100);
  EXPECT_EQ(r->config.max_sessions_per_address, 7u);
  EXPECT_TRUE(r->config.trust_forwarded_for);
  EXPECT_EQ(r->config.unpaired_resume_window, Millis{2500});
  EXPECT_EQ(r->config.threads, 5u);  // the command line wins, wherever --config stands

  r = parse_relay_args({"--config=" + file.path(), "--trust-forwarded-for=false", "--resume-window", "1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->config.trust_forwarded_for);
  EXPECT_EQ(r->config.unpaired_resume_window, Millis{1000});  // never longer than the resume window
}

TEST(RelayArgs, ConfigFileErrorsNameTheFileLineAndKey) {
  struct Case {
    std::string text;
    const char* mentions;
  };
  const Case cases[] = {
      {"listen = 127.0.0.1:1\nfrobnicate = 3\n", ":2: unknown key \"frobnicate\""},
      {"max-sessions\n", ":1: needs \"key = value\""},
      {"--threads = 2\n", ":1: unknown key"},
      {"config = /etc/other.conf\n", ":1: unknown key \"config\""},
      {"threads = many\n", ":1: --threads needs a number"},
      {"trust-forwarded-for = maybe\n", ":1: --trust-forwarded-for needs true or false"},
  };
  for (const auto& c : cases) {
    ConfigFile file(c.text);
    auto r = parse_relay_args({"--config", file.path()});
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(file.path() + c.mentions), std::string::npos) << r.error();
  }
  auto missing = parse_relay_args({"--config", "/nonexistent/relay.conf"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("/nonexistent/relay.conf"), std::string::npos);
}

TEST(RelayArgs, ARedisPasswordNeverComesFromWhereOtherUsersCanReadIt) {
  const std::string url = "redis://relay:s3cret@10.0.0.5:6379/0";
  // The command line is every user's to read (ps), and the error does not repeat the password.
  auto command_line = parse_relay_args({"--store", url});
  ASSERT_FALSE(command_line);
  EXPECT_NE(command_line.error().text().find("--store-password-file"), std::string::npos);
  EXPECT_EQ(command_line.error().text().find("s3cret"), std::string::npos);
  ConfigFile file("store = " + url + "\n");
  chmod(file.path().c_str(), 0644);
  auto readable = parse_relay_args({"--config", file.path()});
  ASSERT_FALSE(readable);
  EXPECT_NE(readable.error().text().find("readable by other users"), std::string::npos) << readable.error();
  chmod(file.path().c_str(), 0640);
  auto private_file = parse_relay_args({"--config", file.path()});
  ASSERT_TRUE(private_file) << private_file.error();
  EXPECT_EQ(private_file->config.store.user, "relay");
  EXPECT_EQ(private_file->config.store.password, "s3cret");
}

// A private folder standing for $CREDENTIALS_DIRECTORY, with files of the given modes.
class SecretFiles {
 public:
  SecretFiles() {
    char name[] = "/tmp/cuevane-relay-secrets-XXXXXX";
    dir_ = mkdtemp(name);
  }
  ~SecretFiles() { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(RelaySecrets, ComeFromPrivateFilesOrTheServiceCredentials) {
  const std::string secret = "0123456789abcdef0123456789abcdef-cluster";
  SecretFiles files;
  RelayConfig shared;
  shared.store.host = "10.0.0.5";
  // Named by the settings.
  RelayConfig c = shared;
  c.cluster_secret_file = files.write("mine", secret + "\n");
  c.store_password_file = files.write("pw", "redis-password\r\n");
  ASSERT_TRUE(load_secrets(c, ""));
  EXPECT_EQ(c.cluster_secret, secret);
  EXPECT_EQ(c.store.password, "redis-password");
  // Under systemd, from LoadCredential= by their purpose.
  files.write("cluster-secret", secret);
  files.write("redis-password", "from-credentials");
  c = shared;
  ASSERT_TRUE(load_secrets(c, files.dir()));
  EXPECT_EQ(c.cluster_secret, secret);
  EXPECT_EQ(c.store.password, "from-credentials");

  struct Case {
    std::string secret_file;
    std::string password_file;
    std::string url_password;
    const char* mentions;
  };
  const Case cases[] = {
      {"", "", "", "--store needs --cluster-secret-file"},
      {files.write("short", "too-short"), "", "", "at least 32 characters"},
      {files.write("open", secret, 0644), "", "", "readable by other users"},
      {files.write("empty", ""), "", "", "is empty"},
      {files.dir() + "/missing", "", "", "cannot read"},
      {files.write("ok", secret), files.write("pw2", "x"), "in-url", "give it once"},
  };
  for (const auto& k : cases) {
    c = shared;
    c.cluster_secret_file = k.secret_file;
    c.store_password_file = k.password_file;
    c.store.password = k.url_password;
    auto r = load_secrets(c, "");
    ASSERT_FALSE(r) << k.mentions;
    EXPECT_NE(r.error().text().find(k.mentions), std::string::npos) << r.error();
    EXPECT_EQ(r.error().text().find(secret), std::string::npos) << "an error must not show the secret";
  }
  // One node alone needs no secret.
  RelayConfig alone;
  EXPECT_TRUE(load_secrets(alone, ""));
}

TEST(RelayArgs, TheShippedConfigurationAndEveryKeyItSuggestsAreAccepted) {
  std::ifstream in(CUEVANE_RELAY_DEFAULT_CONF);
  ASSERT_TRUE(in);
  std::string text, line, uncommented;
  while (std::getline(in, line)) {
    text += line + "\n";
    // "# key = value  # note" suggests a setting; prose comments do not look like that.
    if (std::regex_search(line, std::regex("^# [a-z][a-z-]* = "))) uncommented += line.substr(2) + "\n";
  }
  auto shipped = parse_relay_args({"--config", CUEVANE_RELAY_DEFAULT_CONF});
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(shipped->config.host, "127.0.0.1");  // behind a TLS terminator, never exposed itself
  // Only the terminator's own connections may name their clients: were the relay reachable
  // otherwise (another listen address), a client reaching it directly is counted by its own.
  EXPECT_FALSE(shipped->config.trust_forwarded_for);
  ASSERT_FALSE(shipped->config.trusted_proxies.empty());
  for (const char* outsider : {"192.0.2.1", "10.0.0.1", "2001:db8::1"}) {
    EXPECT_FALSE(trusts_forwarded_for(shipped->config, boost::asio::ip::make_address(outsider))) << outsider;
  }
  EXPECT_TRUE(trusts_forwarded_for(shipped->config, boost::asio::ip::make_address("127.0.0.1")));
  ASSERT_NE(uncommented, "");
  ConfigFile all(text + uncommented);
  auto r = parse_relay_args({"--config", all.path()});
  EXPECT_TRUE(r) << r.error();
}

std::string file_text(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "65,536" for 65536, as the documents write figures.
std::string with_commas(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

TEST(RelayArgs, TheServiceUnitConfinesTheRelayToWhatTheShippedConfigurationNeeds) {
  std::map<std::string, std::vector<std::string>> unit;
  std::istringstream lines(file_text(CUEVANE_RELAY_SERVICE_UNIT));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    unit[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  auto shipped = parse_relay_args({"--config", CUEVANE_RELAY_DEFAULT_CONF});
  ASSERT_TRUE(shipped) << shipped.error();
  // Packets only to and from where the relay listens (and its store, if any).
  EXPECT_EQ(unit["IPAddressDeny"], std::vector<std::string>{"any"});
  EXPECT_EQ(unit["IPAddressAllow"], std::vector<std::string>{"localhost"});
  EXPECT_TRUE(boost::asio::ip::make_address(shipped->config.host).is_loopback());
  EXPECT_TRUE(!shipped->config.store.shared() || shipped->config.store.host.rfind("127.", 0) == 0);
  // Redis is reached over TCP, never a Unix socket.
  ASSERT_EQ(unit["RestrictAddressFamilies"].size(), 1u);
  EXPECT_EQ(unit["RestrictAddressFamilies"][0].find("AF_UNIX"), std::string::npos);
  for (const char* bounded : {"MemoryMax", "TasksMax", "PrivateMounts", "LimitNOFILE"}) {
    EXPECT_EQ(unit[bounded].size(), 1u) << bounded;
  }
  // The documented connection arithmetic is the unit's descriptor limit's.
  ASSERT_EQ(unit["LimitNOFILE"].size(), 1u);
  std::size_t descriptors = std::stoul(unit["LimitNOFILE"][0]);
  std::string doc = file_text(CUEVANE_RELAY_PROTOCOL_DOC);
  for (std::size_t figure : {descriptors, descriptors - 64, (descriptors - 64) / 2}) {
    EXPECT_NE(doc.find(with_commas(figure)), std::string::npos) << with_commas(figure);
  }
}

TEST(RelayArgs, OneAddressNeverHoldsHalfTheRelay) {
  const std::tuple<const char*, const char*, std::size_t> cases[] = {
      {"100000", "50", 50},  // the defaults
      {"60", "50", 29},      // the flag would let one address fill most of the relay
      {"2", "50", 1},
  };
  for (const auto& [max, per, expected] : cases) {
    auto r = parse_relay_args({"--max-sessions", max, "--max-sessions-per-address", per});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sessions_per_address(r->config), expected) << max;
  }
}

TEST(RelayArgs, HelpListsEveryFlag) {
  const char* flags[] = {"--listen",
                         "--threads",
                         "--pairing-code-ttl",
                         "--session-ttl",
                         "--resume-window",
                         "--command-timeout",
                         "--idle-timeout",
                         "--request-timeout",
                         "--max-body",
                         "--max-message",
                         "--max-sessions",
                         "--max-pending-commands",
                         "--pair-attempts",
                         "--pair-failures-global",
                         "--pair-window",
                         "--trust-forwarded-for",
                         "--trusted-proxies",
                         "--max-connections",
                         "--max-connections-per-address",
                         "--max-sessions-per-address",
                         "--session-creations-per-address",
                         "--session-creation-window",
                         "--unpaired-resume-window",
                         "--store",
                         "--store-password-file",
                         "--store-ca-file",
                         "--store-timeout",
                         "--cluster-secret-file",
                         "--legacy-nodes",
                         "--config",
                         "--help"};
  for (const char* f : flags) EXPECT_NE(relay_usage().find(std::string(f) + " "), std::string::npos) << f;
}

}  // namespace
}  // namespace cuevane::relay
