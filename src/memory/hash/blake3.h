#pragma once
// BLAKE3 in its plain hashing mode with a 32-byte output. The hyperplane seeds of the embedding SimHash
// are BLAKE3 digests, so this must stay bit-exact with the published function; a portable version is
// enough for messages of a few bytes.
#include <array>
#include <cstdint>
#include <span>

namespace travik::memory::hash {

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> input);

}  // namespace travik::memory::hash
