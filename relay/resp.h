// RESP2, the protocol Redis speaks: commands out as arrays of bulk strings, replies in as a
// tree of statuses, errors, integers, bulk strings, nils and arrays. Incremental: bytes go in as
// they arrive and whole replies come out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cuevane::relay {

class RedisReply {
 public:
  enum class Type { nil, status, error, integer, string, array };
  RedisReply() = default;
  RedisReply(Type type, std::string text, long long integer = 0)
      : type_(type), integer_(integer), text_(std::move(text)) {}
  explicit RedisReply(std::vector<RedisReply> items) : type_(Type::array), items_(std::move(items)) {}

  Type type() const { return type_; }
  bool nil() const { return type_ == Type::nil; }
  bool is_error() const { return type_ == Type::error; }
  long long integer() const { return type_ == Type::integer ? integer_ : 0; }
  // A status, error or bulk string's text; an integer as text; empty otherwise.
  std::string str() const;
  std::size_t size() const { return items_.size(); }
  // An array's element; a nil reply past its end.
  const RedisReply& at(std::size_t i) const;

 private:
  Type type_ = Type::nil;
  long long integer_ = 0;
  std::string text_;
  std::vector<RedisReply> items_;
};

// One command as RESP: an array of bulk strings.
std::string resp_command(const std::vector<std::string>& args);

class RespParser {
 public:
  // Far above anything the relay stores or receives; more means the stream is broken.
  static constexpr std::size_t kMaxBulk = 1 << 20;
  static constexpr std::size_t kMaxItems = 1024;
  static constexpr int kMaxDepth = 8;

  void feed(std::string_view bytes);
  // The next whole reply; none while it has not all arrived; an error when the bytes are not RESP
  // (the connection cannot be trusted any more).
  Result<std::optional<RedisReply>> next();

 private:
  enum class Step { done, more, broken };
  Step parse(std::size_t& pos, int depth, RedisReply& out) const;
  std::optional<std::string_view> line(std::size_t& pos) const;

  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace cuevane::relay
