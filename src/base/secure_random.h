#pragma once
// Fast cryptographically secure random bytes for identifiers drawn on hot paths (a UUID per queued
// workflow event). Each thread keeps a ChaCha20 key seeded from the operating system; the key is replaced
// from the keystream after every refill (so earlier output cannot be recovered from the state) and
// re-seeded from the OS every few hundred kilobytes and in the child after a fork.

#include <cstddef>
#include <cstdint>

namespace travik {

// Fills `out` with `size` random bytes. Thread-safe; never fails.
void secure_random_bytes(std::uint8_t* out, std::size_t size);

// `size` bytes straight from the operating system's random source (getrandom), for seeding.
void os_random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace travik
