#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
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
// one runs the body. A later call returns at once, whether or not the body has finished.
template <class... Args>
class ReplyBlock<void(Args...)> {
 public:
  ReplyBlock() = default;
  // A block whose `body` (a callable taking Args...) is kept as it is, with no std::function
  // around it. The body may not throw.
  template <class Body>
  requires(!std::same_as<std::decay_t<Body>, ReplyBlock> &&
           std::invocable<Body&, Args...>) explicit ReplyBlock(Body body)
      : ReplyBlock(std::move(body), [](Body&) {}) {}
  // A block whose `body` (a callable taking Args...) is kept as it is, with no std::function
  // around it; if the last copy goes without the body having run, `onDroppedUncalled(body)`
  // runs instead. Neither may throw.
  template <class Body, class OnDropped>
  ReplyBlock(Body body, OnDropped onDroppedUncalled)
      : state_(std::make_shared<Holder<Body, OnDropped>>(std::move(body),
                                                         std::move(onDroppedUncalled))) {}

  // Runs the body if no call ran it before; answers whether this call ran it.
  bool operator()(Args... args) const {
    if (!state_ || state_->called.exchange(true, std::memory_order_acq_rel)) return false;
    state_->run(std::forward<Args>(args)...);
    return true;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    virtual ~State() = default;
    virtual void run(Args... args) = 0;
    std::atomic<bool> called{false};
  };

  template <class Body, class OnDropped>
  struct Holder final : State {
    Holder(Body b, OnDropped d) : body(std::move(b)), onDroppedUncalled(std::move(d)) {}
    ~Holder() override {
      if (!this->called.load(std::memory_order_acquire)) onDroppedUncalled(body);
    }
    void run(Args... args) override { body(std::forward<Args>(args)...); }
    Body body;
    OnDropped onDroppedUncalled;
  };

  std::shared_ptr<State> state_;
};

}  // namespace platform::xpc
