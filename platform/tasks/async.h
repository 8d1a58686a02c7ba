#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::tasks {

// A lazy coroutine: the unit of asynchronous work inside a task.
//
// Nothing runs until the Async is awaited; the awaiting coroutine is suspended, the body runs on
// the same thread, and when the body ends the awaiter resumes on whichever thread the body
// finished (symmetric transfer, so no stack builds up). An exception thrown by the body is
// rethrown from the co_await. Destroying an Async that was never awaited destroys its frame
// without running it.
//
// Thread safety: an Async is owned by one awaiter; it is not shared.
template <class T = void>
class [[nodiscard]] Async;

namespace detail {

template <class T>
class AsyncPromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      auto continuation = self.promise().continuation_;
      return continuation ? continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { error_ = std::current_exception(); }
  void setContinuation(std::coroutine_handle<> c) noexcept { continuation_ = c; }

 protected:
  void rethrowIfFailed() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::coroutine_handle<> continuation_;
  std::exception_ptr error_;
};

template <class T>
class AsyncPromise final : public AsyncPromiseBase<T> {
 public:
  Async<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& value) {
    value_.template emplace<T>(std::forward<U>(value));
  }
  T takeResult() {
    this->rethrowIfFailed();
    return std::move(std::get<T>(value_));
  }

 private:
  std::variant<std::monostate, T> value_;
};

template <>
class AsyncPromise<void> final : public AsyncPromiseBase<void> {
 public:
  Async<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void takeResult() { rethrowIfFailed(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> handle;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().setContinuation(awaiting);
        return handle;
      }
      T await_resume() { return handle.promise().takeResult(); }
    };
    return Awaiter{handle_};
  }

 private:
  friend promise_type;
  explicit Async(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Async<T> AsyncPromise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}

inline Async<void> AsyncPromise<void>::get_return_object() noexcept {
  return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace platform::tasks
