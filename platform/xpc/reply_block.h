#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace platform::xpc {

template <class Signature>
class ReplyBlock;

// A reply block: the callable through which a remote method answers its caller.
//
// Copies share one block (copying is the heap copy of the block, dropping a copy its release);
// the body is destroyed when the last copy goes. The body runs at most once: the first call runs
// it, every later call does nothing. A block may carry a drop handler, which runs instead when
// the last copy goes without the body having run. An empty ReplyBlock (default-constructed) does
// nothing.
//
// Thread safety: any copy may be called or dropped from any thread; of concurrent calls exactly
// one runs the body. The body's effects happen-before the return of a later call that found the
// block already used.
template <class... Args>
class ReplyBlock<void(Args...)> {
 public:
  ReplyBlock() = default;
  explicit ReplyBlock(std::function<void(Args...)> body,
                      std::function<void()> onDroppedUncalled = nullptr)
      : state_(std::make_shared<State>(std::move(body), std::move(onDroppedUncalled))) {}

  // Runs the body if no call ran it before; answers whether this call ran it.
  bool operator()(Args... args) const {
    if (!state_ || state_->called.exchange(true, std::memory_order_acq_rel)) return false;
    state_->body(std::forward<Args>(args)...);
    return true;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  struct State {
    State(std::function<void(Args...)> b, std::function<void()> d)
        : body(std::move(b)), onDroppedUncalled(std::move(d)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (onDroppedUncalled && !called.load(std::memory_order_acquire)) onDroppedUncalled();
    }
    std::function<void(Args...)> body;
    std::function<void()> onDroppedUncalled;
    std::atomic<bool> called{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform::xpc
