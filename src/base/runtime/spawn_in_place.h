#pragma once
// spawn_in_place: runtime::spawn whose task takes its first step on the calling thread.

#include "base/runtime/runtime.h"

namespace travik::runtime {

namespace detail {
TaskHandle spawn_in_place_erased(asio::awaitable<void> task, std::move_only_function<void(std::exception_ptr)> done);
}  // namespace detail

// spawn, except that the task's first step runs on the calling thread before this returns, from any thread
// (an asyncio loop's too): a task that starts work elsewhere and then waits (a request sent, a lane asked)
// costs no worker wake-up to start. Its later steps run on the workers, on the task's own strand, as
// spawn's do. Only for tasks whose first step is short: it runs where the caller is, however long it takes.
template <class T, class Done>
TaskHandle spawn_in_place(asio::awaitable<T> task, Done done) {
  if constexpr (std::is_void_v<T>) {
    return detail::spawn_in_place_erased(std::move(task), [done = std::move(done)](std::exception_ptr error) mutable {
      if (error) done(Outcome<void>(std::unexpect, error));
      else done(Outcome<void>());
    });
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    return detail::spawn_in_place_erased(detail::store_into(std::move(task), slot),
                                         [slot, done = std::move(done)](std::exception_ptr error) mutable {
                                           if (error) done(Outcome<T>(std::unexpect, error));
                                           else done(Outcome<T>(std::move(**slot)));
                                         });
  }
}

}  // namespace travik::runtime
