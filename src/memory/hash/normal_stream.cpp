// ChaCha20 comes from OpenSSL: its 16-byte IV is a 32-bit block counter then a 96-bit nonce, which for
// an all-zero IV gives the same keystream as the 64-bit-counter construction until 2^32 blocks.
#include "memory/hash/normal_stream.h"

#include <openssl/evp.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/crypto_library.h"

namespace travik::memory::hash {
namespace {

ZigguratTables compute_tables() {
  constexpr double v = 0.00492867323399;
  constexpr double r = 3.6541528853610088;
  auto f = [](double x) { return std::exp(-(x * x) / 2.0); };
  ZigguratTables t{};
  t.x[0] = v / f(r);
  t.x[1] = r;
  for (std::size_t i = 2; i < 256; ++i) t.x[i] = std::sqrt(-2.0 * std::log(v / t.x[i - 1] + f(t.x[i - 1])));
  t.x[256] = 0.0;
  for (std::size_t i = 0; i < 257; ++i) t.f[i] = f(t.x[i]);
  // The published tables hold these two rows one unit in the last place away from what a
  // correctly rounded exp gives; stored fingerprints were made with the published values.
  t.f[3] = 0.004037972593371872;
  t.f[94] = 0.2064054063986793;
  return t;
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// A uniform value in the open interval (0, 1).
double open01(std::uint64_t draw) { return from_bits((draw >> 12) | 0x3FF0000000000000ULL) - (1.0 - 0x1p-53); }

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = compute_tables();
  return tables;
}

struct ChaChaStream::Cipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Cipher() {
    if (ctx != nullptr) crypto().cipher_ctx_free(ctx);
  }
};

ChaChaStream::ChaChaStream(const std::array<std::uint8_t, 32>& key) : cipher_(std::make_unique<Cipher>()) {
  if (auto loaded = load_crypto(); !loaded) throw std::runtime_error("ChaCha20 is not available: " + loaded.error());
  const CryptoApi& api = crypto();
  cipher_->ctx = api.cipher_ctx_new();
  const std::uint8_t iv[16] = {};
  if (cipher_->ctx == nullptr || api.encrypt_init(cipher_->ctx, api.chacha20(), nullptr, key.data(), iv) != 1) {
    throw std::runtime_error("ChaCha20 is not available from OpenSSL");
  }
}

ChaChaStream::~ChaChaStream() = default;

void ChaChaStream::refill() {
  // Encrypting zeros yields the keystream itself.
  std::uint8_t zeros[sizeof(buffer_)] = {};
  int written = 0;
  if (crypto().encrypt_update(cipher_->ctx, buffer_.data(), &written, zeros, sizeof(zeros)) != 1 ||
      written != static_cast<int>(sizeof(zeros))) {
    throw std::runtime_error("ChaCha20 keystream failed");
  }
  pos_ = 0;
}

void ChaChaStream::fill(std::uint8_t* out, std::size_t len) {
  while (len > 0) {
    if (pos_ == buffer_.size()) refill();
    const std::size_t take = std::min(len, buffer_.size() - pos_);
    std::memcpy(out, buffer_.data() + pos_, take);
    pos_ += take;
    out += take;
    len -= take;
  }
}

std::uint64_t ChaChaStream::next_u64() {
  if (buffer_.size() - pos_ < 8) {
    if (pos_ != buffer_.size()) {  // not reached: the buffer holds whole draws
      std::uint8_t bytes[8];
      fill(bytes, 8);
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
      return v;
    }
    refill();
  }
  std::uint64_t v;
  std::memcpy(&v, buffer_.data() + pos_, 8);  // the machine is little-endian, as the draw is
  static_assert(std::endian::native == std::endian::little);
  pos_ += 8;
  return v;
}

double standard_normal(ChaChaStream& stream) {
  const ZigguratTables& t = ziggurat_tables();
  const double r = t.x[1];
  for (;;) {
    const std::uint64_t bits = stream.next_u64();
    const std::size_t i = bits & 0xFF;
    const double u = from_bits((bits >> 12) | 0x4000000000000000ULL) - 3.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      double tail = 0.0;
      double y = 0.0;
      do {
        tail = std::log(open01(stream.next_u64())) / r;
        y = std::log(open01(stream.next_u64()));
      } while (-2.0 * y < tail * tail);
      return u < 0.0 ? tail - r : r - tail;
    }
    const double w = t.f[i + 1] + (t.f[i] - t.f[i + 1]) * (static_cast<double>(stream.next_u64() >> 11) * 0x1p-53);
    if (w < std::exp((x * x) * -0.5)) return x;
  }
}

}  // namespace travik::memory::hash
