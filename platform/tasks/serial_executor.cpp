#include "platform/tasks/serial_executor.h"

#include "platform/tasks/task.h"

namespace platform::tasks {

bool SerialExecutor::admit(std::coroutine_handle<> coroutine) {
  detail::Job job{coroutine, detail::currentTask()};
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      waiting_.push_back(job);
      return true;
    }
    busy_ = true;
  }
  // The executor is free. A worker of this runtime goes straight in; any other thread hands the
  // job to the pool, so that the job never runs on a thread outside it.
  if (runtime_.isWorkerThread()) return false;
  runtime_.schedule(job);
  return true;
}

void SerialExecutor::leave() {
  detail::Job next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    next = waiting_.front();
    waiting_.pop_front();
  }
  // The executor stays taken and passes to `next`, which runs on the pool.
  runtime_.schedule(next);
}

}  // namespace platform::tasks
