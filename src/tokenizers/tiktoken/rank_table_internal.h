#pragma once
// RankTable: the mergeable tokens of an encoding (their bytes) and their ranks, read from a rank file.
//
// Rank file format, one token per line: the token's bytes in standard base64, one space, its rank in decimal.
// Empty lines are skipped; a later line for the same bytes replaces an earlier one.

#include <algorithm>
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
  // Lookups run once or more per byte of text, mostly for keys that are no token: a slot holds the key's first
  // eight bytes and a tag, so a probe reads one slot and, for the few keys longer than eight bytes, the arena.
  struct Slot {
    std::uint64_t head;  // the first eight bytes, zero-filled
    std::uint32_t rank;
    std::uint32_t marker;  // hash bits above, min(length, 255) in the low byte; 0 marks an empty slot
  };
  struct Span {
    std::uint32_t offset;  // into arena_
    std::uint32_t length;
  };

  static std::uint32_t marker_of(std::uint64_t hash, std::size_t length) {
    return (static_cast<std::uint32_t>(hash >> 32) & 0xFFFFFF00u) |
           static_cast<std::uint32_t>(std::min<std::size_t>(length, 255));
  }
  void insert(std::string_view bytes, std::uint32_t rank);
  std::size_t find_slot(std::string_view bytes, std::uint64_t hash) const;

  std::string arena_;
  std::vector<Slot> slots_;
  std::vector<Span> spans_;  // per slot, read only for keys longer than eight bytes
  std::uint64_t mask_ = 0;
  std::size_t count_ = 0;
  std::uint32_t byte_ranks_[256];
  std::vector<std::uint32_t> pair_ranks_;  // all two-byte keys, by (first << 8 | second)
  // Three-byte keys that are one UTF-8 character (lead E0-EF): the tokens of most CJK text, looked up without
  // hashing, by the character's 16 bits.
  std::vector<std::uint32_t> char_ranks_;
  static bool is_three_byte_char(unsigned char b0, unsigned char b1, unsigned char b2) {
    return (b0 & 0xF0) == 0xE0 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80;
  }
  static std::size_t char_index(unsigned char b0, unsigned char b1, unsigned char b2) {
    return std::size_t{b0 & 0x0Fu} << 12 | std::size_t{b1 & 0x3Fu} << 6 | (b2 & 0x3Fu);
  }
  // Per first two bytes, one bit per key length (3 to 30; bit 31 for longer) that some key has. Text touches
  // few such pairs, so this stays in the first-level cache and answers most keys that are no token (a character
  // with part of the next one) before the hash is computed.
  std::vector<std::uint32_t> prefix_lengths_;
  static std::uint32_t length_bit(std::size_t length) { return std::uint32_t{1} << std::min<std::size_t>(length, 31); }
  // Two bits per key, both in one word, in a region of words of the key's first byte: most keys looked up are
  // no token and this answers most of those without touching the table. Text in one script touches only the
  // regions of its lead bytes, so the part in use stays in the fast caches however many distinct keys a long
  // text looks up (with one region for all, a long CJK text spread its look-ups over the whole filter).
  std::vector<std::uint64_t> filter_;
  struct FilterRegion {
    std::uint32_t offset;  // in words
    std::uint32_t words;
  };
  FilterRegion filter_regions_[256];
  void build_filter();
  static std::uint64_t filter_bits(std::uint64_t hash) {
    return std::uint64_t{1} << (hash & 63) | std::uint64_t{1} << ((hash >> 6) & 63);
  }
  std::size_t filter_word(unsigned char first, std::uint64_t hash) const {
    const FilterRegion region = filter_regions_[first];
    return region.offset + static_cast<std::size_t>(((hash >> 32) * region.words) >> 32);
  }
  bool may_hold(unsigned char first, std::uint64_t hash) const {
    const std::uint64_t bits = filter_bits(hash);
    return (filter_[filter_word(first, hash)] & bits) == bits;
  }
};

// Hot path of merging: kept inline so lookups are not calls.

// The first eight bytes of `bytes`, zero-filled, as one word.
// Up to eight bytes as a little-endian word, zero-filled, without a call: two overlapping loads cover 4 to 8
// bytes, and the first, middle and last byte cover 1 to 3.
inline std::uint64_t short_word(const char* p, std::size_t n) {
  const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  if (n >= 4) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return low | (static_cast<std::uint64_t>(high) << ((n - 4) * 8));
  }
  if (n == 0) return 0;
  return byte(0) | (byte(n / 2) << (n / 2 * 8)) | (byte(n - 1) << ((n - 1) * 8));
}

// The first eight bytes of `bytes`, zero-filled, as one word.
inline std::uint64_t head_word(std::string_view bytes) {
  if (bytes.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data(), 8);
    return word;
  }
  return short_word(bytes.data(), bytes.size());
}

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
  h = (h ^ short_word(p, n)) * 0x94d049bb133111ebull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

inline std::size_t RankTable::find_slot(std::string_view bytes, std::uint64_t hash) const {
  const std::uint32_t marker = marker_of(hash, bytes.size());
  const std::uint64_t head = head_word(bytes);
  for (std::size_t idx = hash & mask_;; idx = (idx + 1) & mask_) {
    const Slot& slot = slots_[idx];
    if (slot.marker == 0) return idx;
    if (slot.marker == marker && slot.head == head &&
        (bytes.size() <= 8 ||
         (spans_[idx].length == bytes.size() &&
          std::memcmp(arena_.data() + spans_[idx].offset + 8, bytes.data() + 8, bytes.size() - 8) == 0))) {
      return idx;
    }
  }
}

inline std::uint32_t RankTable::rank(std::string_view bytes) const {
  if (bytes.size() == 1) return byte_ranks_[static_cast<unsigned char>(bytes[0])];
  if (bytes.size() == 2) {
    return pair_ranks_[static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1])];
  }
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (bytes.size() == 3 && is_three_byte_char(b0, b1, static_cast<unsigned char>(bytes[2]))) {
    return char_ranks_[char_index(b0, b1, static_cast<unsigned char>(bytes[2]))];
  }
  if (!(prefix_lengths_[std::size_t{b0} << 8 | b1] & length_bit(bytes.size()))) return kNone;
  const std::uint64_t hash = hash_bytes(bytes);
  if (!may_hold(b0, hash)) return kNone;
  const Slot& slot = slots_[find_slot(bytes, hash)];
  return slot.marker == 0 ? kNone : slot.rank;
}

// Standard base64 (with or without padding) to bytes; nothing on a character outside the alphabet.
[[nodiscard]] bool decode_base64(std::string_view text, std::string& out);

}  // namespace travik::tokenizers::tiktoken
