// Cache roots, hub settings and the path checks.

#include "models/hub_paths.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/debug_text.h"
#include "base/env.h"

namespace travik::models {
namespace {

// Empty text passes, so callers must test the length themselves, as the 40 and 64 digit checks
// below do.
bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Splits on "/" and checks every component; the count of components, or 0 when one is unusable.
std::size_t plain_components(std::string_view path) {
  // "owner/name" gives 2 and "model.gguf" gives 1. "a//b" and "a/" both give 0, because the text
  // between or after the slashes is an empty component.
  if (path.empty() || path.front() == '/') return 0;
  std::size_t count = 0;
  for (;;) {
    auto slash = path.find('/');
    auto component = path.substr(0, slash);
    if (!is_plain_file_name(component)) return 0;
    ++count;
    if (slash == std::string_view::npos) return count;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Only the exact names "." and ".." are refused, so "..." or ".hidden" pass. A NUL is refused
// because it would end the path early in a system call.
bool is_plain_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool is_commit_hash(std::string_view text) { return text.size() == 40 && is_hex(text); }
bool is_sha256_hex(std::string_view text) { return text.size() == 64 && is_hex(text); }

ModelCacheResult<void> check_repo_id(std::string_view repo_id) {
  // Zero stands for an unusable id, so it must be tested along with the upper limit: "a/b/c"
  // counts 3 and is refused here, yet passes check_cache_repo_id().
  const std::size_t components = plain_components(repo_id);
  if (components == 0 || components > 2) {
    return std::unexpected(ModelCacheError::download(fmt::format("invalid repository id {}", debug_quoted(repo_id))));
  }
  return {};
}

ModelCacheResult<void> check_cache_repo_id(std::string_view repo_id) {
  if (plain_components(repo_id) == 0) {
    return std::unexpected(ModelCacheError::download(fmt::format("invalid repository id {}", debug_quoted(repo_id))));
  }
  return {};
}

// A file name may contain directories, such as "sub/model.bin", because any nonzero count is
// accepted.
ModelCacheResult<void> check_filename(std::string_view filename) {
  if (plain_components(filename) == 0) {
    return std::unexpected(ModelCacheError::download(fmt::format("invalid file name {}", debug_quoted(filename))));
  }
  return {};
}

std::filesystem::path home_directory() {
  if (auto home = env_value("HOME"); home && !home->empty()) return *home;
  // getpwuid_r() stores the entry's strings in this buffer, so `pw_dir` is valid only while it
  // lives; the return below copies it into a path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error for getpwuid_r(): it returns 0 and leaves `found`
  // null, hence both tests.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return {};
}

ModelCacheResult<std::filesystem::path> default_cache_dir() {
  if (auto root = env_value("TRAVIK_CACHE_DIR")) return std::filesystem::path(*root) / "models";
  std::filesystem::path base;
  // A relative XDG_CACHE_HOME is ignored and the home directory is used instead.
  if (auto xdg = env_value("XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = home_directory(); !home.empty()) {
    base = home / ".cache";
  } else {
    return std::unexpected(
        ModelCacheError::cache_dir("could not determine home cache directory; set TRAVIK_CACHE_DIR to override"));
  }
  return base / "travik" / "models";
}

ModelCacheResult<HubSettings> HubSettings::from_environment() {
  HubSettings settings;
  if (auto endpoint = env_value("HF_ENDPOINT"); endpoint && !endpoint->empty()) {
    std::string value = *endpoint;
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (!value.starts_with("http://") && !value.starts_with("https://")) {
      return std::unexpected(ModelCacheError::download(fmt::format("invalid hub endpoint {}", debug_quoted(value))));
    }
    settings.endpoint = std::move(value);
  }
  // `lock_retry_pause` is left empty, which selects the runtime's timer.
  auto home = home_directory();
  if (home.empty()) {
    return std::unexpected(ModelCacheError::download("could not determine the home directory for the hub cache"));
  }
  settings.hub_home = home / ".cache" / "huggingface";
  return settings;
}

}  // namespace travik::models
