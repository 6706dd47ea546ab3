// Finding, loading and checking libtravik_curl; the loaded table is kept for the process.
#include "net/http/curl_library.h"

#include "base/support_library.h"

namespace travik::net::http {
namespace {

SupportTable<CurlApi, CurlApiEntry> g_table(CURL_LIBRARY_NAME, CURL_API_ENTRY, "libcurl", CURL_API_VERSION);

}  // namespace

Result<const CurlApi*, std::string> load_curl_library(const std::string& path) { return g_table.load_from(path); }

Result<const CurlApi*, std::string> load_curl() {
  return g_table.load([](const CurlApi& api) { api.global_init(CURL_GLOBAL_DEFAULT); });
}

const CurlApi& curl() { return g_table.get(); }

}  // namespace travik::net::http
