// Locating, downloading and checking rank files.
#include "llm/counting/rank_source_internal.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/crypto_library.h"
#include "base/env.h"
#include "base/runtime/runtime.h"
#include "net/http/default_http_client.h"
#include "net/url/redacted_url.h"

namespace travik::llm::counting {
namespace {

// The published files are a few megabytes; anything far larger is not one of them.
constexpr std::size_t kMaxDownloadBytes = 64 * 1024 * 1024;
constexpr int kMaxRedirects = 5;

// The table's digest to use (CryptoApi::sha256 or ::sha1).
using DigestKind = decltype(CryptoApi::sha256) CryptoApi::*;

// Empty when libcrypto cannot be loaded: read_rank_file says why before it compares digests.
std::string digest_hex(DigestKind which, std::string_view bytes) {
  auto loaded = load_crypto();
  if (!loaded) return {};
  const CryptoApi& api = **loaded;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  api.digest(bytes.data(), bytes.size(), digest, &length, (api.*which)(), nullptr);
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
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// Connecting may take 10 s and the whole download five minutes; a rank file is fetched once per machine.
net::http::HttpClientConfig download_config() {
  return {std::chrono::minutes(5), std::chrono::seconds(10), std::nullopt};
}

bool scheme_allowed(std::string_view url, std::string_view protocols) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = url.substr(0, colon);
  while (!protocols.empty()) {
    const auto comma = protocols.find(',');
    if (protocols.substr(0, comma) == scheme) return true;
    if (comma == std::string_view::npos) break;
    protocols.remove_prefix(comma + 1);
  }
  return false;
}

// A Location value against the URL it came from: absolute, network-path, absolute-path or relative.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto scheme_end = base.find("://");
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  if (path_start == std::string::npos) return origin + "/" + location;
  const std::string path = base.substr(path_start, base.find_first_of("?#", path_start) - path_start);
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// libcurl followed every 3xx with a Location except 304.
bool is_redirect(std::uint16_t status) { return status >= 300 && status < 400 && status != 304; }

const std::string* find_location(const net::http::HeaderPairs& headers) {
  for (const auto& [name, value] : headers)
    if (name == "location") return &value;  // the client lower-cases header names
  return nullptr;
}

std::string reason_of(const TravikError& error) {
  const auto* request = error.get_if<TravikError::Request>();
  return request ? request->message : error.display();
}

// The body at `url`, or why it could not be had. The reasons keep the wording this download had when it
// drove libcurl itself.
asio::awaitable<Result<std::string, std::string>> fetch(std::shared_ptr<net::http::HttpClient> client, std::string url,
                                                        std::string protocols) {
  for (int redirects = 0;; ++redirects) {
    if (!scheme_allowed(url, protocols)) {
      co_return std::unexpected(
          fmt::format("Protocol \"{}\" not supported or disabled in libcurl", url.substr(0, url.find(':'))));
    }
    net::http::HttpRequest request;
    request.url = url;
    auto sending = client->send_streaming(std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(reason_of(reply.error()));
    const std::string* location = is_redirect(reply->status) ? find_location(reply->headers) : nullptr;
    if (location) {
      if (redirects == kMaxRedirects) {
        co_return std::unexpected(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
      }
      url = resolve_location(url, *location);
      continue;  // dropping the reply aborts the rest of its body
    }
    if (reply->status >= 400) {
      co_return std::unexpected(fmt::format("The requested URL returned error: {}", reply->status));
    }
    std::string body;
    while (auto chunk = co_await reply->body.next()) {
      if (!*chunk) co_return std::unexpected(std::move(chunk->error()));
      if (body.size() + (*chunk)->size() > kMaxDownloadBytes) {
        co_return std::unexpected("Failure writing output to destination");
      }
      body += **chunk;
    }
    co_return body;
  }
}

// Blocks until the download ends: loading an encoding is synchronous for its callers.
LlmResult<std::string> download(const std::string& url, const RankSource& source) {
  auto client = source.http_client;
  if (!client) {
    auto built = net::http::DefaultHttpClient::with_config(download_config());
    if (!built) {
      return fail(TravikError::unsupported(
          fmt::format("cannot download {}: {}", net::url::redacted_url(url), built.error().display())));
    }
    client = std::move(*built);
  }
  auto body = runtime::block_on(fetch(std::move(client), url, source.protocols));
  if (!body)
    return fail(
        TravikError::unsupported(fmt::format("cannot download {}: {}", net::url::redacted_url(url), body.error())));
  return std::move(*body);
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
  std::filesystem::rename(tmp, dir / file_name, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(&CryptoApi::sha256, bytes); }
std::string sha1_hex(std::string_view bytes) { return digest_hex(&CryptoApi::sha1, bytes); }

RankSource rank_source_from_env() {
  RankSource source;
  if (auto dir = env_value(kEncodingsDirVar); dir && !dir->empty()) source.encodings_dir = *dir;
  if (auto dir = env_value(kCacheDirVar)) {
    if (!dir->empty()) source.cache_dir = *dir;
  } else if (auto xdg = env_value("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    source.cache_dir = std::filesystem::path(*xdg) / "travik" / "tiktoken";
  } else if (auto home = env_value("HOME"); home && !home->empty()) {
    source.cache_dir = std::filesystem::path(*home) / ".cache" / "travik" / "tiktoken";
  }
  return source;
}

LlmResult<std::string> read_rank_file(const tokenizers::tiktoken::EncodingSpec& spec, const RankSource& source) {
  if (spec.rank_file.empty()) {
    return fail(TravikError::unsupported(fmt::format("no rank data is available for encoding {}", spec.name)));
  }
  if (auto loaded = load_crypto(); !loaded) return fail(TravikError::unsupported(std::move(loaded.error())));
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
    if (auto bytes = read_whole_file(path)) return check(std::move(*bytes), path.string());
  }

  const std::string url = source.base_url + file_name;
  const std::string cache_name = sha1_hex(url);
  if (source.cache_dir) {
    if (auto bytes = read_whole_file(*source.cache_dir / cache_name)) {
      if (sha256_hex(*bytes) == spec.rank_file_sha256) return std::move(*bytes);
    }
  }

  auto fetched = download(url, source);
  if (!fetched) return fail(std::move(fetched.error()));
  auto checked = check(std::move(*fetched), net::url::redacted_url(url));
  if (!checked) return checked;
  if (source.cache_dir) store_in_cache(*source.cache_dir, cache_name, *checked);
  return checked;
}

}  // namespace travik::llm::counting
