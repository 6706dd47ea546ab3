// SipHash-1-3 for the response cache keys.
#include <bit>

#include "llm/decorators/siphash_internal.h"

namespace travik::llm::decorators {

namespace {

// Hashes a byte stream by packing it into 64-bit little-endian blocks and mixing each full block
// into four state words with one round of additions, rotations and xors. Bytes short of a block
// wait in a tail that carries over between writes, so how the input is split doesn't affect the
// digest. Finishing works on a copy of the state, so a digest can be taken midway and more bytes
// fed afterwards.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher13::write_byte(std::uint8_t byte) {
  // tail_len_ stays between 0 and 7 here, so the shift is at most 56 bits. Bytes 0x01 then 0x02
  // leave the tail at 0x0201.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_len_);
  ++length_;
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size() && tail_len_ != 0) write_byte(static_cast<std::uint8_t>(bytes[pos++]));
  // Whole blocks straight from the input while nothing is pending.
  for (; pos + 8 <= bytes.size(); pos += 8) {
    std::uint64_t block = 0;
    // Going from the last byte to the first puts bytes[pos] lowest, the same layout write_byte
    // builds, on hosts of either endianness.
    for (int byte_idx = 7; byte_idx >= 0; --byte_idx) {
      block = (block << 8) | static_cast<std::uint8_t>(bytes[pos + byte_idx]);
    }
    compress(block);
    length_ += 8;
  }
  while (pos < bytes.size()) write_byte(static_cast<std::uint8_t>(bytes[pos++]));
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most 7 bytes, which leaves the top byte free for the length modulo 256.
  // After 9 bytes the tail has one byte and the top byte is 0x09.
  const std::uint64_t last = tail_ | ((length_ & 0xff) << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int round = 0; round < 3; ++round) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace travik::llm::decorators
