#include "memory/hash/simhash.h"

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/unicode_case.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "memory/hash/blake3.h"
#include "memory/hash/normal_stream.h"

namespace travik::memory::hash {
namespace {

std::array<std::uint8_t, 32> hyperplane_key(std::uint64_t seed, std::uint8_t plane) {
  std::uint8_t message[9];
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  message[8] = plane;
  return blake3(message);
}

// Splits UTF-8 into its characters (byte ranges); a stray byte counts as one character.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) len = 1;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

char32_t code_point(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  switch (ch.size()) {
    case 2: return char32_t(b0 & 0x1F) << 6 | (ch[1] & 0x3F);
    case 3: return char32_t(b0 & 0x0F) << 12 | char32_t(ch[1] & 0x3F) << 6 | (ch[2] & 0x3F);
    case 4:
      return char32_t(b0 & 0x07) << 18 | char32_t(ch[1] & 0x3F) << 12 | char32_t(ch[2] & 0x3F) << 6 | (ch[3] & 0x3F);
    default: return b0;
  }
}

}  // namespace

namespace {

// The normal draws of the 128 hyperplanes for the first `dims` dimensions, as 32-bit floats. A plane's
// j-th draw never depends on the vector, so planes derived once give the same sums as planes derived on
// every call; the draws for fewer dimensions are a prefix of those for more. They are kept for kBlock planes
// side by side: the draws of one dimension for a block's planes lie together, so one pass over the vector
// sums a whole block, each plane in its own lane.
constexpr unsigned kBlock = 32;

struct Planes {
  std::size_t dims = 0;
  std::vector<float> z;  // plane p, dimension j at ((p / kBlock) * dims + j) * kBlock + p % kBlock
};

std::shared_ptr<const Planes> derive_planes(std::uint64_t seed, std::size_t dims) {
  auto planes = std::make_shared<Planes>();
  planes->dims = dims;
  planes->z.resize(128 * dims);
  for (unsigned plane = 0; plane < 128; ++plane) {
    ChaChaStream stream(hyperplane_key(seed, static_cast<std::uint8_t>(plane)));
    float* block = planes->z.data() + (plane / kBlock) * dims * kBlock + plane % kBlock;
    for (std::size_t j = 0; j < dims; ++j) block[j * kBlock] = static_cast<float>(standard_normal(stream));
  }
  return planes;
}

// Planes per seed, for at most a few seeds and up to the largest dimension an ELID accepts (1 MiB each).
class PlaneCache {
 public:
  std::shared_ptr<const Planes> get(std::uint64_t seed, std::size_t dims) {
    {
      std::shared_lock lock(mutex_);
      auto it = planes_.find(seed);
      if (it != planes_.end() && it->second->dims >= dims) return it->second;
    }
    auto planes = derive_planes(seed, dims);
    std::unique_lock lock(mutex_);
    auto it = planes_.find(seed);
    if (it != planes_.end()) {
      if (it->second->dims < dims) it->second = planes;
    } else if (planes_.size() < kMaxSeeds) {
      planes_.emplace(seed, planes);
    }
    return planes;
  }

 private:
  static constexpr std::size_t kMaxSeeds = 8;
  std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const Planes>> planes_;
};

constexpr std::size_t kMaxCachedDims = 2048;

// Plane sums, one per lane. Lane arithmetic is the scalar arithmetic of 32-bit floats, lane by lane.
typedef float Lanes4 __attribute__((vector_size(16)));
#if defined(__x86_64__)
typedef float Lanes8 __attribute__((vector_size(32)));
#endif

// Makes `product` a rounded value the compiler cannot see into, so it is never fused with the sum that follows
// into a multiply-add, whose single rounding would change the sum (and, near zero, the bit).
template <class Lanes>
[[gnu::always_inline]] inline void keep_rounded(Lanes& product) {
#if defined(__x86_64__) || defined(__i386__)
  asm("" : "+x"(product));
#elif defined(__aarch64__)
  asm("" : "+w"(product));
#else
  asm("" : "+m"(product));
#endif
}

// The hash with `Lanes` planes summed side by side. Inlined into each kernel below, so a kernel built for wider
// registers compiles it with them.
template <class Lanes>
[[gnu::always_inline]] inline u128 simhash_in_lanes(std::span<const float> vector, const Planes& planes) {
  constexpr unsigned kLanes = sizeof(Lanes) / sizeof(float);
  static_assert(kBlock % kLanes == 0);
  const std::size_t n = vector.size();
  u128 hash = 0;
  for (unsigned first = 0; first < 128; first += kBlock) {
    // Each plane's sum runs over the dimensions in order, exactly as a loop over one plane would: sum = sum +
    // z[j] * v[j], product and sum in 32 bits. The block's planes only share the pass.
    const float* z = planes.z.data() + (first / kBlock) * planes.dims * kBlock;
    Lanes sums[kBlock / kLanes] = {};
    for (std::size_t j = 0; j < n; ++j) {
      const float x = vector[j];
      // Unrolled, the block's sums stay in registers instead of going through memory on every add.
#pragma GCC unroll 8
      for (unsigned k = 0; k < kBlock / kLanes; ++k) {
        Lanes draws;
        std::memcpy(&draws, z + j * kBlock + k * kLanes, sizeof draws);
        Lanes product = draws * x;
        keep_rounded(product);
        sums[k] = sums[k] + product;
      }
    }
    float lanes[kBlock];
    std::memcpy(lanes, sums, sizeof lanes);
    for (unsigned lane = 0; lane < kBlock; ++lane) {
      if (lanes[lane] > 0.0f) hash |= u128{1} << (first + lane);
    }
  }
  return hash;
}

u128 simhash_portable(std::span<const float> vector, const Planes& planes) {
  return simhash_in_lanes<Lanes4>(vector, planes);
}

#if defined(__x86_64__)
// Eight planes per register and the draws read straight from memory by the multiply; no fused multiply-add.
__attribute__((target("avx2"))) u128 simhash_avx2(std::span<const float> vector, const Planes& planes) {
  return simhash_in_lanes<Lanes8>(vector, planes);
}
#endif

bool wide_kernel_here() {
#if defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

std::shared_ptr<const Planes> planes_for(std::uint64_t seed, std::size_t n) {
  static PlaneCache cache;
  return n <= kMaxCachedDims ? cache.get(seed, n) : derive_planes(seed, n);
}

}  // namespace

u128 embedding_simhash(std::span<const float> vector, std::uint64_t seed) {
  return detail::embedding_simhash_with(detail::SimhashKernel::kWide, vector, seed);
}

namespace detail {

bool wide_simhash_kernel_available() { return wide_kernel_here(); }

u128 embedding_simhash_with(SimhashKernel kernel, std::span<const float> vector, std::uint64_t seed) {
  const auto planes = planes_for(seed, vector.size());
#if defined(__x86_64__)
  if (kernel == SimhashKernel::kWide && wide_kernel_here()) return simhash_avx2(vector, *planes);
#else
  (void)kernel;
#endif
  return simhash_portable(vector, *planes);
}

}  // namespace detail

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t text_simhash(std::string_view text) {
  if (text.empty()) return 0;
  const std::string lower = to_lower_unicode(text);
  const std::vector<std::string_view> chars = characters(lower);
  std::int32_t counters[64] = {};
  auto vote = [&](std::string_view feature) {
    const std::uint64_t h = fnv1a64(feature);
    for (int k = 0; k < 64; ++k) counters[k] += ((h >> k) & 1) ? 1 : -1;
  };
  if (chars.size() >= 3) {
    for (std::size_t i = 0; i + 2 < chars.size(); ++i) {
      const char* begin = chars[i].data();
      const char* end = chars[i + 2].data() + chars[i + 2].size();
      vote(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    }
    std::size_t word_start = 0;
    bool in_word = false;
    std::size_t offset = 0;
    for (const std::string_view ch : chars) {
      const bool space = is_white_space(code_point(ch));
      if (space && in_word) vote(std::string_view(lower).substr(word_start, offset - word_start));
      if (!space && !in_word) word_start = offset;
      in_word = !space;
      offset += ch.size();
    }
    if (in_word) vote(std::string_view(lower).substr(word_start));
  } else {
    for (const std::string_view ch : chars) vote(ch);
  }
  std::uint64_t out = 0;
  for (int k = 0; k < 64; ++k) {
    if (counters[k] > 0) out |= std::uint64_t{1} << k;
  }
  return out;
}

std::array<std::uint8_t, 16> simhash_bytes(u128 hash) {
  std::array<std::uint8_t, 16> out;
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(hash >> (8 * (15 - i)));
  return out;
}

std::string simhash_hex(u128 hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 32; ++i) out[i] = kDigits[static_cast<unsigned>(hash >> (4 * (31 - i))) & 0xF];
  return out;
}

std::optional<u128> parse_simhash_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (value >> 124) return std::nullopt;  // one more digit would overflow
    value = (value << 4) | digit;
  }
  return value;
}

double simhash_similarity(u128 a, u128 b) {
  const u128 diff = a ^ b;
  const int distance =
      std::popcount(static_cast<std::uint64_t>(diff)) + std::popcount(static_cast<std::uint64_t>(diff >> 64));
  return 1.0 - static_cast<double>(distance) / 128.0;
}

double text_simhash_similarity(std::uint64_t a, std::uint64_t b) {
  return 1.0 - static_cast<double>(std::popcount(a ^ b)) / 64.0;
}

}  // namespace travik::memory::hash
