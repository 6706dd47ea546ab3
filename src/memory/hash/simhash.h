#pragma once
// The two locality-sensitive fingerprints of a memory entry: the 128-bit embedding SimHash (seeded
// random hyperplanes) and the 64-bit text SimHash (character trigrams and words, FNV-1a). Both are
// stored and compared across processes, so every step is fixed.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace travik::memory::hash {

using u128 = unsigned __int128;

// "ELIDSIMH" read as a big-endian number.
inline constexpr std::uint64_t kSimhashSeed = 0x454C494453494D48ULL;

// Bit p is set when the vector lies on the positive side of hyperplane p. Cost: 128 x n normal draws.
u128 embedding_simhash(std::span<const float> vector, std::uint64_t seed);

std::uint64_t text_simhash(std::string_view text);

namespace detail {
// The kernels `embedding_simhash` chooses between, for tests that hold them to one another: the portable one,
// and one for wider vector registers where the processor has them (the portable one where it has not).
enum class SimhashKernel { kPortable, kWide };
u128 embedding_simhash_with(SimhashKernel kernel, std::span<const float> vector, std::uint64_t seed);
bool wide_simhash_kernel_available();
}  // namespace detail

// 32 lowercase hexadecimal digits, most significant first.
std::string simhash_hex(u128 hash);
// 16 bytes, big-endian.
std::array<std::uint8_t, 16> simhash_bytes(u128 hash);
// Reads an unsigned 128-bit hexadecimal number: an optional "+", then hex digits of either case, no more
// than fits. None for anything else.
std::optional<u128> parse_simhash_hex(std::string_view text);

double simhash_similarity(u128 a, u128 b);                         // 1 - distance / 128
double text_simhash_similarity(std::uint64_t a, std::uint64_t b);  // 1 - distance / 64

std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace travik::memory::hash
