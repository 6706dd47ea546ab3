// Finding, loading and checking libtravik_curl; the loaded table is kept for the process.
#include "net/http/curl_library.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/support_library.h"

namespace travik::net::http {
namespace {

std::mutex g_mutex;
std::atomic<const CurlApi*> g_api{nullptr};

Result<const CurlApi*, std::string> from_entry(void* symbol, const std::string& where) {
  const CurlApi* api = reinterpret_cast<CurlApiEntry>(symbol)(CURL_API_VERSION);
  if (api == nullptr)
    return fail(fmt::format("libcurl support library {} was built for another version of travik", where));
  return api;
}

}  // namespace

Result<const CurlApi*, std::string> load_curl_library(const std::string& path) {
  auto entry = load_support_entry(path, CURL_API_ENTRY, "libcurl");
  if (!entry) return fail(std::move(entry.error()));
  return from_entry(*entry, path);
}

Result<const CurlApi*, std::string> load_curl() {
  if (const CurlApi* api = g_api.load(std::memory_order_acquire)) return api;
  std::lock_guard guard(g_mutex);
  if (const CurlApi* api = g_api.load(std::memory_order_relaxed)) return api;
  auto entry = find_support_entry(CURL_LIBRARY_NAME, CURL_API_ENTRY, "libcurl");
  if (!entry) return fail(std::move(entry.error()));
  auto loaded = from_entry(*entry, CURL_LIBRARY_NAME);
  if (!loaded) return loaded;
  (*loaded)->global_init(CURL_GLOBAL_DEFAULT);
  g_api.store(*loaded, std::memory_order_release);
  return loaded;
}

const CurlApi& curl() { return *g_api.load(std::memory_order_acquire); }

}  // namespace travik::net::http
