// The fingerprints of memory entries against published vectors: BLAKE3, the ChaCha20 keystream, the
// ziggurat tables, the text SimHash, ELID texts, bands and similarities.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/hash/blake3.h"
#include "memory/hash/elid.h"
#include "memory/hash/normal_stream.h"
#include "memory/hash/simhash.h"
#include "memory/memory.h"

namespace travik::memory::hash {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The official BLAKE3 test inputs: byte i is i % 251.
std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

TEST(MemoryHash, Blake3PublishedVectors) {
  struct Case {
    std::size_t len;
    const char* digest;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
  };
  for (const auto& c : cases) {
    const auto input = pattern(c.len);
    EXPECT_EQ(hex(blake3(input)), c.digest) << "input length " << c.len;
  }
  const std::string abc = "abc";
  EXPECT_EQ(hex(blake3({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(MemoryHash, ChaCha20PublishedKeystream) {
  // RFC 8439 A.1, test vectors 1 and 2: the all-zero key and nonce, blocks 0 and 1.
  ChaChaStream stream(std::array<std::uint8_t, 32>{});
  std::uint8_t block[128];
  stream.fill(block, sizeof(block));
  EXPECT_EQ(hex({block, 64}),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  EXPECT_EQ(hex({block + 64, 64}),
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
  ChaChaStream draws(std::array<std::uint8_t, 32>{});
  EXPECT_EQ(draws.next_u64(), 0x903df1a0ade0b876ULL);  // bytes 0..7, little-endian
}

TEST(MemoryHash, ZigguratTellingValues) {
  const auto& t = ziggurat_tables();
  struct Case {
    const char* name;
    double got;
    double want;
  } cases[] = {
      {"X[0]", t.x[0], 3.91075795953709},
      {"X[1]", t.x[1], 3.654152885361009},
      {"X[2]", t.x[2], 3.4492782985609645},
      {"X[128]", t.x[128], 1.5353425714388431},
      {"X[255]", t.x[255], 0.2152418959132738},
      {"X[256]", t.x[256], 0.0},
      {"F[1]", t.f[1], 0.001260285930498598},
      {"F[3]", t.f[3], 0.004037972593371872},
      {"F[94]", t.f[94], 0.2064054063986793},
      {"F[255]", t.f[255], 0.9771017012827313},
      {"F[256]", t.f[256], 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;  // bit for bit
}

TEST(MemoryHash, TextSimhashVectors) {
  struct Case {
    const char* text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0},
      {"abc", 0xe71fa2190541574bULL},
      {"ABC", 0xe71fa2190541574bULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"ab", 0xaf63dc4c8601e084ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(text_simhash(c.text), c.hash) << '"' << c.text << '"';
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bULL);
  EXPECT_EQ(text_simhash_similarity(text_simhash("the cat sat"), text_simhash("the cat sat")), 1.0);
  EXPECT_EQ(text_simhash_similarity(0, ~std::uint64_t{0}), 0.0);
}

TEST(MemoryHash, EmbeddingSimhashIsDeterministicAndScaleFree) {
  std::vector<float> v(128);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f);
  const u128 h = embedding_simhash(v, kSimhashSeed);
  EXPECT_EQ(embedding_simhash(v, kSimhashSeed), h);
  EXPECT_NE(h, u128{0});
  std::vector<float> scaled = v;
  for (float& x : scaled) x *= 4.0f;  // a power of two: every product and sum scales exactly
  EXPECT_EQ(embedding_simhash(scaled, kSimhashSeed), h);
  EXPECT_NE(embedding_simhash(v, kSimhashSeed + 1), h);
  EXPECT_EQ(embedding_simhash(std::vector<float>(64, 0.0f), kSimhashSeed), u128{0});
  EXPECT_EQ(simhash_hex(0), std::string(32, '0'));
}

// The draws of one plane, straight from the definition: a fresh stream per plane, one draw per dimension.
std::vector<float> plane_draws(std::uint64_t seed, unsigned plane, std::size_t n) {
  std::uint8_t message[9];
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  message[8] = static_cast<std::uint8_t>(plane);
  ChaChaStream stream(blake3(message));
  std::vector<float> z(n);
  for (float& draw : z) draw = static_cast<float>(standard_normal(stream));
  return z;
}

// Straight from the definition: 32-bit products and sums, in dimension order. `fused` takes each step as one
// multiply-add instead, which a definition-true hash must not do.
u128 reference_simhash(const std::vector<float>& v, std::uint64_t seed, bool fused = false) {
  u128 hash = 0;
  for (unsigned plane = 0; plane < 128; ++plane) {
    const std::vector<float> z = plane_draws(seed, plane, v.size());
    float sum = 0.0f;
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (fused) {
        sum = std::fma(z[j], v[j], sum);
      } else {
        const volatile float product = z[j] * v[j];
        sum = sum + product;
      }
    }
    if (sum > 0.0f) hash |= u128{1} << plane;
  }
  return hash;
}

// Every kernel the hash can run on here: the portable one, and the wide one where this processor has it.
std::vector<std::pair<detail::SimhashKernel, const char*>> kernels_here() {
  std::vector<std::pair<detail::SimhashKernel, const char*>> kernels{{detail::SimhashKernel::kPortable, "portable"}};
  if (detail::wide_simhash_kernel_available()) kernels.emplace_back(detail::SimhashKernel::kWide, "wide");
  return kernels;
}

// Vectors built so that one plane's first two products cancel: that plane's sum is then the rounding left over,
// and its bit changes with how each step is rounded. The hash must round as the definition does, whatever plane
// (block and lane) the cancelling one is.
TEST(MemoryHash, EmbeddingSimhashRoundsEachProductAndSumAsItsDefinition) {
  constexpr std::size_t kDims = 48;
  int fused_differs = 0;
  for (const unsigned plane : {0u, 3u, 5u, 17u, 64u, 90u, 127u}) {
    const std::vector<float> z = plane_draws(kSimhashSeed, plane, kDims);
    std::vector<float> v(kDims);
    v[0] = 1.0f + 0.1f * static_cast<float>(plane);
    v[1] = -z[0] * v[0] / z[1];
    for (std::size_t j = 2; j < kDims; ++j) v[j] = 1e-12f * std::sin(static_cast<float>(j + plane));
    const u128 expected = reference_simhash(v, kSimhashSeed);
    EXPECT_EQ(embedding_simhash(v, kSimhashSeed), expected) << "plane " << plane;
    for (const auto& [kernel, name] : kernels_here()) {
      EXPECT_EQ(detail::embedding_simhash_with(kernel, v, kSimhashSeed), expected) << name << ", plane " << plane;
    }
    fused_differs += reference_simhash(v, kSimhashSeed, true) != expected;
  }
  EXPECT_GT(fused_differs, 0) << "the vectors no longer tell a fused step from a rounded one";
}

TEST(MemoryHash, EmbeddingSimhashMatchesItsDefinitionInAnyCallOrder) {
  // Larger then smaller dimensions, and seeds beyond the few whose planes are kept.
  const std::size_t dims[] = {384, 64, 100, 2048, 65, 384};
  for (std::uint64_t seed_offset = 0; seed_offset < 10; seed_offset += 3) {
    for (const std::size_t n : dims) {
      std::vector<float> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i * 7 + n)) - 0.05f;
      const u128 expected = reference_simhash(v, kSimhashSeed + seed_offset);
      EXPECT_EQ(embedding_simhash(v, kSimhashSeed + seed_offset), expected) << n << " dims, seed +" << seed_offset;
      for (const auto& [kernel, name] : kernels_here()) {
        EXPECT_EQ(detail::embedding_simhash_with(kernel, v, kSimhashSeed + seed_offset), expected)
            << name << ", " << n << " dims, seed +" << seed_offset;
      }
    }
  }
}

TEST(MemoryHash, ReadingHexSimhash) {
  struct Case {
    const char* text;
    std::optional<u128> value;
  } cases[] = {
      {"+ff", u128{255}},
      {"FF", u128{255}},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"fg", std::nullopt},
      {"100000000000000000000000000000000", std::nullopt},  // 33 digits, first non-zero
      {"0ffffffffffffffffffffffffffffffff", ~u128{0}},      // 33 digits, leading zero
  };
  for (const auto& c : cases) EXPECT_EQ(parse_simhash_hex(c.text), c.value) << '"' << c.text << '"';
  const u128 value = (u128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL;
  EXPECT_EQ(simhash_hex(value), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(parse_simhash_hex(simhash_hex(value)), value);
}

TEST(MemoryHash, ElidEncodingChecks) {
  const ElidProfile profile{kSimhashSeed};
  struct Case {
    std::size_t dims;
    float poison;  // 0: none
    std::string error;
  } cases[] = {
      {0, 0, "Invalid dimension: got 0, expected range (64, 2048)"},
      {63, 0, "Invalid dimension: got 63, expected range (64, 2048)"},
      {2049, 0, "Invalid dimension: got 2049, expected range (64, 2048)"},
      {64, NAN, "Invalid embedding value (NaN or Inf detected)"},
      {300, INFINITY, "Invalid embedding value (NaN or Inf detected)"},
  };
  for (const auto& c : cases) {
    std::vector<float> v(c.dims, 0.5f);
    if (c.poison != 0 && !v.empty()) v[v.size() / 2] = c.poison;
    auto elid = encode_elid(v, profile);
    ASSERT_FALSE(elid) << c.dims;
    EXPECT_EQ(elid.error().display(), c.error);
  }
  EXPECT_TRUE(encode_elid(std::vector<float>(64, 1.0f), profile));
  EXPECT_TRUE(encode_elid(std::vector<float>(2048, 1.0f), profile));
  auto zero = encode_elid(std::vector<float>(64, 0.0f), profile);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, "04" + std::string(27, '0'));
}

TEST(MemoryHash, ElidOfVectorMatchesItsSimhash) {
  std::vector<float> v(96);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(static_cast<float>(i) * 1.3f) + 0.1f;
  auto elid = encode_elid(v, ElidProfile{kSimhashSeed});
  ASSERT_TRUE(elid);
  EXPECT_EQ(elid->size(), 29u);
  EXPECT_EQ(elid->substr(0, 2), "04");
  auto bytes = base32hex_decode(*elid);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(std::span(*bytes).subspan(2)), simhash_hex(embedding_simhash(v, kSimhashSeed)));
}

std::string elid_of(std::array<std::uint8_t, 18> bytes) { return base32hex_encode(bytes); }

// Base32hex text to bytes: only lengths an encoding can have, only the lower-case alphabet, fill bits zero.
TEST(MemoryHash, Base32hexDecodingTable) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    std::string text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"0", std::nullopt},
      {"00", Bytes{0x00}},
      {"04", Bytes{0x01}},
      {"01", std::nullopt},  // fill bits set
      {"vs", Bytes{0xFF}},
      {"vv", std::nullopt},
      {"w0", std::nullopt},
      {"A0", std::nullopt},
      {"000", std::nullopt},
      {"0000", Bytes{0x00, 0x00}},
      {"00000", Bytes{0x00, 0x00, 0x00}},
      {"000000", std::nullopt},
      {"0000000", Bytes{0x00, 0x00, 0x00, 0x00}},
      {"vvvvvvvv", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(base32hex_decode(c.text), c.bytes) << c.text;
  Bytes many(45);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i * 29 + 7);
  EXPECT_EQ(base32hex_decode(base32hex_encode(many)), many);
}

TEST(MemoryHash, ElidComparison) {
  std::array<std::uint8_t, 18> a{0x01, 0x00};
  for (std::size_t i = 2; i < 18; ++i) a[i] = static_cast<std::uint8_t>(i * 37);
  std::array<std::uint8_t, 18> complement = a;
  for (std::size_t i = 2; i < 18; ++i) complement[i] = static_cast<std::uint8_t>(~a[i]);
  const std::string ea = elid_of(a);
  EXPECT_EQ(*compute_elid_similarity(ea, ea), 1.0);
  EXPECT_EQ(*compute_elid_similarity(ea, elid_of(complement)), 0.0);
  std::array<std::uint8_t, 18> one_bit = a;
  one_bit[17] ^= 1;
  EXPECT_EQ(*compute_elid_similarity(ea, elid_of(one_bit)), 1.0 - 1.0 / 128.0);

  auto with_header = [&](std::uint8_t header) {
    auto b = a;
    b[0] = header;
    return elid_of(b);
  };
  std::string upper = ea;
  upper[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[5]) == '0' ? 'a' : upper[5]));
  if (upper[5] >= '0' && upper[5] <= '9') upper[5] = 'A';
  const std::array<std::uint8_t, 20> long_bytes{0x01, 0x00};
  const std::array<std::uint8_t, 40> longer_than_the_stack_buffer{0x01, 0x00};
  struct Case {
    std::string other;
    std::string error;  // empty: accepted
  } cases[] = {
      {upper, "ELID error: Invalid base32hex encoding"},
      {base32hex_encode(long_bytes), "ELID error: Invalid base32hex encoding"},
      {base32hex_encode(longer_than_the_stack_buffer), "ELID error: Invalid base32hex encoding"},
      {std::string(28, '0') + "1", "ELID error: Invalid base32hex encoding"},  // a fill bit set
      {with_header(0x02), "ELID error: Profile mismatch: expected Mini128, got Type 0x2"},
      {with_header(0x04), "ELID error: Invalid ID header"},
      {"", "ELID error: Invalid ID header"},
      {"0", "ELID error: Invalid base32hex encoding"},
      {with_header(0x11), ""},
  };
  for (const auto& c : cases) {
    auto similarity = compute_elid_similarity(ea, c.other);
    if (c.error.empty()) {
      EXPECT_TRUE(similarity) << c.other;
    } else {
      ASSERT_FALSE(similarity) << c.other;
      EXPECT_EQ(similarity.error().display(), c.error) << c.other;
    }
  }
}

TEST(MemoryHash, Bands) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(simhash_bands(ones, 4), std::vector<std::string>(4, "vvvvvvo"));
  EXPECT_EQ(simhash_bands({}, 4), std::vector<std::string>(4, "0000000"));
  struct Case {
    std::size_t count;
    std::size_t bands;
    std::size_t length;
  } cases[] = {{1, 1, 26}, {2, 2, 13}, {4, 4, 7}, {8, 8, 4}, {16, 16, 2}, {3, 0, 0}, {0, 0, 0}, {260, 4, 7}};
  for (const auto& c : cases) {
    auto bands = simhash_bands(ones, c.count);
    ASSERT_EQ(bands.size(), c.bands) << "count " << c.count;
    for (const auto& band : bands) EXPECT_EQ(band.size(), c.length) << "count " << c.count;
  }
  std::array<std::uint8_t, 16> mixed{};
  mixed[0] = 0x80;  // band 0 holds the most significant bytes
  auto bands = simhash_bands(mixed, 4);
  EXPECT_EQ(bands[0], "g000000");
  EXPECT_EQ(bands[1], "0000000");
}

}  // namespace
}  // namespace travik::memory::hash
