#include "relay/resp.h"

#include <charconv>

namespace cuevane::relay {
namespace {

std::optional<long long> to_integer(std::string_view text) {
  long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A bulk string's or array's length: -1 (nil) up to `most`.
std::optional<long long> length(std::string_view text, std::size_t most) {
  auto n = to_integer(text);
  if (!n || *n < -1 || *n > static_cast<long long>(most)) return std::nullopt;
  return n;
}

}  // namespace

std::string RedisReply::str() const {
  if (type_ == Type::integer) return std::to_string(integer_);
  return text_;
}

const RedisReply& RedisReply::at(std::size_t i) const {
  static const RedisReply nil;
  return i < items_.size() ? items_[i] : nil;
}

std::string resp_command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

void RespParser::feed(std::string_view bytes) {
  // Drop what was parsed once it is the larger part, so the buffer does not grow with the stream.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<RedisReply>> RespParser::next() {
  std::size_t pos = consumed_;
  RedisReply reply;
  switch (parse(pos, 0, reply)) {
    case Step::more:
      return std::optional<RedisReply>();
    case Step::broken:
      return Err{"Redis sent something that is not RESP"};
    case Step::done:
      break;
  }
  consumed_ = pos;
  return std::optional<RedisReply>(std::move(reply));
}

std::optional<std::string_view> RespParser::line(std::size_t& pos) const {
  auto end = buffer_.find("\r\n", pos);
  if (end == std::string::npos) return std::nullopt;
  std::string_view text(buffer_.data() + pos, end - pos);
  pos = end + 2;
  return text;
}

RespParser::Step RespParser::parse(std::size_t& pos, int depth, RedisReply& out) const {
  if (pos >= buffer_.size()) return Step::more;
  if (depth > kMaxDepth) return Step::broken;
  char kind = buffer_[pos];
  std::size_t at = pos + 1;
  auto head = line(at);
  if (!head) return buffer_.size() - pos > kMaxBulk ? Step::broken : Step::more;
  switch (kind) {
    case '+':
      out = RedisReply(RedisReply::Type::status, std::string(*head));
      break;
    case '-':
      out = RedisReply(RedisReply::Type::error, std::string(*head));
      break;
    case ':': {
      auto v = to_integer(*head);
      if (!v) return Step::broken;
      out = RedisReply(RedisReply::Type::integer, {}, *v);
      break;
    }
    case '$': {
      auto n = length(*head, kMaxBulk);
      if (!n) return Step::broken;
      if (*n == -1) {
        out = RedisReply();
        break;
      }
      auto size = static_cast<std::size_t>(*n);
      if (buffer_.size() - at < size + 2) return Step::more;
      if (buffer_.compare(at + size, 2, "\r\n") != 0) return Step::broken;
      out = RedisReply(RedisReply::Type::string, buffer_.substr(at, size));
      at += size + 2;
      break;
    }
    case '*': {
      auto n = length(*head, kMaxItems);
      if (!n) return Step::broken;
      if (*n == -1) {
        out = RedisReply();
        break;
      }
      std::vector<RedisReply> items;
      for (long long i = 0; i < *n; ++i) {
        RedisReply item;
        if (auto step = parse(at, depth + 1, item); step != Step::done) return step;
        items.push_back(std::move(item));
      }
      out = RedisReply(std::move(items));
      break;
    }
    default:
      return Step::broken;
  }
  pos = at;
  return Step::done;
}

}  // namespace cuevane::relay
