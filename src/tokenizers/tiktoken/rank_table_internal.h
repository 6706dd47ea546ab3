#pragma once
// RankTable: the mergeable tokens of an encoding (their bytes) and their ranks, read from a rank file.
//
// Rank file format, one token per line: the token's bytes in standard base64, one space, its rank in decimal.
// Empty lines are skipped; a later line for the same bytes replaces an earlier one.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace travik::tokenizers::tiktoken {

class RankTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Fails with a message naming the first bad line (1-based), or when a single byte has no rank (byte-pair
  // merging starts from single bytes, so every byte must be a token).
  [[nodiscard]] static Result<RankTable, std::string> parse(std::string_view file);

  // The rank of these bytes, or kNone when they are not a token.
  std::uint32_t rank(std::string_view bytes) const;
  std::uint32_t byte_rank(unsigned char byte) const { return byte_ranks_[byte]; }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint32_t offset;  // into arena_
    std::uint32_t length;  // 0 marks an empty slot
    std::uint32_t rank;
    std::uint32_t tag;  // high bits of the hash, to skip most mismatches without comparing bytes
  };

  void insert(std::string_view bytes, std::uint32_t rank);
  std::size_t find_slot(std::string_view bytes, std::uint64_t hash) const;

  std::string arena_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  std::size_t count_ = 0;
  std::uint32_t byte_ranks_[256];
};

// Hot path of merging: kept inline so lookups are not calls.

inline std::uint64_t hash_bytes(std::string_view bytes) {
  // A multiply-xorshift over 8-byte words: tokens are short, so speed matters more than strength here.
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = (h ^ tail) * 0x94d049bb133111ebull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

inline std::size_t RankTable::find_slot(std::string_view bytes, std::uint64_t hash) const {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t idx = hash & mask_;; idx = (idx + 1) & mask_) {
    const Slot& slot = slots_[idx];
    if (slot.length == 0) return idx;
    if (slot.tag == tag && slot.length == bytes.size() &&
        std::memcmp(arena_.data() + slot.offset, bytes.data(), bytes.size()) == 0) {
      return idx;
    }
  }
}

inline std::uint32_t RankTable::rank(std::string_view bytes) const {
  if (bytes.size() == 1) return byte_ranks_[static_cast<unsigned char>(bytes[0])];
  const Slot& slot = slots_[find_slot(bytes, hash_bytes(bytes))];
  return slot.length == 0 ? kNone : slot.rank;
}

// Standard base64 (with or without padding) to bytes; nothing on a character outside the alphabet.
[[nodiscard]] bool decode_base64(std::string_view text, std::string& out);

}  // namespace travik::tokenizers::tiktoken
