#include "memory/backends/jsonl_backend.h"

#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "base/white_space.h"
#include "memory/backends/jsonl_file.h"

namespace travik::memory::backends {
namespace {

constexpr const char* kTarget = "travik_memory::backends::jsonl";

// Runs a blocking body on the blocking pool; an exception there is the "background task failed" error.
// The body catches for itself: g++ 12 miscompiles a co_await inside a try block.
template <class T, class F>
asio::awaitable<MemoryOutcome<T>> on_blocking_pool(F body) {
  auto guarded = [body = std::move(body)]() mutable -> MemoryOutcome<T> {
    try {
      return body();
    } catch (...) {
      return fail(MemoryError::io("background task failed"));
    }
  };
  MemoryOutcome<T> outcome = co_await runtime::run_blocking(std::move(guarded));
  co_return outcome;
}

// Diagnostics are emitted from plain functions: g++ 12 destroys the temporaries of an initializer list
// inside a coroutine twice.
void log_initialized(const std::filesystem::path& path, std::uint64_t count) {
  TRAVIK_DEBUG(kTarget, "JSONL backend initialized", diag::field("path", path.string()), diag::field("count", count));
}

}  // namespace

void load_jsonl_text(std::string_view text, EntryMap& map) {
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    auto entry = StoredEntry::from_json(line);
    if (!entry) {
      TRAVIK_WARN(kTarget, "skipping invalid JSONL line", diag::field("line", line_number),
                  diag::field("error", entry.error().detail()));
      continue;
    }
    map.put(std::move(*entry));
  }
}

MemoryOutcome<std::shared_ptr<JsonlBackend>> JsonlBackend::create_blocking(std::filesystem::path path) {
  auto backend = std::make_shared<JsonlBackend>(std::move(path));
  auto content = read_jsonl_file(backend->path_);
  if (!content) return fail(std::move(content.error()));
  if (*content) load_jsonl_text(**content, backend->entries_);
  log_initialized(backend->path_, backend->entries_.size());
  return backend;
}

asio::awaitable<MemoryOutcome<std::shared_ptr<JsonlBackend>>> JsonlBackend::create(std::filesystem::path path) {
  auto body = [path = std::move(path)] { return create_blocking(path); };
  co_return co_await on_blocking_pool<std::shared_ptr<JsonlBackend>>(std::move(body));
}

MemoryOutcome<void> JsonlBackend::put_blocking(StoredEntry entry) {
  std::lock_guard file_lock(file_mutex_);
  // Only writers change the map, and they all hold file_mutex_: the map cannot move under this step.
  if (!entries_.contains(entry.id)) {
    auto appended = append_jsonl_line(path_, entry.to_json() + "\n");
    if (!appended) return appended;
  } else {
    auto replaced = replace_jsonl_file(path_, entries_.to_jsonl_with(&entry, nullptr));
    if (!replaced) return replaced;
  }
  entries_.put(std::move(entry));
  return {};
}

MemoryOutcome<bool> JsonlBackend::remove_blocking(const std::string& id) {
  std::lock_guard file_lock(file_mutex_);
  if (!entries_.contains(id)) return false;
  auto replaced = replace_jsonl_file(path_, entries_.to_jsonl_with(nullptr, &id));
  if (!replaced) return fail(std::move(replaced.error()));
  entries_.take(id);
  return true;
}

asio::awaitable<MemoryOutcome<void>> JsonlBackend::put(StoredEntry entry) {
  auto body = [this, entry = std::move(entry)]() mutable { return put_blocking(std::move(entry)); };
  co_return co_await on_blocking_pool<void>(std::move(body));
}

asio::awaitable<MemoryOutcome<bool>> JsonlBackend::remove(std::string id) {
  auto body = [this, id = std::move(id)] { return remove_blocking(id); };
  co_return co_await on_blocking_pool<bool>(std::move(body));
}

asio::awaitable<MemoryOutcome<std::optional<StoredEntry>>> JsonlBackend::get(std::string id) {
  co_return entries_.get(id);
}

asio::awaitable<MemoryOutcome<std::vector<StoredEntry>>> JsonlBackend::list() { co_return entries_.list(); }

asio::awaitable<MemoryOutcome<std::uint64_t>> JsonlBackend::len() { co_return entries_.size(); }

asio::awaitable<MemoryOutcome<std::vector<StoredEntry>>> JsonlBackend::search_by_bands(std::vector<std::string> bands,
                                                                                       std::uint64_t limit) {
  co_return entries_.search_by_bands(bands, limit);
}

asio::awaitable<MemoryOutcome<std::vector<MemoryResult>>> JsonlBackend::rank_all(std::optional<Json> filter,
                                                                                 std::uint64_t limit, ScoreFn score) {
  co_return entries_.rank(filter, limit, score);
}

}  // namespace travik::memory::backends
