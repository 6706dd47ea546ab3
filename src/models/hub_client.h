#pragma once
// HubClient: fetches one file of a model repository at revision "main" into the hub's own cache, in the
// standard hub cache layout under `hub_home`/hub:
//
//   models--{owner}--{name}/blobs/{etag}            the content, named by its entity tag
//   models--{owner}--{name}/blobs/{etag}.sync.part  partial content, then an 8-byte big-endian count of
//                                                   the leading bytes complete (a later call resumes)
//   models--{owner}--{name}/blobs/{etag}.lock       flock'ed while a download of the blob runs
//   models--{owner}--{name}/snapshots/{commit}/{filename} -> ../../blobs/{etag} (relative link)
//   models--{owner}--{name}/refs/main               the commit hash
//
// A metadata request (Range bytes=0-0) gives the commit ("x-repo-commit", 40 hex digits), the entity
// tag ("x-linked-etag", else "etag") and the size ("Content-Range"); the content then comes in ranges of
// 10,000,000 bytes, one at a time. When the entity tag is a 64-hex SHA-256, the content is checked
// against it before it becomes the blob. Redirects are followed; the token from `hub_home`/token goes
// only to the endpoint's own origin. Errors are the hub texts ("request error: {}", "Header {} is
// missing", ...), which the model cache wraps.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "models/hub_paths.h"
#include "models/progress.h"
#include "net/http/http_client.h"

namespace travik::models {

class HubClient {
 public:
  static constexpr std::uint64_t kRangeBytes = 10'000'000;

  HubClient(HubSettings settings, std::shared_ptr<net::http::HttpClient> http)
      : settings_(std::move(settings)), http_(std::move(http)) {}

  // The snapshot path of the file. `repo_id` and `filename` must have passed check_repo_id and
  // check_filename. The caller keeps the client and the adapter alive until the download ends.
  // `revision` is a branch, tag or commit; its ref file is written only when it is a plain file name.
  asio::awaitable<Result<std::filesystem::path, std::string>> download(std::string repo_id, std::string filename,
                                                                       ProgressAdapter& progress,
                                                                       std::string revision = "main");

 private:
  HubSettings settings_;
  std::shared_ptr<net::http::HttpClient> http_;
};

}  // namespace travik::models
