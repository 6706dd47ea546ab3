// Finding, loading and checking libtravik_crypto; the loaded table is kept for the process.
#include "base/crypto_library.h"

#include "base/support_library.h"

namespace travik {
namespace {

SupportTable<CryptoApi, CryptoApiEntry> g_table(CRYPTO_LIBRARY_NAME, CRYPTO_API_ENTRY, "libcrypto", CRYPTO_API_VERSION);

}  // namespace

Result<const CryptoApi*, std::string> load_crypto_library(const std::string& path) { return g_table.load_from(path); }

Result<const CryptoApi*, std::string> load_crypto() {
  return g_table.load([](const CryptoApi&) {});
}

const CryptoApi& crypto() { return g_table.get(); }

}  // namespace travik
