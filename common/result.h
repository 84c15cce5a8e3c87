// Result<T>: a value or a user-facing error text, shaped like std::expected<T, std::string>
// (clang 14-16 cannot compile libstdc++'s <expected>, so we keep this small stand-in and can swap it later).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace cuevane {

// The error side, so that `return Err{"text"};` reads like std::unexpected.
struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT: implicit like expected
  Result(Err error) : v_(std::in_place_index<1>, std::move(error.text)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  std::variant<T, std::string> v_;
};

// Success without a value.
struct Ok {
  friend bool operator==(Ok, Ok) { return true; }
};
using Status = Result<Ok>;

}  // namespace cuevane
