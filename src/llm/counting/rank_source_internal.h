#pragma once
// Finding the rank file of an encoding, in this order:
//   1. the directory named by TRAVIK_TIKTOKEN_DIR, holding `<rank_file>.tiktoken`;
//   2. the download cache: TIKTOKEN_CACHE_DIR (empty: no cache), else $XDG_CACHE_HOME/travik/tiktoken, else
//      ~/.cache/travik/tiktoken; files are named by the SHA-1 hex of their download URL, as tiktoken names
//      them, so a cache directory can be shared with it;
//   3. a download of `<base_url><rank_file>.tiktoken` (HTTPS only, through an net::http::HttpClient), stored in
//      the cache for next time.
// Whatever the source, the bytes must match the published SHA-256. A mismatch in the directory of step 1 or
// in a download is an error; a mismatching cache file is ignored and fetched again.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "llm/error.h"
#include "tokenizers/tiktoken/encoding_spec.h"

namespace travik::net::http {
class HttpClient;
}

namespace travik::llm::counting {

inline constexpr std::string_view kEncodingsDirVar = "TRAVIK_TIKTOKEN_DIR";
inline constexpr std::string_view kCacheDirVar = "TIKTOKEN_CACHE_DIR";
inline constexpr std::string_view kPublishedBaseUrl = "https://openaipublic.blob.core.windows.net/encodings/";

struct RankSource {
  std::optional<std::filesystem::path> encodings_dir;
  std::optional<std::filesystem::path> cache_dir;
  std::string base_url = std::string(kPublishedBaseUrl);
  std::string protocols = "https";  // URL schemes allowed for the download and its redirects, comma-separated
  // The client downloads go through. Empty: a DefaultHttpClient built for the download, with its proxies
  // and certificates from the environment, 10 s to connect and 5 min for the whole file.
  std::shared_ptr<net::http::HttpClient> http_client;
};

// The source described by the environment variables above.
RankSource rank_source_from_env();

// The rank file's bytes, checked against spec.rank_file_sha256. Errors are Unsupported, with a message that
// says which step failed.
[[nodiscard]] LlmResult<std::string> read_rank_file(const tokenizers::tiktoken::EncodingSpec& spec,
                                                    const RankSource& source);

// Lower-case hex digests (OpenSSL EVP).
std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

}  // namespace travik::llm::counting
