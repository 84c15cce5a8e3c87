// Result<T, E>: a value or an error, shaped like std::expected<T, E> (clang 14-16 cannot compile
// libstdc++'s <expected>, so we keep this small stand-in and can swap it later).
//
// The usual error is `Error`: an optional code plus a sentence for the user. Code inside a process
// decides by the code; the text "CODE: sentence" is made only where the error leaves the process
// (`Error::text`), so the texts on the wire stay exactly what the page and the watch expect.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace cuevane {

// The upper-case code an error carries on the wire ("PRESENTATION_TARGET_NOT_RUNNING"). The codes
// themselves are wire vocabulary and are declared with the rest of it; an empty name means none.
struct ErrorCode {
  std::string_view name;
  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;
};

struct Error {
  ErrorCode code;       // none for an error the page has no code for
  std::string message;  // the sentence for the user

  // The text that crosses a process boundary: "CODE: message", or the message alone.
  std::string text() const {
    if (code.name.empty()) return message;
    return std::string(code.name) + ": " + message;
  }
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }
};

// The error side of a result, like std::unexpected.
template <typename E>
struct Unexpected {
  E error;
};

// An Error result: `return Err{"sentence"};` or `return Err{code, "sentence"};`.
struct Err : Unexpected<Error> {
  explicit Err(std::string message) : Unexpected<Error>{Error{{}, std::move(message)}} {}
  Err(ErrorCode code, std::string message) : Unexpected<Error>{Error{code, std::move(message)}} {}
  explicit Err(Error from) : Unexpected<Error>{std::move(from)} {}
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}                    // NOLINT: implicit like expected
  Result(Unexpected<E> error) : v_(std::in_place_index<1>, std::move(error.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {
  friend bool operator==(Ok, Ok) { return true; }
};
using Status = Result<Ok>;

}  // namespace cuevane
