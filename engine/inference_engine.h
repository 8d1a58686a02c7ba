#pragma once

#include <string>

#include "platform/foundation/result.h"
#include "platform/foundation/url.h"
#include "platform/tasks/async.h"
#include "platform/tasks/runtime.h"
#include "platform/tasks/serial_executor.h"

// The component that does the model work behind prepare and enhance requests.
//
// This build has no model runtime: prepare and enhance fail at once with
// QUOLENOstrelInferenceError::unavailable(), handed back as the error of their Result (no
// exception is thrown). They read none of their arguments, touch no file, take no lock and do
// not look at cancellation. Each operation runs on the engine's own serial
// executor, so one engine runs one operation at a time; engines never wait for one another. The
// caller resumes outside the executor.
//
// Held through std::shared_ptr by its service and by every operation in flight. The engine
// must outlive the operations it runs: whoever awaits one holds the engine meanwhile.
//
// Thread safety: the operations may be awaited from any number of tasks at once.
class QUOLENOstrelInferenceEngine {
 public:
  explicit QUOLENOstrelInferenceEngine(
      platform::tasks::Runtime& runtime = platform::tasks::Runtime::shared())
      : executor_(runtime) {}
  QUOLENOstrelInferenceEngine(const QUOLENOstrelInferenceEngine&) = delete;
  QUOLENOstrelInferenceEngine& operator=(const QUOLENOstrelInferenceEngine&) = delete;

  // Gets ready to use the model stored in `modelDirectory`.
  platform::tasks::Async<platform::Result<void>> prepare(platform::URL modelDirectory);
  // Rewrites a transcript with the model in `modelDirectory`; gives the rewritten text.
  platform::tasks::Async<platform::Result<std::string>> enhance(platform::URL modelDirectory);
  // Lets go of a loaded model. There is none to let go of in this build: it returns at once.
  platform::tasks::Async<platform::Result<void>> unloadModel();

  // The executor on which the operations run (tests queue work of their own on it to hold the
  // engine busy).
  platform::tasks::SerialExecutor& executor() noexcept { return executor_; }

 private:
  platform::tasks::SerialExecutor executor_;
};
