#include "relay/resp.h"

#include <gtest/gtest.h>

namespace cuevane::relay {
namespace {

// Replies as Redis sends them, and what the parser must make of them.
struct Case {
  std::string bytes;
  RedisReply::Type type;
  std::string text;
  long long integer;
  std::size_t size;
};
const Case kReplies[] = {
    {"+OK\r\n", RedisReply::Type::status, "OK", 0, 0},
    {"-NOSCRIPT No matching script\r\n", RedisReply::Type::error, "NOSCRIPT No matching script", 0, 0},
    {":-42\r\n", RedisReply::Type::integer, "-42", -42, 0},
    {"$0\r\n\r\n", RedisReply::Type::string, "", 0, 0},
    {"$7\r\na\r\nb\r\nc\r\n", RedisReply::Type::string, "a\r\nb\r\nc", 0, 0},  // a bulk string may hold CRLF
    {"$-1\r\n", RedisReply::Type::nil, "", 0, 0},
    {"*-1\r\n", RedisReply::Type::nil, "", 0, 0},
    {"*0\r\n", RedisReply::Type::array, "", 0, 0},
    {"*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$4\r\n{\"a\"\r\n", RedisReply::Type::array, "", 0, 3},
    {"*2\r\n*2\r\n:1\r\n$-1\r\n+x\r\n", RedisReply::Type::array, "", 0, 2},
};

TEST(Resp, ReadsEveryReplyKindHoweverTheBytesAreCut) {
  for (const auto& c : kReplies) {
    // Fed whole, then cut at every byte: nothing comes out before the last byte, then the reply.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      RespParser parser;
      parser.feed(c.bytes.substr(0, cut));
      auto early = parser.next();
      ASSERT_TRUE(early) << c.bytes;
      if (cut < c.bytes.size()) {
        EXPECT_FALSE(*early) << c.bytes << " cut at " << cut;
        parser.feed(c.bytes.substr(cut));
      }
      auto got = cut < c.bytes.size() ? parser.next() : early;
      ASSERT_TRUE(got && *got) << c.bytes << " cut at " << cut;
      const RedisReply& r = **got;
      EXPECT_EQ(r.type(), c.type) << c.bytes;
      EXPECT_EQ(r.str(), c.text) << c.bytes;
      EXPECT_EQ(r.integer(), c.integer) << c.bytes;
      EXPECT_EQ(r.size(), c.size) << c.bytes;
    }
  }
  RespParser nested;
  nested.feed("*2\r\n*2\r\n:1\r\n$-1\r\n+x\r\n");
  auto r = nested.next();
  EXPECT_EQ(r->value().at(0).at(0).integer(), 1);
  EXPECT_TRUE(r->value().at(0).at(1).nil());
  EXPECT_EQ(r->value().at(1).str(), "x");
  EXPECT_TRUE(r->value().at(5).nil());  // past the end
}

TEST(Resp, PipelinedRepliesComeOutInOrder) {
  RespParser parser;
  parser.feed("+PONG\r\n:1\r\n$3\r\nabc\r\n:");
  EXPECT_EQ((*parser.next())->str(), "PONG");
  EXPECT_EQ((*parser.next())->integer(), 1);
  EXPECT_EQ((*parser.next())->str(), "abc");
  EXPECT_FALSE(*parser.next());
  parser.feed("2\r\n");
  EXPECT_EQ((*parser.next())->integer(), 2);
}

TEST(Resp, AStreamThatIsNotRespIsAnError) {
  const char* const cases[] = {
      "?what\r\n",                                                           // no such type
      ":12x\r\n",                                                            // not an integer
      "$3\r\nabcd\r\n",                                                      // length and data disagree
      "$-2\r\n",                                                             // no such length
      "$99999999999\r\n",                                                    // larger than anything the relay stores
      "*2000\r\n",                                                           // more elements than any reply of ours
      "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",  // nested too deep
  };
  for (const char* bytes : cases) {
    RespParser parser;
    parser.feed(bytes);
    EXPECT_FALSE(parser.next()) << bytes;
  }
}

TEST(Resp, CommandsAreArraysOfBulkStrings) {
  EXPECT_EQ(resp_command({"PUBLISH", "ch", "a\r\nb", ""}),
            "*4\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$4\r\na\r\nb\r\n$0\r\n\r\n");
}

}  // namespace
}  // namespace cuevane::relay
