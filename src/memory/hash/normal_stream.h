#pragma once
// The seeded random stream behind the embedding SimHash: a ChaCha20 keystream (64-bit counter and nonce,
// both starting at 0) read as little-endian 64-bit draws, turned into standard normal values by the
// 256-layer ziggurat. Every step is part of the stored fingerprint format, down to the table bits.
#include <array>
#include <cstdint>
#include <memory>

namespace travik::memory::hash {

// The ziggurat tables X[0..256] and F[0..256], computed once per process.
struct ZigguratTables {
  std::array<double, 257> x;
  std::array<double, 257> f;
};
const ZigguratTables& ziggurat_tables();

class ChaChaStream {
 public:
  explicit ChaChaStream(const std::array<std::uint8_t, 32>& key);
  ~ChaChaStream();
  ChaChaStream(const ChaChaStream&) = delete;
  ChaChaStream& operator=(const ChaChaStream&) = delete;

  std::uint64_t next_u64();
  // Keystream bytes in order (for tests against the published keystream).
  void fill(std::uint8_t* out, std::size_t len);

 private:
  void refill();

  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  std::array<std::uint8_t, 1024> buffer_{};
  std::size_t pos_ = sizeof(buffer_);
};

// One standard normal draw from the stream.
double standard_normal(ChaChaStream& stream);

}  // namespace travik::memory::hash
