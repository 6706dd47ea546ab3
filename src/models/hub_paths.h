#pragma once
// Where model files live and which names may reach the disk: the cache root from the environment, the
// hub settings (endpoint, hub home), and the checks that keep outside text from leaving those roots.
//
// A repository id or file name is a relative path of plain components: not empty, not absolute, no
// empty, "." or ".." component, no backslash or NUL. A hub repository id has at most two components
// ("name" or "owner/name"); one of the model cache may have more. A commit is 40 hex digits; an entity tag names a blob
// only when it is a plain file name.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "models/model_cache_error.h"

namespace travik::models {

// The hub the cache downloads from and where the hub's own cache lives.
struct HubSettings {
  static constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

  std::string endpoint = std::string(kDefaultEndpoint);  // scheme and host, no trailing "/"
  std::filesystem::path hub_home;                        // holds "hub/" and the "token" file
  // How a download waits between tries for a blob lock another process holds; empty is the runtime's timer.
  // Tests pass one that returns at once, so a lock that stays taken fails without the real wait.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> lock_retry_pause;

  // HF_ENDPOINT when set and not empty (else the public hub); the hub home under HOME (else the user
  // database's home) at ".cache/huggingface". Fails with Download when there is no home directory, or
  // when HF_ENDPOINT is not an http(s) URL.
  [[nodiscard]] static ModelCacheResult<HubSettings> from_environment();
};

// TRAVIK_CACHE_DIR + "models"; else an absolute XDG_CACHE_HOME, else HOME's ".cache", + "travik/models".
[[nodiscard]] ModelCacheResult<std::filesystem::path> default_cache_dir();

// HOME when set and not empty, else the user database's entry; empty when neither exists.
std::filesystem::path home_directory();

[[nodiscard]] ModelCacheResult<void> check_repo_id(std::string_view repo_id);
// The model cache's repository ids may have further parts ("a/b/c": a llama.cpp model path
// "a/b/c/deep.gguf" names that repository); each part is still plain.
[[nodiscard]] ModelCacheResult<void> check_cache_repo_id(std::string_view repo_id);
[[nodiscard]] ModelCacheResult<void> check_filename(std::string_view filename);
bool is_commit_hash(std::string_view text);
bool is_sha256_hex(std::string_view text);
bool is_plain_file_name(std::string_view text);

}  // namespace travik::models
