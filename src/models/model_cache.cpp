// ModelCache: the presence test, the per-destination lock, the hub transfer, and the link or copy
// into place.

#include "models/model_cache.h"

#include <fmt/format.h>

#include <system_error>

#include "base/runtime/runtime.h"
#include "base/uuid.h"
#include "models/download_locks.h"
#include "models/hub_client.h"
#include "net/http/default_http_client.h"

namespace travik::models {
namespace {

namespace fs = std::filesystem;

// The error code overload keeps a missing file or unreadable directory from throwing; either
// simply counts as not regular.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Links (else copies) `source` to a hidden name beside `destination`, then renames it into place, so
// the destination never holds a partial file. The temporary is removed on failure.
ModelCacheResult<void> place(const fs::path& source, const fs::path& destination) {
  // The temporary shares the destination's directory so that the rename stays within one file
  // system, where it replaces the name in one step. The random UUID keeps two placements of the
  // same file from writing to one temporary.
  const fs::path temporary = destination.parent_path() /
                             fmt::format(".{}.{}.part", destination.filename().string(), Uuid::new_v4().to_string());
  std::error_code ec;
  // A hard link costs no extra disk space but cannot cross file systems, so any failure here falls
  // back to a full copy.
  fs::create_hard_link(source, temporary, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return std::unexpected(ModelCacheError::io(ec));
    }
  }
  fs::rename(temporary, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(ModelCacheError::io(ec));
  }
  return {};
}

// The arguments are taken by value because the coroutine frame must own them across every
// suspension.
asio::awaitable<ModelCacheResult<fs::path>> fetch(fs::path cache_dir, std::optional<HubSettings> hub,
                                                  std::string repo_id, std::string filename,
                                                  std::shared_ptr<ProgressCallback> progress) {
  // Both checks must precede the path join: appending an absolute path with "/" would discard
  // `cache_dir` altogether.
  if (auto checked = check_cache_repo_id(repo_id); !checked) co_return std::unexpected(checked.error());
  if (auto checked = check_filename(filename); !checked) co_return std::unexpected(checked.error());
  const fs::path destination = cache_dir / fs::path(repo_id) / fs::path(filename);

  // The guard lives in the coroutine frame until the function ends. The presence test comes after
  // it, so a second caller for the same file waits here, then finds the finished file and returns
  // without a download.
  DownloadGuard guard = co_await lock_destination(destination);

  // Capturing the local by reference works because the coroutine stays suspended, with its frame
  // alive, until the blocking job has finished.
  auto present_job = [&destination] { return is_regular(destination); };
  if (co_await runtime::run_blocking(std::move(present_job))) co_return destination;

  auto parent_job = [&destination]() -> std::error_code {
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    return ec;
  };
  if (auto ec = co_await runtime::run_blocking(std::move(parent_job)))
    co_return std::unexpected(ModelCacheError::io(ec));

  // The environment is read only once a download is needed, so a cached file is returned even when
  // no home directory can be found.
  if (!hub) {
    auto settings = HubSettings::from_environment();
    if (!settings) co_return std::unexpected(settings.error());
    hub = std::move(*settings);
  }
  net::http::HttpClientConfig config;
  config.request_timeout = std::chrono::minutes(10);  // one range of 10 MB
  auto http = net::http::DefaultHttpClient::with_config(config);
  if (!http) co_return std::unexpected(ModelCacheError::download(http.error().display()));

  // The client and the adapter are locals of this frame, which outlives the awaited download and
  // so meets the lifetime that HubClient::download() demands.
  HubClient client(std::move(*hub), std::move(*http));
  ProgressAdapter adapter(std::move(progress));
  auto snapshot = co_await client.download(repo_id, filename, adapter);
  if (!snapshot) co_return std::unexpected(ModelCacheError::download(std::move(snapshot.error())));

  auto place_job = [&]() -> ModelCacheResult<void> {
    std::error_code ec;
    // The snapshot path is a relative symbolic link. Resolving it first makes place() link to the
    // blob itself; a hard link to the symbolic link would carry its "../../blobs" target to a
    // directory where it does not fit.
    fs::path source = fs::canonical(*snapshot, ec);
    if (ec) source = *snapshot;
    std::error_code same_error;
    // A missing destination makes this comparison false, so the file is placed. When both names
    // already are one file, place() must be skipped: POSIX rename() does nothing for two links to
    // the same file and would leave the temporary behind.
    if (!fs::equivalent(source, destination, same_error)) {
      if (auto placed = place(source, destination); !placed) return placed;
    }
    if (!is_regular(destination)) {
      return std::unexpected(
          ModelCacheError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                              fmt::format("download completed but cache path is missing: {}", destination.string())));
    }
    return {};
  };
  auto placed = co_await runtime::run_blocking(std::move(place_job));
  if (!placed) co_return std::unexpected(placed.error());
  co_return destination;
}

}  // namespace

ModelCacheResult<ModelCache> ModelCache::create() {
  auto root = default_cache_dir();
  if (!root) return std::unexpected(root.error());
  return ModelCache(std::move(*root));
}

// Works on a copy, so the cache it is called on keeps its own settings.
ModelCache ModelCache::with_hub(HubSettings settings) const {
  ModelCache out = *this;
  out.hub_ = std::move(settings);
  return out;
}

// An invalid id or name yields false, the same answer as for a file that is absent.
bool ModelCache::is_cached(const std::string& repo_id, const std::string& filename) const {
  if (!check_cache_repo_id(repo_id) || !check_filename(filename)) return false;
  return is_regular(cache_dir_ / fs::path(repo_id) / fs::path(filename));
}

asio::awaitable<ModelCacheResult<fs::path>> ModelCache::download(std::string repo_id, std::string filename,
                                                                 std::shared_ptr<ProgressCallback> progress) const {
  // Not a coroutine itself: the operation takes copies at the call and never refers back to this value.
  return fetch(cache_dir_, hub_, std::move(repo_id), std::move(filename), std::move(progress));
}

}  // namespace travik::models
