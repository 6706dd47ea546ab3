#pragma once
// Loading libtravik_crypto, libcrypto's functions for the core (crypto_api.h), on first use: from the folder of
// the module the core is linked into, never from the library search path.

#include <string>

#include "base/crypto_api.h"
#include "base/result.h"

namespace travik {

inline constexpr const char* CRYPTO_LIBRARY_NAME = "libtravik_crypto.so";

// The table, loaded once per process and kept for good; a failure (the library missing, not loadable or of
// another version) is the text saying so, and a later call tries again.
[[nodiscard]] Result<const CryptoApi*, std::string> load_crypto();

// The table once load_crypto() has succeeded.
const CryptoApi& crypto();

// Loads the library at `path` (tests give a path of their own).
[[nodiscard]] Result<const CryptoApi*, std::string> load_crypto_library(const std::string& path);

}  // namespace travik
