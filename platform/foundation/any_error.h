#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/foundation/error.h"
#include "platform/foundation/localized_error.h"

namespace platform {

// An error of any type, carried as a value: what an operation that can fail hands back to its
// caller without unwinding the stack.
//
// Its localized description follows the same rules as localizedDescription() for a thrown
// value: a LocalizedError's own errorDescription(), an Error's localizedDescription(), a
// std::exception's what().
//
// Thread safety: a plain value; copies share the immutable error they carry.
class AnyError {
 public:
  template <class E>
  requires std::derived_from<std::decay_t<E>, std::exception> ||
      std::same_as<std::decay_t<E>, Error>
      AnyError(
          E&& error)  // NOLINT(google-explicit-constructor): any error converts, as it is thrown
      : box_(std::make_shared<const Boxed<std::decay_t<E>>>(std::forward<E>(error))) {}

  // The error being handled; call only inside a catch block.
  static AnyError current();

  std::string localizedDescription() const { return box_->localizedDescription(); }

  // The carried error if it is of type E (or derives from it), else null.
  template <class E>
  const E* as() const noexcept {
    if constexpr (std::same_as<E, Error>) {
      return box_->platformError();
    } else {
      return dynamic_cast<const E*>(box_->exception());
    }
  }

  // Throws the carried error as its own type.
  [[noreturn]] void raise() const {
    box_->raise();
    std::terminate();  // not reached: every box throws
  }

 private:
  struct Box {
    virtual ~Box() = default;
    virtual std::string localizedDescription() const = 0;
    [[noreturn]] virtual void raise() const = 0;
    virtual const std::exception* exception() const noexcept { return nullptr; }
    virtual const Error* platformError() const noexcept { return nullptr; }
  };

  template <class E>
  struct Boxed final : Box {
    explicit Boxed(E e) : error(std::move(e)) {}
    std::string localizedDescription() const override {
      if constexpr (std::derived_from<E, LocalizedError>) {
        auto description = error.errorDescription();
        return description ? *std::move(description) : std::string(kGenericErrorDescription);
      } else if constexpr (std::same_as<E, Error>) {
        return error.localizedDescription();
      } else {
        return error.what();
      }
    }
    [[noreturn]] void raise() const override { throw error; }
    const std::exception* exception() const noexcept override {
      if constexpr (std::derived_from<E, std::exception>) {
        return &error;
      } else {
        return nullptr;
      }
    }
    const Error* platformError() const noexcept override {
      if constexpr (std::same_as<E, Error>) {
        return &error;
      } else {
        return nullptr;
      }
    }
    E error;
  };

  // A thrown value of a type this class cannot name, kept as it was thrown.
  struct Caught final : Box {
    explicit Caught(std::exception_ptr e) : error(std::move(e)) {}
    std::string localizedDescription() const override {
      return platform::localizedDescription(error);
    }
    [[noreturn]] void raise() const override { std::rethrow_exception(error); }
    std::exception_ptr error;
  };

  explicit AnyError(std::shared_ptr<const Box> box) : box_(std::move(box)) {}

  std::shared_ptr<const Box> box_;
};

inline AnyError AnyError::current() {
  return AnyError(std::make_shared<const Caught>(std::current_exception()));
}

}  // namespace platform
