#include "engine/inference_engine.h"

#include "engine/inference_error.h"

using platform::tasks::Async;

namespace {

Async<void> failUnavailable() {
  throw QUOLENOstrelInferenceError::unavailable();
  co_return;
}

Async<std::string> failUnavailableWithText() {
  throw QUOLENOstrelInferenceError::unavailable();
  co_return std::string();
}

Async<void> doNothing() {
  co_return;
}

}  // namespace

Async<void> QUOLENOstrelInferenceEngine::prepare(platform::URL /*modelDirectory*/) {
  return executor_.run(failUnavailable());
}

Async<std::string> QUOLENOstrelInferenceEngine::enhance(platform::URL /*modelDirectory*/) {
  return executor_.run(failUnavailableWithText());
}

Async<void> QUOLENOstrelInferenceEngine::unloadModel() {
  return executor_.run(doNothing());
}
