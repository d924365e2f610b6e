#pragma once

// Failures are values carrying a display text. Each layer prefixes the step
// that failed: with_prefix("rename:", err) gives "rename: <err>".

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace shell {

// The failures that code tells apart; any other is told by its text alone.
enum class ErrorKind { other, runtime_missing };

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::other;
};

inline Error error(std::string text) {
  return Error{std::move(text)};
}

// "<prefix> <text>", the convention for every layered error.
inline Error with_prefix(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += ' ';
  text += inner.text;
  return Error{std::move(text), inner.kind};
}
inline Error with_prefix(std::string_view prefix, std::string_view inner) {
  return with_prefix(prefix, Error{std::string(inner)});
}

class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // Picking the alternative by index keeps the two sides apart even if T can itself be built from
  // an Error, as a nested Result can.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  // Moving the value out leaves the variant on index 0, so ok() stays true afterwards although the
  // value is moved-from.
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

  // The failure's display text; empty on success.
  const std::string& error() const noexcept {
    // Static, so the returned reference outlives the call. An Error may carry empty text too, so
    // test ok() rather than this string.
    static const std::string empty;
    return ok() ? empty : std::get<1>(v_).text;
  }
  const Error& error_value() const {
    if (ok()) throw BadResultAccess("result holds a value");
    return std::get<1>(v_);
  }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess("result holds an error: " + std::get<1>(v_).text);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // No stored error means success, so a default-constructed result is a success.
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const noexcept {
    static const std::string empty;
    return err_ ? err_->text : empty;
  }
  const Error& error_value() const {
    if (!err_) throw BadResultAccess("result holds no error");
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

inline Result<void> success() {
  return {};
}

// Lets a failure go where nothing is left to do about it: the call was
// best-effort (a job for a loop that has ended, a hint to the system).
template <class Outcome>
void best_effort(const Outcome&) {}

}  // namespace shell
