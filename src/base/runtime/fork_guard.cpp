// The fork count, kept by a handler libc runs in every child fork() makes.
#include "base/runtime/fork_guard.h"

#include <pthread.h>

#include <new>

namespace travik::runtime {
namespace {

std::atomic<std::uint64_t> g_generation{0};
alignas(std::recursive_mutex) unsigned char g_mutex_room[sizeof(std::recursive_mutex)];

// In the child, with only this thread left: the mutex may have been held by a thread that is gone.
void on_fork_in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  new (g_mutex_room) std::recursive_mutex();
}

bool start_watching() noexcept {
  static const bool watching = [] {
    new (g_mutex_room) std::recursive_mutex();
    return pthread_atfork(nullptr, nullptr, &on_fork_in_child) == 0;
  }();
  return watching;
}

// At load, before any thread of the runtime exists, so every fork after it is counted.
[[maybe_unused]] const bool g_watching = start_watching();

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

std::recursive_mutex& fork_renewal_mutex() noexcept {
  (void)start_watching();
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(g_mutex_room));
}

}  // namespace travik::runtime
