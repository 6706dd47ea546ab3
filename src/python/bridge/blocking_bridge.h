#pragma once
// The blocking bridge: synchronous Python methods that need the outcome of a native asynchronous operation
// (the registry handles, the context accessors) run it to its end on the calling thread.
//
// The interpreter lock stays held while the thread waits, so the operation must never need it: it takes only
// native locks and copies plain values out; Python values are built by the caller after it returns. A Python
// reference that the operation drops (a removed live entry) is queued as bridge::PyRef does and released here,
// after the wait. On a runtime worker the thread lends the pool a stand-in worker while it blocks, so a call
// made from a step never starves the runtime. Called on an asyncio loop thread it blocks that loop only for
// the native operation itself, which waits for nothing but short native locks.
//
//   std::size_t count = bridge::block_on_context(registry->len());   // lock held

#include <asio/awaitable.hpp>

#include <exception>
#include <utility>

#include "base/runtime/runtime.h"

namespace travik::python::bridge {

namespace detail {
// After the wait: releases the Python references dropped without the lock meanwhile.
void after_blocking_wait() noexcept;
// Raises the layer's internal-failure exception for a native exception that ended the operation.
[[noreturn]] void raise_blocking_failure(std::exception_ptr error);
}  // namespace detail

// Lock held. Returns the operation's own output unchanged; adds no error of its own except for a native
// exception that ends the operation (an internal failure, raised as the BaseException subclass).
template <class T>
T block_on_context(asio::awaitable<T> operation) {
  try {
    if constexpr (std::is_void_v<T>) {
      runtime::block_on(std::move(operation));
      detail::after_blocking_wait();
    } else {
      T result = runtime::block_on(std::move(operation));
      detail::after_blocking_wait();
      return result;
    }
  } catch (...) {
    detail::after_blocking_wait();
    detail::raise_blocking_failure(std::current_exception());
  }
}

}  // namespace travik::python::bridge
