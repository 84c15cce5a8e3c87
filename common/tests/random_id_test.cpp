#include "common/random_id.h"

#include <gtest/gtest.h>

#include <set>

namespace cuevane {
namespace {

TEST(RandomId, LowerCaseHexOfTheAskedLengthAndNeverRepeated) {
  for (std::size_t bytes : {std::size_t{4}, std::size_t{16}, std::size_t{300}}) {
    const std::string id = random_hex_id(bytes);
    EXPECT_EQ(id.size(), 2 * bytes);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(random_hex_id());
  EXPECT_EQ(seen.size(), 1000u);
  // 300 bytes take two reads of the random source; the second part must not be left zero.
  EXPECT_NE(random_hex_id(300).substr(512), std::string(88, '0'));
}

}  // namespace
}  // namespace cuevane
