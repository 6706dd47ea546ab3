/*
 * Turns the model_path option into a file on disk. A path that exists is used as it stands;
 * otherwise it is parsed as a hub reference, downloaded through the model cache and accepted only
 * if the resulting file lies inside the cache directory. The parts of the reference are checked
 * before the cache is opened, so a malformed one causes no download. Failures come back as
 * LlamaCppError values: invalid options for a wrong setting, model load for a file that cannot be
 * had.
 */
#include "local/llamacpp/model_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/diag/diagnostics.h"
#include "models/model_cache.h"

namespace travik::local::llamacpp {

namespace {

constexpr std::string_view kModelPathTarget = "travik_llm_llamacpp::provider";

// The first character must be a letter or digit, which rules out "." and ".cache"; "a..b" fails on
// the double dot. The ranges are spelled out so that the locale has no say.
bool plain_part(std::string_view part) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (part.empty() || !alnum(part.front())) return false;
  if (part.find("..") != std::string_view::npos) return false;
  return std::all_of(part.begin(), part.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// True when `path`, made absolute and free of "." and ".." (links followed where they exist), lies in `root`.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  const auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return false;
  const auto base = std::filesystem::weakly_canonical(std::filesystem::absolute(root, ec), ec);
  if (ec) return false;
  // Compares whole path components, not characters, so "/cache-old/m.gguf" is not under "/cache".
  // The second condition needs at least one component beyond the root, so the root itself does not
  // count.
  auto [base_end, full_it] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  return base_end == base.end() && full_it != full.end();
}

}  // namespace

// Splits at the last slash: "org/repo/m.gguf" gives "org/repo" and "m.gguf", and further parts
// stay with the repo id. "org/repo" has too few slashes and gets the message about the missing
// filename.
LlamaCppResult<HubReference> parse_hub_reference(std::string_view model_path) {
  // resolve_model_path calls this once the path was not found on disk, so a form that can only be
  // local, including a bare "m.gguf", is reported as a missing file.
  const bool local_form = model_path.starts_with('/') || model_path.starts_with("./") ||
                          model_path.starts_with("../") || model_path.find('/') == std::string_view::npos;
  if (local_form)
    return std::unexpected(LlamaCppError::model_load(fmt::format("model file not found: {}", model_path)));
  if (std::count(model_path.begin(), model_path.end(), '/') < 2) {
    return std::unexpected(LlamaCppError::invalid_options(
        fmt::format("model_path \"{}\" looks like a HuggingFace repo ID but no filename was specified. Use format: "
                    "\"org/repo/model-file.gguf\"",
                    model_path)));
  }
  std::string_view rest = model_path;
  while (true) {
    const auto slash = rest.find('/');
    // For the last part slash is npos, and substr then takes all that remains. A doubled or
    // trailing slash yields an empty part, which plain_part refuses.
    if (!plain_part(rest.substr(0, slash))) {
      return std::unexpected(LlamaCppError::invalid_options(
          fmt::format("model_path \"{}\" is not a valid hub reference: each '/'-separated part must match "
                      "[A-Za-z0-9][A-Za-z0-9._-]* and must not contain \"..\"",
                      model_path)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const auto last = model_path.rfind('/');
  return HubReference{std::string(model_path.substr(0, last)), std::string(model_path.substr(last + 1))};
}

// `options` is held by reference and the coroutine does not run until it is awaited, so the caller
// must keep it alive until then.
asio::awaitable<LlamaCppResult<std::filesystem::path>> resolve_model_path(const local::LlamaCppOptions& options) {
  if (!options.model_path) {
    co_return std::unexpected(LlamaCppError::invalid_options("model_path is required for llama.cpp inference"));
  }
  const std::string& model_path = *options.model_path;
  std::error_code ec;
  (void)std::filesystem::status(model_path, ec);
  // A local file wins over a hub reference: if "org/repo/m.gguf" exists relative to the working
  // directory, nothing is downloaded.
  if (!ec) co_return std::filesystem::path(model_path);

  auto reference = parse_hub_reference(model_path);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  TRAVIK_INFO(kModelPathTarget, "downloading model from HuggingFace Hub", diag::field("repo_id", reference->repo_id),
              diag::field("filename", reference->filename));

  // Optional because the cache is built in one of two ways, and only the default location can
  // report a failure.
  std::optional<models::ModelCache> cache;
  if (options.cache_dir) {
    cache.emplace(models::ModelCache::with_dir(*options.cache_dir));
  } else {
    auto created = models::ModelCache::create();
    if (!created) {
      co_return std::unexpected(
          LlamaCppError::model_load(fmt::format("failed to init model cache: {}", created.error().display())));
    }
    cache.emplace(std::move(*created));
  }
  auto downloaded = co_await cache->download(reference->repo_id, reference->filename, nullptr);
  if (!downloaded) {
    co_return std::unexpected(
        LlamaCppError::model_load(fmt::format("failed to download model: {}", downloaded.error().display())));
  }
  // Links are followed in this comparison, so a cache entry that leads to a file elsewhere is
  // refused too.
  if (!lies_under(*downloaded, cache->cache_dir())) {
    co_return std::unexpected(LlamaCppError::model_load(fmt::format(
        "model file {} lies outside the cache directory {}", downloaded->string(), cache->cache_dir().string())));
  }
  co_return std::move(*downloaded);
}

}  // namespace travik::local::llamacpp
