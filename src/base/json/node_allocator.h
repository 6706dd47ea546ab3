#pragma once
// The allocator of the JSON tree's nodes (string holders, containers, array buffers and object members). A tree of
// many small values is built and freed often (every conversion from or to Python makes one), so blocks of up to
// kMaxNodeBlock bytes come from a pool kept per thread (node_pool.cpp) instead of malloc; larger ones go to
// operator new. Address-sanitized builds use std::allocator so that misuse of a node is still reported.

#include <cstddef>
#include <memory>
#include <new>

namespace travik::json_nodes {

inline constexpr std::size_t kMaxNodeBlock = 128;

// A block of 1..kMaxNodeBlock bytes, aligned to 16; any thread may free it.
[[nodiscard]] void* allocate_block(std::size_t bytes);
void free_block(void* block, std::size_t bytes) noexcept;
// How many chunks of the pool's region have been carved so far: the pool's memory, for checks that it stays
// bounded.
[[nodiscard]] std::size_t chunks_carved() noexcept;

// Stateless, as the JSON type requires: every instance shares the pool.
template <class T>
struct NodeAllocator {
  using value_type = T;

  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) {
    static_assert(alignof(T) <= 16, "pool blocks are aligned to 16 bytes");
    if (count - 1 < kMaxNodeBlock / sizeof(T)) return static_cast<T*>(allocate_block(count * sizeof(T)));
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    if (count - 1 < kMaxNodeBlock / sizeof(T)) {
      free_block(pointer, count * sizeof(T));
    } else {
      ::operator delete(pointer, count * sizeof(T));
    }
  }

  friend bool operator==(const NodeAllocator&, const NodeAllocator&) noexcept { return true; }
};

#if defined(__SANITIZE_ADDRESS__)
#define TRAVIK_JSON_PLAIN_NODES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRAVIK_JSON_PLAIN_NODES 1
#endif
#endif

#if defined(TRAVIK_JSON_PLAIN_NODES)
template <class T>
using TreeAllocator = std::allocator<T>;
#else
template <class T>
using TreeAllocator = NodeAllocator<T>;
#endif

}  // namespace travik::json_nodes
