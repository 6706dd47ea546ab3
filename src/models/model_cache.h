#pragma once
// ModelCache: files of hub model repositories on the local disk, at "{cache_dir}/{repo_id}/{filename}".
// download() returns that path at once when the file is there, otherwise fetches the file once through
// the hub client (into the hub's own cache) and hard-links it into place, or copies it when no link can
// be made. The file appears under its final name only when complete (written beside it, then renamed),
// so a failed or interrupted download is never taken for a cached file.
//
// Repository ids and file names are checked before any path is made from them ("..", absolute paths
// and the like are refused with Download), so nothing is written outside the cache root or the hub
// home. A ModelCache is a plain value; copies share nothing but the process-wide per-destination locks.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "models/hub_paths.h"
#include "models/model_cache_error.h"
#include "models/progress.h"

namespace travik::models {

class ModelCache {
 public:
  // Rooted at default_cache_dir(); touches nothing on disk.
  [[nodiscard]] static ModelCacheResult<ModelCache> create();
  // Rooted at `cache_dir`, unchanged (a relative root stays relative); touches nothing on disk.
  static ModelCache with_dir(std::filesystem::path cache_dir) { return ModelCache(std::move(cache_dir)); }
  // The same root with fixed hub settings instead of those read from the environment at each download.
  ModelCache with_hub(HubSettings settings) const;

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // True when the destination is a regular file once links are followed. No lock, no network.
  bool is_cached(const std::string& repo_id, const std::string& filename) const;

  // The destination path, after fetching the file when it is not cached. `progress` (optional) hears
  // (0, size) twice, the rising count, and a last report once every byte is written.
  asio::awaitable<ModelCacheResult<std::filesystem::path>> download(std::string repo_id, std::string filename,
                                                                    std::shared_ptr<ProgressCallback> progress) const;

 private:
  explicit ModelCache(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}

  std::filesystem::path cache_dir_;
  std::optional<HubSettings> hub_;
};

}  // namespace travik::models
