#include "relay/cluster_keys.h"

#include <gtest/gtest.h>

namespace cuevane::relay {
namespace {

const ClusterKeys kOurs("our-cluster-secret-0123456789abcdef0123456789");
const ClusterKeys kTheirs("another-cluster-secret-0123456789abcdef01234");

TEST(ClusterKeys, CodeNamesAreKeyedHashesOnlyTheSecretReproduces) {
  auto name = kOurs.code_id("482913");
  EXPECT_EQ(name, kOurs.code_id("482913"));  // every node of the cluster finds the same key
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find("482913"), std::string::npos);
  EXPECT_NE(name, kOurs.code_id("482914"));
  EXPECT_NE(name, kTheirs.code_id("482913"));
}

TEST(ClusterKeys, ASealedCodeOpensOnlyWithTheSecretAndItsSession) {
  auto sealed = kOurs.seal_code("007215", "sessionA");
  EXPECT_EQ(sealed.find("007215"), std::string::npos);
  EXPECT_EQ(kOurs.unseal_code(sealed, "sessionA"), "007215");
  EXPECT_NE(kOurs.seal_code("007215", "sessionB"), sealed);  // no two sessions share a pad
  // The wrong key or session gives no code, or not this one.
  EXPECT_NE(kTheirs.unseal_code(sealed, "sessionA").value_or(""), "007215");
  EXPECT_NE(kOurs.unseal_code(sealed, "sessionB").value_or(""), "007215");
  EXPECT_FALSE(kOurs.unseal_code("zz", "sessionA"));
  EXPECT_FALSE(kOurs.unseal_code("abc", "sessionA"));
}

TEST(ClusterKeys, AMessageVerifiesOnlyUnchangedAndUnderTheSameSecret) {
  const std::string text = R"({"format":2,"type":"release"})";
  auto mac = kOurs.mac(text);
  EXPECT_TRUE(kOurs.verify(text, mac));
  EXPECT_FALSE(kOurs.verify(text + " ", mac));
  EXPECT_FALSE(kTheirs.verify(text, mac));
  EXPECT_FALSE(kOurs.verify(text, ""));
  EXPECT_FALSE(kOurs.verify(text, mac.substr(0, 63) + (mac.back() == '0' ? "1" : "0")));
}

}  // namespace
}  // namespace cuevane::relay
