// A per-thread ChaCha20 keystream with fast key erasure, seeded from getrandom.
#include "base/secure_random.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace travik {
namespace {

constexpr std::size_t kBlocksPerRefill = 8;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kRefillBytes = 64 * kBlocksPerRefill;
constexpr std::uint32_t kRefillsPerSeed = 1024;  // about 480 KiB of output per OS seed

// Bumped in the child after fork(), so no thread of the child repeats its parent's stream.
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Inlined: as a call it costs more than its eight operations.
[[gnu::always_inline]] inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                                 std::uint32_t& d) {
  a += b, d ^= a, d = rotl(d, 16);
  c += d, b ^= c, b = rotl(b, 12);
  a += b, d ^= a, d = rotl(d, 8);
  c += d, b ^= c, b = rotl(b, 7);
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// One 64-byte ChaCha20 block (RFC 8439) for `key` at block `counter`, nonce zero.
void chacha20_block(const std::uint8_t* key, std::uint32_t counter, std::uint8_t* out) {
  std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) input[4 + i] = load_le32(key + 4 * i);
  input[12] = counter;
  std::array<std::uint32_t, 16> x = input;
  for (int round = 0; round < 10; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + input[i]);
}

struct ThreadStream {
  std::uint8_t key[kKeyBytes];
  std::uint8_t buffer[kRefillBytes];
  std::size_t available = 0;  // unread bytes at the end of `buffer`
  std::uint32_t refills_left = 0;
  std::uint64_t fork_generation = 0;

  void seed() {
    os_random_bytes(key, sizeof key);
    refills_left = kRefillsPerSeed;
    fork_generation = g_fork_generation.load(std::memory_order_relaxed);
    available = 0;
  }

  // The first 32 bytes of each refill become the next key and are wiped from the buffer.
  void refill() {
    if (refills_left == 0 || fork_generation != g_fork_generation.load(std::memory_order_relaxed)) seed();
    --refills_left;
    for (std::size_t block = 0; block < kBlocksPerRefill; ++block) {
      chacha20_block(key, static_cast<std::uint32_t>(block), buffer + 64 * block);
    }
    std::memcpy(key, buffer, kKeyBytes);
    std::memset(buffer, 0, kKeyBytes);
    available = kRefillBytes - kKeyBytes;
  }

  void read(std::uint8_t* out, std::size_t size) {
    if (fork_generation != g_fork_generation.load(std::memory_order_relaxed)) seed();
    while (size > 0) {
      if (available == 0) refill();
      const std::size_t take = std::min(size, available);
      std::uint8_t* from = buffer + (kRefillBytes - available);
      std::memcpy(out, from, take);
      std::memset(from, 0, take);  // handed-out bytes do not stay in memory
      available -= take;
      out += take;
      size -= take;
    }
  }
};

thread_local ThreadStream t_stream;
thread_local bool t_seeded = false;

}  // namespace

void os_random_bytes(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No getrandom (very old kernels): fall back to the C++ random device.
      std::random_device device;
      for (; filled < size; ++filled) out[filled] = static_cast<std::uint8_t>(device());
    }
  }
}

void secure_random_bytes(std::uint8_t* out, std::size_t size) {
  static const bool fork_hook = [] {
    pthread_atfork(nullptr, nullptr, note_fork_in_child);
    return true;
  }();
  (void)fork_hook;
  if (!t_seeded) {
    t_stream.seed();
    t_seeded = true;
  }
  t_stream.read(out, size);
}

}  // namespace travik
