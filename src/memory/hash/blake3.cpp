// The reference construction of BLAKE3: chunks of 1024 bytes compressed block by block, chaining values
// merged into a binary tree through a stack, the root compressed with the ROOT flag.
#include "memory/hash/blake3.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace travik::memory::hash {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, Words16 m, std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    Words16 permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 words_of(const std::uint8_t* block) {  // a full 64-byte block, little-endian words
  Words16 m;
  for (std::size_t i = 0; i < 16; ++i) {
    m[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 | std::uint32_t(block[4 * i + 2]) << 16 |
           std::uint32_t(block[4 * i + 3]) << 24;
  }
  return m;
}

Words8 first8(const Words16& s) {
  Words8 out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

// What is left to compress at the end of a chunk or a parent: the root may still need the ROOT flag.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;
  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
};

Output parent_output(const Words8& left, const Words8& right) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{Words8{kIv[0], kIv[1], kIv[2], kIv[3], kIv[4], kIv[5], kIv[6], kIv[7]}, block, 0, kBlockLen, kParent};
}

// One chunk of up to 1024 bytes; `data` holds all of it.
Output chunk_output(std::span<const std::uint8_t> data, std::uint64_t chunk_counter) {
  Words8 cv = {kIv[0], kIv[1], kIv[2], kIv[3], kIv[4], kIv[5], kIv[6], kIv[7]};
  std::size_t offset = 0;
  std::uint32_t start = kChunkStart;
  // Every block but the last is compressed here; the last (possibly short, possibly empty) is the output.
  while (data.size() - offset > kBlockLen) {
    cv = first8(compress(cv, words_of(data.data() + offset), chunk_counter, kBlockLen, start));
    start = 0;
    offset += kBlockLen;
  }
  std::uint8_t last[kBlockLen] = {};
  const std::size_t last_len = data.size() - offset;
  if (last_len > 0) std::memcpy(last, data.data() + offset, last_len);
  return Output{cv, words_of(last), chunk_counter, static_cast<std::uint32_t>(last_len), start | kChunkEnd};
}

}  // namespace

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> input) {
  std::vector<Words8> stack;
  std::uint64_t chunk_counter = 0;
  std::size_t offset = 0;
  // Full chunks with more input behind them join the tree; the last chunk (possibly empty) is finalised.
  while (input.size() - offset > kChunkLen) {
    Words8 cv = chunk_output(input.subspan(offset, kChunkLen), chunk_counter).chaining_value();
    std::uint64_t total_chunks = ++chunk_counter;
    while ((total_chunks & 1) == 0) {
      cv = parent_output(stack.back(), cv).chaining_value();
      stack.pop_back();
      total_chunks >>= 1;
    }
    stack.push_back(cv);
    offset += kChunkLen;
  }
  Output output = chunk_output(input.subspan(offset), chunk_counter);
  while (!stack.empty()) {
    output = parent_output(stack.back(), output.chaining_value());
    stack.pop_back();
  }
  const Words16 root = compress(output.cv, output.block, 0, output.block_len, output.flags | kRoot);
  std::array<std::uint8_t, 32> digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(root[i] >> (8 * b));
  }
  return digest;
}

}  // namespace travik::memory::hash
