/*
 * Each operation enters the engine's serial executor and returns its Result while still inside it:
 * prepare and enhance report the unavailable error, and unloadModel reports plain success.
 */
#include "engine/inference_engine.h"

#include "engine/inference_error.h"

using platform::AnyError;
using platform::Result;
using platform::tasks::Async;

Async<Result<void>> QUOLENOstrelInferenceEngine::prepare(platform::URL /*modelDirectory*/) {
  // The hold lasts until co_return, so an operation still waits its turn behind busy work on the
  // executor, even though it does nothing.
  const auto hold = co_await executor_.enter();
  co_return AnyError(QUOLENOstrelInferenceError::unavailable());
}

Async<Result<std::string>> QUOLENOstrelInferenceEngine::enhance(platform::URL /*modelDirectory*/) {
  const auto hold = co_await executor_.enter();
  co_return AnyError(QUOLENOstrelInferenceError::unavailable());
}

Async<Result<void>> QUOLENOstrelInferenceEngine::unloadModel() {
  const auto hold = co_await executor_.enter();
  co_return Result<void>();
}
