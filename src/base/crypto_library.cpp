// Finding, loading and checking libtravik_crypto; the loaded table is kept for the process.
#include "base/crypto_library.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/support_library.h"

namespace travik {
namespace {

std::mutex g_mutex;
std::atomic<const CryptoApi*> g_api{nullptr};

Result<const CryptoApi*, std::string> from_entry(void* symbol, const std::string& where) {
  const CryptoApi* api = reinterpret_cast<CryptoApiEntry>(symbol)(CRYPTO_API_VERSION);
  if (api == nullptr)
    return fail(fmt::format("libcrypto support library {} was built for another version of travik", where));
  return api;
}

}  // namespace

Result<const CryptoApi*, std::string> load_crypto_library(const std::string& path) {
  auto entry = load_support_entry(path, CRYPTO_API_ENTRY, "libcrypto");
  if (!entry) return fail(std::move(entry.error()));
  return from_entry(*entry, path);
}

Result<const CryptoApi*, std::string> load_crypto() {
  if (const CryptoApi* api = g_api.load(std::memory_order_acquire)) return api;
  std::lock_guard guard(g_mutex);
  if (const CryptoApi* api = g_api.load(std::memory_order_relaxed)) return api;
  auto entry = find_support_entry(CRYPTO_LIBRARY_NAME, CRYPTO_API_ENTRY, "libcrypto");
  if (!entry) return fail(std::move(entry.error()));
  auto loaded = from_entry(*entry, CRYPTO_LIBRARY_NAME);
  if (loaded) g_api.store(*loaded, std::memory_order_release);
  return loaded;
}

const CryptoApi& crypto() { return *g_api.load(std::memory_order_acquire); }

}  // namespace travik
