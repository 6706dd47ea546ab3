#pragma once
// Loading libtravik_curl, libcurl's functions for the core (curl_api.h), on first use: from the folder of the
// module the core is linked into, never from the library search path.

#include <string>

#include "base/result.h"
#include "net/http/curl_api.h"

namespace travik::net::http {

inline constexpr const char* CURL_LIBRARY_NAME = "libtravik_curl.so";

// The table, loaded once per process (libcurl's global set-up done) and kept for good; a failure (the library
// missing, not loadable or of another version) is the text saying so, and a later call tries again.
[[nodiscard]] Result<const CurlApi*, std::string> load_curl();

// The table once load_curl() has succeeded: every libcurl handle comes from it, so code holding one calls this.
const CurlApi& curl();

// Loads the library at `path` (tests give a path of their own).
[[nodiscard]] Result<const CurlApi*, std::string> load_curl_library(const std::string& path);

}  // namespace travik::net::http
