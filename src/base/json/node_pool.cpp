// The pool behind the JSON tree's node allocator.
//
// Blocks come in 16-byte size classes from 64 KiB chunks of regions of address space the pool reserves; a chunk
// serves one class. Each chunk starts with a header: a bitmap of its free blocks (one bit per 16 bytes, set at each
// free block's start) and the region it belongs to. Freeing a block sets its bit (one atomic OR, from any thread,
// with no per-thread state) and marks the chunk in its region's per-class set. A thread allocating takes a whole
// word of free bits at a time with an atomic exchange and hands those blocks out with plain bit operations, in
// address order, so a tree's nodes sit close together in the order it is built and later walked, whatever order
// they were freed in. The lowest marked chunk is drawn from first; a new chunk is carved only when none is marked.
//
// Everything a free needs is found from the block's address, so a block may be freed by any copy of this code in
// the process (each extension module links its own) as well as by any thread. Chunks keep their class and regions
// stay with the process: the pool holds as much as the most its trees ever used at once, rounded up to chunks, and
// reuses it. A thread that ends puts the bits it took but did not use back into their chunk.
#include "base/json/node_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace travik::json_nodes {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxNodeBlock / kGranule;
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
constexpr std::size_t kRegionBytes = std::size_t{64} << 20;
constexpr std::size_t kChunks = kRegionBytes / kChunkBytes;
constexpr std::size_t kChunkWords = kChunks / 64;
constexpr std::size_t kBitWords = kChunkBytes / kGranule / 64;  // the bitmap: one bit per granule
constexpr std::size_t kMaxRegions = 256;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t class_of(std::size_t bytes) { return (bytes - 1) / kGranule; }
std::size_t class_bytes(std::size_t size_class) { return (size_class + 1) * kGranule; }

struct Region {
  void* mapped = nullptr;
  char* base = nullptr;
  std::atomic<std::size_t> carved{0};
  // Per class, the chunks that may hold free blocks no thread is drawing from.
  std::array<std::array<std::atomic<std::uint64_t>, kChunkWords>, kClasses> marked{};
};

struct ChunkHeader {
  std::atomic<std::uint64_t> free_bits[kBitWords];
  Region* region;
  std::size_t index;
};
constexpr std::size_t kHeaderBytes = (sizeof(ChunkHeader) + kGranule - 1) / kGranule * kGranule;

ChunkHeader& header_of(const void* address) {
  return *reinterpret_cast<ChunkHeader*>(reinterpret_cast<std::uintptr_t>(address) & ~(kChunkBytes - 1));
}

// Never destroyed: trees may be freed while the process exits, after static destructors have run.
struct Shared {
  std::array<std::atomic<Region*>, kMaxRegions> regions{};
  std::atomic<std::size_t> region_count{0};
};

Shared& shared() {
  static Shared* state = new Shared();
  return *state;
}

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

// Marks the chunk as holding free blocks, unless it already is.
void mark(const ChunkHeader& header, std::size_t size_class) {
  auto& word = header.region->marked[size_class][header.index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (header.index % 64);
  if ((word.load(std::memory_order_seq_cst) & bit) == 0) word.fetch_or(bit, std::memory_order_seq_cst);
}

// Puts taken, unused blocks back into their chunk's bitmap.
void put_back(ThreadPool& pool, std::size_t size_class) noexcept {
  if (pool.taken[size_class] == 0) return;
  char* base = pool.taken_base[size_class];
  ChunkHeader& header = header_of(base);
  const auto word = static_cast<std::size_t>(base - reinterpret_cast<char*>(&header)) / kGranule / 64;
  header.free_bits[word].fetch_or(pool.taken[size_class], std::memory_order_seq_cst);
  pool.taken[size_class] = 0;
  mark(header, size_class);
}

struct ThreadGuard {
  ThreadGuard() { t_pool.guarded = true; }
  ~ThreadGuard() {
    t_pool.ended = true;
    for (std::size_t size_class = 0; size_class < kClasses; ++size_class) {
      put_back(t_pool, size_class);
      // The rest of the chunk being drawn from may hold free bits: let other threads find them.
      if (t_pool.chunk[size_class] != nullptr) {
        mark(header_of(t_pool.chunk[size_class]), size_class);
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

// Claims the lowest marked chunk of the class in the region.
char* claim_marked(Region& region, std::size_t size_class) {
  auto& marked = region.marked[size_class];
  for (std::size_t word = 0; word < kChunkWords; ++word) {
    std::uint64_t bits = marked[word].load(std::memory_order_relaxed);
    while (bits != 0) {
      const std::uint64_t bit = bits & (~bits + 1);
      // Unmarked before its bits are read: a block freed after this marks the chunk again.
      if (marked[word].fetch_and(~bit, std::memory_order_seq_cst) & bit) {
        return region.base + (word * 64 + static_cast<std::size_t>(std::countr_zero(bit))) * kChunkBytes;
      }
      bits &= ~bit;
    }
  }
  return nullptr;
}

// A new chunk of the class, every block past its header free.
char* carve(Region& region, std::size_t size_class) {
  const std::size_t index = region.carved.fetch_add(1, std::memory_order_relaxed);
  if (index >= kChunks) return nullptr;
  char* chunk = region.base + index * kChunkBytes;
  ChunkHeader& header = header_of(chunk);
  std::array<std::uint64_t, kBitWords> bits{};
  const std::size_t block_bytes = class_bytes(size_class);
  for (std::size_t offset = kHeaderBytes; offset + block_bytes <= kChunkBytes; offset += block_bytes) {
    const std::size_t granule = offset / kGranule;
    bits[granule / 64] |= std::uint64_t{1} << (granule % 64);
  }
  for (std::size_t word = 0; word < kBitWords; ++word) {
    header.free_bits[word].store(bits[word], std::memory_order_relaxed);
  }
  header.region = &region;
  header.index = index;
  return chunk;
}

// Address space only: pages are backed as chunks are first written. Huge pages where the system allows them, so
// a walk over a large tree misses the TLB less.
Region* reserve_region() {
  void* mapped = ::mmap(nullptr, kRegionBytes + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(mapped);
  base += (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
  ::madvise(base, kRegionBytes, MADV_HUGEPAGE);
  auto* region = new Region();
  region->mapped = mapped;
  region->base = base;
  return region;
}

// Adds a region after the `seen` ones, or returns the one another thread added meanwhile. No lock: a process may
// fork while another thread is here, and the child, in which that thread never runs again, must still be able to
// add regions. Threads racing for a slot each reserve one; the first to place it wins and the others give theirs
// back. Whoever finds a placed region not yet counted counts it.
Region* add_region(Shared& state, std::size_t seen) {
  std::size_t count = state.region_count.load(std::memory_order_acquire);
  if (count != seen) return state.regions[count - 1].load(std::memory_order_acquire);
  if (count == kMaxRegions) throw std::bad_alloc();
  Region* placed = state.regions[count].load(std::memory_order_acquire);
  if (placed == nullptr) {
    Region* made = reserve_region();
    if (state.regions[count].compare_exchange_strong(placed, made, std::memory_order_acq_rel)) {
      placed = made;
    } else {
      ::munmap(made->mapped, kRegionBytes + kHugePage);
      delete made;
    }
  }
  state.region_count.compare_exchange_strong(count, count + 1, std::memory_order_acq_rel);
  return placed;
}

// Starts drawing from the lowest marked chunk of the class, or from a new one.
void next_chunk(ThreadPool& pool, std::size_t size_class) {
  Shared& state = shared();
  const std::size_t count = state.region_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (char* chunk = claim_marked(*state.regions[i].load(std::memory_order_acquire), size_class)) {
      pool.chunk[size_class] = chunk;
      pool.next_word[size_class] = 0;
      return;
    }
  }
  Region* region = count == 0 ? nullptr : state.regions[count - 1].load(std::memory_order_acquire);
  char* chunk = region == nullptr ? nullptr : carve(*region, size_class);
  while (chunk == nullptr) {
    region = add_region(state, state.region_count.load(std::memory_order_acquire));
    chunk = carve(*region, size_class);
  }
  pool.chunk[size_class] = chunk;
  pool.next_word[size_class] = 0;
}

void* allocate_slow(ThreadPool& pool, std::size_t size_class) {
  if (!ensure_guard(pool)) {
    // The thread is ending and keeps nothing: one block is taken from a chunk and the rest of its word put back.
    ThreadPool passing = {};
    passing.ended = true;
    next_chunk(passing, size_class);
    while (!take_word(passing, size_class)) next_chunk(passing, size_class);
    const std::uint64_t bits = passing.taken[size_class];
    passing.taken[size_class] = bits & (bits - 1);
    void* block = passing.taken_base[size_class] + static_cast<std::size_t>(std::countr_zero(bits)) * kGranule;
    put_back(passing, size_class);
    mark(header_of(block), size_class);  // the rest of the chunk stays findable
    return block;
  }
  while (pool.chunk[size_class] == nullptr || !take_word(pool, size_class)) next_chunk(pool, size_class);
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
  ChunkHeader& header = header_of(block);
  const auto granule =
      static_cast<std::size_t>(static_cast<char*>(block) - reinterpret_cast<char*>(&header)) / kGranule;
  header.free_bits[granule / 64].fetch_or(std::uint64_t{1} << (granule % 64), std::memory_order_seq_cst);
  mark(header, class_of(bytes));
}

std::size_t chunks_carved() noexcept {
  Shared& state = shared();
  std::size_t carved = 0;
  const std::size_t count = state.region_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    carved +=
        std::min(state.regions[i].load(std::memory_order_acquire)->carved.load(std::memory_order_relaxed), kChunks);
  }
  return carved;
}

}  // namespace travik::json_nodes
