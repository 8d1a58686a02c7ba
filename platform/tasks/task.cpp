/*
 * Records a task's end and wakes its waiters: blocked wait() callers through the condition
 * variable, suspended coroutines by scheduling them.
 */
#include "platform/tasks/task.h"

namespace platform::tasks {

namespace detail {

void TaskState::finish() {
  std::vector<Job> ready;
  {
    std::lock_guard lock(mutex);
    finished = true;
    // Swapping empties the list, so an awaiter that arrives later sees finished and never
    // suspends.
    ready.swap(waiters);
  }
  finishedCondition.notify_all();
  for (const Job& waiter : ready) {
    // A waiter outside any task resumes on this task's runtime.
    Runtime& target = waiter.task != nullptr ? waiter.task->runtime : runtime;
    target.schedule(waiter);
  }
}

}  // namespace detail

bool Task::isFinished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void Task::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->finishedCondition.wait(lock, [&] { return state_->finished; });
}

bool isCurrentTaskCancelled() noexcept {
  const detail::TaskState* task = detail::currentTask();
  return task != nullptr && task->cancelled.load(std::memory_order_acquire);
}

}  // namespace platform::tasks
