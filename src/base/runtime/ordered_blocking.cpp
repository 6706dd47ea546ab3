// The queue behind OrderedBlocking: one blocking thread at a time works through it, oldest section first.
#include "base/runtime/ordered_blocking.h"

namespace travik::runtime {

void OrderedBlocking::post(const std::shared_ptr<Queue>& queue, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(queue->mutex);
    queue->jobs.push_back(std::move(job));
    if (queue->draining) return;
    queue->draining = true;
  }
  detail::post_blocking([queue] {
    while (true) {
      std::move_only_function<void()> next;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->jobs.empty()) {
          queue->draining = false;
          return;
        }
        next = std::move(queue->jobs.front());
        queue->jobs.pop_front();
      }
      next();
    }
  });
}

}  // namespace travik::runtime
