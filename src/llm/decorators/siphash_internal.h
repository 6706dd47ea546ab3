#pragma once
// Streaming SipHash-1-3 (one compression round per block, three finalisation rounds), the hash of the
// response cache keys. Bytes can be fed in pieces of any size; the digest is that of their concatenation.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace travik::llm::decorators {

class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write_byte(std::uint8_t byte);
  [[nodiscard]] std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;  // all bytes fed so far
};

}  // namespace travik::llm::decorators
