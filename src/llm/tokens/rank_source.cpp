// Locating, downloading and checking rank files.
#include "llm/tokens/rank_source_internal.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace travik::llm::tokens {
namespace {

// The published files are a few megabytes; anything far larger is not one of them.
constexpr std::size_t kMaxDownloadBytes = 64 * 1024 * 1024;

// Gives two lowercase digits per byte, so SHA-256 yields 64 characters and byte 10 becomes "0a".
// The case matters because read_rank_file compares the result as plain text.
std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int idx = 0; idx < length; ++idx) hex += fmt::format("{:02x}", digest[idx]);
  return hex;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file sets failbit on the output stream, not badbit on the input, so it comes back as
  // an empty string and not as nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// Keeps unset (nullopt) apart from set but empty (an empty string); rank_source_from_env relies on
// the difference.
std::optional<std::string> env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// libcurl calls this once per received block, with user being the string given as
// CURLOPT_WRITEDATA. Any return other than the block's size aborts the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // The check runs before the append, so the body never grows past 67108864 bytes; a body of
  // exactly that size is still accepted.
  if (body->size() + n > kMaxDownloadBytes) return 0;  // makes curl stop with a write error
  body->append(data, n);
  return n;
}

// Blocks the calling thread until the transfer ends, for at most 300 seconds, 10 of them for
// connecting. The bytes are returned unchecked; read_rank_file compares their hash.
LlmResult<std::string> download(const std::string& url, const std::string& protocols) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(TravikError::unsupported(fmt::format("cannot download {}: no curl handle", url)));
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  // Redirects get the same protocol list as the first request, so a server can't send the download
  // on to a scheme the source doesn't allow.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  // Keeps libcurl from using signals for its timeouts, which isn't safe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Turns HTTP statuses of 400 and above into an error; without it a server's error page would
  // come back as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // libcurl may leave the buffer empty, in which case the general text for the code is used.
    const std::string reason = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return fail(TravikError::unsupported(fmt::format("cannot download {}: {}", url, reason)));
  }
  return body;
}

// Best effort: a cache that cannot be written only means the next load downloads again.
void store_in_cache(const std::filesystem::path& dir, const std::string& file_name, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  // Write beside the final name and rename, so a reader never sees half a file.
  const auto tmp = dir / fmt::format("{}.{}.tmp", file_name, ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      out.close();
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  // Both names are in the same directory, so the rename stays on one file system and replaces an
  // older entry in a single step.
  std::filesystem::rename(tmp, dir / file_name, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }
std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }

RankSource rank_source_from_env() {
  RankSource source;
  if (auto dir = env(kEncodingsDirVar); dir && !dir->empty()) source.encodings_dir = *dir;
  // A cache variable that is set but empty still takes this branch, so neither XDG_CACHE_HOME nor
  // HOME is consulted and no cache directory is chosen.
  if (auto dir = env(kCacheDirVar)) {
    if (!dir->empty()) source.cache_dir = *dir;
  } else if (auto xdg = env("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    source.cache_dir = std::filesystem::path(*xdg) / "travik" / "tiktoken";
  } else if (auto home = env("HOME"); home && !home->empty()) {
    source.cache_dir = std::filesystem::path(*home) / ".cache" / "travik" / "tiktoken";
  }
  return source;
}

// Tries the encodings directory, then the cache, then the network. Whichever supplies the bytes,
// they are returned only if their SHA-256 equals the one in the spec.
LlmResult<std::string> read_rank_file(const EncodingSpec& spec, const RankSource& source) {
  if (spec.rank_file.empty()) {
    return fail(TravikError::unsupported(fmt::format("no rank data is available for encoding {}", spec.name)));
  }
  const std::string file_name = fmt::format("{}.tiktoken", spec.rank_file);
  const auto check = [&](std::string bytes, const std::string& origin) -> LlmResult<std::string> {
    const std::string actual = sha256_hex(bytes);
    if (actual != spec.rank_file_sha256) {
      return fail(TravikError::unsupported(
          fmt::format("hash mismatch for {} (expected sha256 {}, got {})", origin, spec.rank_file_sha256, actual)));
    }
    return bytes;
  };

  if (source.encodings_dir) {
    const auto path = *source.encodings_dir / file_name;
    // Only an unreadable file falls through to the next place. One that reads but has the wrong
    // hash ends the call with an error, so a bad local copy isn't silently replaced by a download.
    if (auto bytes = read_whole_file(path)) return check(std::move(*bytes), path.string());
  }

  // The parts are joined without a separator, so base_url has to bring its own trailing slash.
  const std::string url = source.base_url + file_name;
  // Naming the entry by the hash of the whole URL keeps files from different base URLs apart in
  // one cache directory.
  const std::string cache_name = sha1_hex(url);
  if (source.cache_dir) {
    if (auto bytes = read_whole_file(*source.cache_dir / cache_name)) {
      // Unlike the encodings directory, a cached file with the wrong hash is passed over; the
      // download below then overwrites it under the same name.
      if (sha256_hex(*bytes) == spec.rank_file_sha256) return std::move(*bytes);
    }
  }

  auto fetched = download(url, source.protocols);
  if (!fetched) return fail(std::move(fetched.error()));
  auto checked = check(std::move(*fetched), url);
  if (!checked) return checked;
  // Runs after the check, so bytes with a wrong hash are never written to the cache.
  if (source.cache_dir) store_in_cache(*source.cache_dir, cache_name, *checked);
  return checked;
}

}  // namespace travik::llm::tokens
