// Rank files and the hash table that answers "is this a token, and of which rank".
#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "tokenizers/tiktoken/rank_table_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

// Turns rank file text into the structures that lookups read. The parser sizes an open-addressed
// table from the line count, decodes each line and inserts it; key bytes go into one arena, and
// short keys are also written to arrays indexed directly by their bytes. The filter comes after
// the last insert, because its regions are sized from the final key counts and inserting does not
// update it.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Gathers six bits per character and emits a byte once eight are pending; leftover bits are
// dropped. "IQ==" loses its padding, then 8 and 16 give 528 in twelve bits, and 528 >> 4 is 33,
// the byte "!".
bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64_value(c);
    if (value < 0) return false;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return true;
}

Result<RankTable, std::string> RankTable::parse(std::string_view file) {
  RankTable table;
  // This plain array has no initial values of its own, and the check for missing bytes at the end
  // relies on kNone.
  std::fill(std::begin(table.byte_ranks_), std::end(table.byte_ranks_), kNone);
  table.pair_ranks_.assign(1 << 16, kNone);
  table.char_ranks_.assign(1 << 16, kNone);
  table.prefix_lengths_.assign(1 << 16, 0);
  // One token per line: a load factor under one half, and a table no larger than that needs.
  const auto lines = static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')) + 1;
  std::size_t capacity = 1024;
  while (capacity < lines * 2) capacity *= 2;
  table.slots_.assign(capacity, Slot{0, 0, 0});
  table.spans_.assign(capacity, Span{0, 0});
  // Capacity is a power of two, so masking a hash equals taking it modulo capacity: 1000 lines
  // give 2048 slots and mask 2047.
  table.mask_ = capacity - 1;

  std::string bytes;
  std::size_t line_no = 0;
  while (!file.empty()) {
    const std::size_t eol = file.find('\n');
    std::string_view line = file.substr(0, eol);
    file.remove_prefix(eol == std::string_view::npos ? file.size() : eol + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const auto bad = [&] { return fail(fmt::format("invalid rank file: bad line {}", line_no)); };
    if (space == std::string_view::npos || space == 0) return bad();
    const std::string_view rank_text = line.substr(space + 1);
    std::uint32_t rank = 0;
    const auto [end, ec] = std::from_chars(rank_text.data(), rank_text.data() + rank_text.size(), rank);
    // The number must fill the rest of the line, so a trailing space is an error; kNone is refused
    // because it means "no token".
    if (ec != std::errc() || end != rank_text.data() + rank_text.size() || rank == kNone) return bad();
    if (!decode_base64(line.substr(0, space), bytes) || bytes.empty()) return bad();
    table.insert(bytes, rank);
  }
  table.build_filter();
  for (int byte = 0; byte < 256; ++byte) {
    if (table.byte_ranks_[byte] == kNone) {
      return fail(fmt::format("invalid rank file: byte {} has no rank", byte));
    }
  }
  return table;
}

void RankTable::insert(std::string_view bytes, std::uint32_t rank) {
  // At least half the slots stay empty. Probing stops only at a match or an empty slot, so a full
  // table would loop forever on an absent key.
  if ((count_ + 1) * 2 > slots_.size()) {
    // Grow and re-insert; only reached when the table is fuller than estimated.
    std::vector<Slot> old = std::move(slots_);
    std::vector<Span> old_spans = std::move(spans_);
    slots_.assign(old.size() * 2, Slot{0, 0, 0});
    spans_.assign(old.size() * 2, Span{0, 0});
    mask_ = slots_.size() - 1;
    for (std::size_t idx = 0; idx < old.size(); ++idx) {
      if (old[idx].marker == 0) continue;
      const std::string_view key(arena_.data() + old_spans[idx].offset, old_spans[idx].length);
      const std::size_t to = find_slot(key, hash_bytes(key));
      // The slot moves unchanged: its marker does not depend on capacity, and arena offsets stay
      // valid because the arena is untouched.
      slots_[to] = old[idx];
      spans_[to] = old_spans[idx];
    }
  }
  const std::uint64_t hash = hash_bytes(bytes);
  const std::size_t idx = find_slot(bytes, hash);
  Slot& slot = slots_[idx];
  if (slot.marker == 0) {
    slot = Slot{head_word(bytes), rank, marker_of(hash, bytes.size())};
    spans_[idx] = Span{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(bytes.size())};
    arena_.append(bytes);
    ++count_;
  } else {
    // A repeated key keeps its stored bytes and count; the direct arrays below are still updated,
    // so they follow the new rank.
    slot.rank = rank;
  }
  if (bytes.size() == 1) byte_ranks_[static_cast<unsigned char>(bytes[0])] = rank;
  if (bytes.size() == 2) {
    pair_ranks_[static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1])] = rank;
  }
  if (bytes.size() >= 3) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const auto b2 = static_cast<unsigned char>(bytes[2]);
    prefix_lengths_[std::size_t{b0} << 8 | b1] |= length_bit(bytes.size());
    if (bytes.size() == 3 && is_three_byte_char(b0, b1, b2)) char_ranks_[char_index(b0, b1, b2)] = rank;
  }
}

void RankTable::build_filter() {
  // Sixteen bits per key of three bytes or more (the shorter ones never reach the filter): about 2 % of keys
  // that are no token pass.
  std::size_t keys[256] = {};
  for (std::size_t idx = 0; idx < slots_.size(); ++idx) {
    if (slots_[idx].marker != 0 && spans_[idx].length >= 3)
      ++keys[static_cast<unsigned char>(arena_[spans_[idx].offset])];
  }
  std::uint32_t offset = 0;
  for (int first = 0; first < 256; ++first) {
    // Four keys share a 64-bit word, rounded up: 10 keys get 3 words. The minimum of one gives a
    // first byte without long keys a zero word of its own to test.
    const auto words = static_cast<std::uint32_t>(std::max<std::size_t>(1, (keys[first] + 3) / 4));
    filter_regions_[first] = FilterRegion{offset, words};
    offset += words;
  }
  filter_.assign(offset, 0);
  for (std::size_t idx = 0; idx < slots_.size(); ++idx) {
    if (slots_[idx].marker == 0 || spans_[idx].length < 3) continue;
    const std::string_view key(arena_.data() + spans_[idx].offset, spans_[idx].length);
    const std::uint64_t hash = hash_bytes(key);
    // Must use the same hash, word and bits as may_hold, or lookups would reject real tokens
    // before reaching the table.
    filter_[filter_word(static_cast<unsigned char>(key[0]), hash)] |= filter_bits(hash);
  }
}

}  // namespace travik::tokenizers::tiktoken
