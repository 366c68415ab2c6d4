// Errors as values: every fallible call in the host returns Result<T>, which
// holds either its value or the plain error text that reaches the page.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace karv {

// The error text that reaches the page unchanged.
struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // These constructors are not explicit, so a function can return either a T or make_error(...)
  // directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when the Result holds an error, so check ok() before
  // calling value().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Throws std::bad_variant_access when the Result holds a value.
  const std::string& error() const { return std::get<1>(v_).text; }
  // Moves the Error out, for example to return it as a Result of another type.
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-constructed Result<void> is a success, and success() returns one.
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only call this when ok() is false, because it dereferences the optional.
  const std::string& error() const { return err_->text; }
  Error take_error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

inline Result<void> success() { return {}; }

}  // namespace karv
