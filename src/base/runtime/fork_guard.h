#pragma once
// What a forked child must not inherit. After fork() only the forking thread exists in the child: the runtime's
// threads are gone, a lock one of them held stays held, and descriptors (keep-alive connections, a database's
// lock) are shared with the parent, so the child must neither wait on the parent's threads nor read or write
// the parent's sockets. Process-wide objects are therefore made once per process (PerProcess), and objects bound
// to what the parent opened note the generation they were made in and refuse to run in a child.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace travik::runtime {

// 0 in the process that loaded the library, one more in each child forked since (counted on fork()).
std::uint64_t fork_generation() noexcept;

// True when this process was forked from the one `generation` was read in.
inline bool forked_since(std::uint64_t generation) noexcept { return fork_generation() != generation; }

// Held while an object is made anew for this process (PerProcess); made anew itself, unheld, in each forked child.
std::recursive_mutex& fork_renewal_mutex() noexcept;

// A process-wide object made on first use and never destroyed, made anew on first use in a forked child: the
// parent's copy is left as it is (its threads do not exist here, its locks may be held for good), never touched.
template <class T>
class PerProcess {
 public:
  template <class Make>
  T& get(Make&& make) {
    Slot* slot = slot_.load(std::memory_order_acquire);
    if (slot && slot->generation == fork_generation()) [[likely]]
      return *slot->value;
    return renew(std::forward<Make>(make));
  }

  // This process's object, or null when it has not been made here.
  T* peek() const noexcept {
    Slot* slot = slot_.load(std::memory_order_acquire);
    return slot && slot->generation == fork_generation() ? slot->value : nullptr;
  }

 private:
  struct Slot {
    std::uint64_t generation;
    T* value;
  };

  template <class Make>
  T& renew(Make&& make) {
    std::lock_guard lock(fork_renewal_mutex());
    const std::uint64_t generation = fork_generation();
    Slot* slot = slot_.load(std::memory_order_acquire);
    if (slot && slot->generation == generation) return *slot->value;
    // Both leaked: the parent's object in a child, since nothing may run its destructor here.
    slot_.store(new Slot{generation, make()}, std::memory_order_release);
    return *slot_.load(std::memory_order_relaxed)->value;
  }

  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace travik::runtime
