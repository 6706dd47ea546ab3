// The pool behind the JSON tree's node allocator.
//
// Blocks come in 16-byte size classes from 64 KiB chunks of one region of address space reserved for the process;
// a chunk serves one class. Each chunk starts with a bitmap of its free blocks (one bit per 16 bytes, set at each
// free block's start). Freeing a block sets its bit: one atomic OR, from any thread, with no per-thread state. A
// thread allocating takes a whole word of free bits at a time with an atomic exchange and hands those blocks out
// with plain bit operations, in address order, so a tree's nodes sit close together in the order it is built and
// later walked, whatever order they were freed in. Chunks with blocks freed since they were last drawn from are
// marked in a per-class set, and the lowest of them is drawn from first.
//
// The region's pages stay with the process once touched (at most kRegionBytes) and a chunk keeps its class; once
// the region is used up, blocks come from malloc and go back to free(), told apart by their address. A thread that
// ends puts the bits it took but did not use back into their chunk.
#include "base/json/node_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace travik::json_nodes {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxNodeBlock / kGranule;
constexpr std::size_t kChunkShift = 16;
constexpr std::size_t kChunkBytes = std::size_t{1} << kChunkShift;
constexpr std::size_t kRegionBytes = std::size_t{64} << 20;
constexpr std::size_t kChunks = kRegionBytes / kChunkBytes;
constexpr std::size_t kChunkWords = kChunks / 64;
constexpr std::size_t kBitWords = kChunkBytes / kGranule / 64;  // the bitmap: one bit per granule
constexpr std::size_t kHeaderBytes = kBitWords * sizeof(std::uint64_t);
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::uint32_t kNoChunk = ~std::uint32_t{0};

// Until the region is reserved, an address no block can have.
constexpr std::uintptr_t kNoRegion = ~std::uintptr_t{0} - kRegionBytes;

std::size_t class_of(std::size_t bytes) { return (bytes - 1) / kGranule; }
std::size_t class_bytes(std::size_t size_class) { return (size_class + 1) * kGranule; }

struct ChunkHeader {
  std::atomic<std::uint64_t> free_bits[kBitWords];
};
static_assert(sizeof(ChunkHeader) == kHeaderBytes);

// Never destroyed: trees may be freed while the process exits, after static destructors have run.
struct Shared {
  // Per class, the chunks that may hold free blocks no thread is drawing from.
  std::array<std::array<std::atomic<std::uint64_t>, kChunkWords>, kClasses> marked{};
  std::atomic<std::size_t> next_chunk{0};
  std::once_flag reserved;
  char* region = nullptr;  // written once, under `reserved`
};

Shared& shared() {
  static Shared* state = new Shared();
  return *state;
}

std::atomic<std::uintptr_t> g_region_begin{kNoRegion};

// Trivially constructed, so reaching it costs no initialization check. Per class: the chunk being drawn from, the
// next bitmap word to take, and the blocks taken but not yet handed out (bits of the word at `taken_base`).
struct ThreadPool {
  std::array<char*, kClasses> chunk;
  std::array<std::uint32_t, kClasses> next_word;
  std::array<std::uint64_t, kClasses> taken;
  std::array<char*, kClasses> taken_base;
  bool guarded;
  bool ended;
};

constinit thread_local ThreadPool t_pool = {};

char* reserve_region(Shared& state) {
  std::call_once(state.reserved, [&state] {
    // Address space only: pages are backed as chunks are first written. Huge pages where the system allows them,
    // so a walk over a large tree misses the TLB less.
    void* region = ::mmap(nullptr, kRegionBytes + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;  // every block then comes from malloc
    char* begin = static_cast<char*>(region);
    begin += (kHugePage - reinterpret_cast<std::uintptr_t>(begin) % kHugePage) % kHugePage;
    ::madvise(begin, kRegionBytes, MADV_HUGEPAGE);
    state.region = begin;
    g_region_begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
  });
  return state.region;
}

ChunkHeader& header_of(char* chunk) { return *reinterpret_cast<ChunkHeader*>(chunk); }

// Marks the chunk as holding free blocks, unless it already is.
void mark(std::size_t size_class, std::size_t chunk_index) {
  auto& word = shared().marked[size_class][chunk_index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (chunk_index % 64);
  if ((word.load(std::memory_order_seq_cst) & bit) == 0) word.fetch_or(bit, std::memory_order_seq_cst);
}

// Puts taken, unused blocks back into their chunk's bitmap.
void put_back(ThreadPool& pool, std::size_t size_class) noexcept {
  if (pool.taken[size_class] == 0) return;
  char* base = pool.taken_base[size_class];
  char* chunk = shared().region + static_cast<std::size_t>(base - shared().region) / kChunkBytes * kChunkBytes;
  const std::size_t word = static_cast<std::size_t>(base - chunk) / kGranule / 64;
  header_of(chunk).free_bits[word].fetch_or(pool.taken[size_class], std::memory_order_seq_cst);
  pool.taken[size_class] = 0;
  mark(size_class, static_cast<std::size_t>(chunk - shared().region) / kChunkBytes);
}

struct ThreadGuard {
  ThreadGuard() { t_pool.guarded = true; }
  ~ThreadGuard() {
    t_pool.ended = true;
    for (std::size_t size_class = 0; size_class < kClasses; ++size_class) {
      put_back(t_pool, size_class);
      // The rest of the chunk being drawn from may hold free bits: let other threads find them.
      if (t_pool.chunk[size_class] != nullptr) {
        mark(size_class, static_cast<std::size_t>(t_pool.chunk[size_class] - shared().region) / kChunkBytes);
        t_pool.chunk[size_class] = nullptr;
      }
    }
  }
  ThreadGuard(const ThreadGuard&) = delete;
  ThreadGuard& operator=(const ThreadGuard&) = delete;
};

// False once the thread is ending: it must take no more blocks from the pool.
bool ensure_guard(ThreadPool& pool) {
  if (pool.ended) return false;
  if (!pool.guarded) {
    thread_local ThreadGuard guard;
  }
  return true;
}

void* from_malloc(std::size_t size_class) {
  void* made = std::malloc(class_bytes(size_class));
  if (made == nullptr) throw std::bad_alloc();
  return made;
}

// Takes the next non-empty word of free bits of the chunk being drawn from; false when the chunk has none left.
bool take_word(ThreadPool& pool, std::size_t size_class) {
  char* chunk = pool.chunk[size_class];
  ChunkHeader& header = header_of(chunk);
  for (std::uint32_t word = pool.next_word[size_class]; word < kBitWords; ++word) {
    if (header.free_bits[word].load(std::memory_order_seq_cst) == 0) continue;
    const std::uint64_t bits = header.free_bits[word].exchange(0, std::memory_order_acquire);
    if (bits == 0) continue;
    pool.next_word[size_class] = word + 1;
    pool.taken[size_class] = bits;
    pool.taken_base[size_class] = chunk + std::size_t{word} * 64 * kGranule;
    return true;
  }
  pool.chunk[size_class] = nullptr;
  return false;
}

// Starts drawing from the lowest marked chunk of the class, or from a new one.
bool next_chunk(ThreadPool& pool, std::size_t size_class) {
  Shared& state = shared();
  char* region = reserve_region(state);
  if (region == nullptr) return false;
  auto& marked = state.marked[size_class];
  for (std::size_t word = 0; word < kChunkWords; ++word) {
    std::uint64_t bits = marked[word].load(std::memory_order_relaxed);
    while (bits != 0) {
      const std::uint64_t bit = bits & (~bits + 1);
      // Unmarked before its bits are read: a block freed after this marks the chunk again.
      if (marked[word].fetch_and(~bit, std::memory_order_seq_cst) & bit) {
        const std::size_t index = word * 64 + static_cast<std::size_t>(std::countr_zero(bit));
        pool.chunk[size_class] = region + index * kChunkBytes;
        pool.next_word[size_class] = 0;
        return true;
      }
      bits &= ~bit;
    }
  }
  const std::size_t index = state.next_chunk.fetch_add(1, std::memory_order_relaxed);
  if (index >= kChunks) return false;
  char* chunk = region + index * kChunkBytes;
  // A new chunk: every block past the header is free.
  ChunkHeader& header = header_of(chunk);
  const std::size_t block_bytes = class_bytes(size_class);
  std::array<std::uint64_t, kBitWords> bits{};
  for (std::size_t offset = kHeaderBytes; offset + block_bytes <= kChunkBytes; offset += block_bytes) {
    const std::size_t granule = offset / kGranule;
    bits[granule / 64] |= std::uint64_t{1} << (granule % 64);
  }
  for (std::size_t word = 0; word < kBitWords; ++word)
    header.free_bits[word].store(bits[word], std::memory_order_relaxed);
  pool.chunk[size_class] = chunk;
  pool.next_word[size_class] = 0;
  return true;
}

void* allocate_slow(ThreadPool& pool, std::size_t size_class) {
  if (!ensure_guard(pool)) return from_malloc(size_class);
  while (pool.chunk[size_class] == nullptr || !take_word(pool, size_class)) {
    if (!next_chunk(pool, size_class)) return from_malloc(size_class);
  }
  const std::uint64_t bits = pool.taken[size_class];
  pool.taken[size_class] = bits & (bits - 1);
  return pool.taken_base[size_class] + static_cast<std::size_t>(std::countr_zero(bits)) * kGranule;
}

}  // namespace

void* allocate_block(std::size_t bytes) {
  ThreadPool& pool = t_pool;
  const std::size_t size_class = class_of(bytes);
  if (const std::uint64_t bits = pool.taken[size_class]) {
    pool.taken[size_class] = bits & (bits - 1);
    return pool.taken_base[size_class] + static_cast<std::size_t>(std::countr_zero(bits)) * kGranule;
  }
  return allocate_slow(pool, size_class);
}

void free_block(void* block, std::size_t bytes) noexcept {
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(block) - g_region_begin.load(std::memory_order_relaxed);
  if (offset >= kRegionBytes) {
    std::free(block);
    return;
  }
  const std::size_t chunk_index = offset >> kChunkShift;
  const std::size_t granule = (offset & (kChunkBytes - 1)) / kGranule;
  char* chunk = reinterpret_cast<char*>(block) - (offset & (kChunkBytes - 1));
  header_of(chunk).free_bits[granule / 64].fetch_or(std::uint64_t{1} << (granule % 64), std::memory_order_seq_cst);
  mark(class_of(bytes), chunk_index);
}

std::size_t chunks_carved() noexcept { return std::min(shared().next_chunk.load(std::memory_order_relaxed), kChunks); }

}  // namespace travik::json_nodes
