#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "platform/foundation/any_error.h"

namespace platform {

// The outcome of an operation that can fail: a value, or the error it failed with.
//
// Thread safety: a plain value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}         // NOLINT
  Result(AnyError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const AnyError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, AnyError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AnyError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !error_.has_value(); }
  void value() const {}
  const AnyError& error() const { return *error_; }

 private:
  std::optional<AnyError> error_;
};

}  // namespace platform
