/*
 * Keeps the entry map and a JSON-lines file in step. A mutation goes to the blocking pool, takes
 * file_mutex_ and then the file's lock, syncs the map with the file, writes the file and changes
 * the map last. The seen_ fields record which file state the map matches, so the next sync can
 * skip reading or read only what was added. Reads go straight to the map and wait for no file
 * work.
 */
#include "memory/backends/jsonl_backend.h"

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "memory/backends/jsonl_file.h"

namespace travik::memory::backends {
namespace {

constexpr const char* kTarget = "travik_memory::backends::jsonl";

// Runs a blocking body on the blocking pool; an exception there is the "background task failed" error.
// The body catches for itself: g++ 12 miscompiles a co_await inside a try block.
template <class T, class F>
asio::awaitable<Result<T, MemoryError>> on_blocking_pool(F body) {
  // Mutable, because a body may move its captures out when it runs, as the one in put does; it can
  // therefore run only once.
  auto guarded = [body = std::move(body)]() mutable -> Result<T, MemoryError> {
    try {
      return body();
    } catch (...) {
      return fail(MemoryError::io("background task failed"));
    }
  };
  Result<T, MemoryError> outcome = co_await runtime::run_blocking(std::move(guarded));
  co_return outcome;
}

// Diagnostics are emitted from plain functions: g++ 12 destroys the temporaries of an initializer list
// inside a coroutine twice.
void log_initialized(const std::filesystem::path& path, std::uint64_t count) {
  TRAVIK_DEBUG(kTarget, "JSONL backend initialized", diag::field("path", path.string()), diag::field("count", count));
}

void log_partial_line_dropped(const std::filesystem::path& path, std::uint64_t line, std::size_t bytes) {
  TRAVIK_WARN(kTarget, "dropping partial last JSONL line", diag::field("path", path.string()),
              diag::field("line", line), diag::field("bytes", static_cast<std::uint64_t>(bytes)));
}

}  // namespace

// Blank and unreadable lines still count, so warnings give true file positions: with first_line 4,
// the text "A", blank, "B" is numbered 4, 5, 6.
void load_jsonl_text(std::string_view text, EntryMap& map, std::uint64_t first_line) {
  std::uint64_t line_number = first_line - 1;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed is still parsed; the rest then becomes empty and ends the
    // loop.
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
    // Filing by id means a later line replaces an earlier one with the same id.
    map.put(std::move(*entry));
  }
}

// The caller must hold file_mutex_ and the file's lock, or the file could change between reading
// its state and its text.
Result<void, MemoryError> JsonlBackend::sync_with_file(const LockedJsonlFile& file) {
  auto now = file.state();
  if (!now) return fail(std::move(now.error()));
  // An equal state proves nothing unless the pin holds: a deleted file's inode number may be given
  // to a new one.
  if (seen_ && seen_pin_.holds() && *seen_ == *now) return {};
  // Only appends since we last looked: read what they added. Anything else: read the whole file.
  const bool same_file = seen_ && seen_pin_.holds() && seen_->same_file(*now);
  // A file that changed without growing was not just appended to, so it is read from the start.
  const bool appended = same_file && now->size > seen_->size;
  const off_t from = appended ? seen_->size : 0;
  const std::uint64_t line_feeds_before = appended ? seen_line_feeds_ : 0;
  auto text = file.read(from, now->size);
  if (!text) return fail(std::move(text.error()));

  const std::size_t last_line_feed = text->rfind('\n');
  // Bytes up to and including the last line feed. For the seven bytes {a}, line feed, {b" the feed
  // is at 3, so 4 bytes are complete and the tail is {b".
  const std::size_t complete = last_line_feed == std::string::npos ? 0 : last_line_feed + 1;
  const std::string_view lines = std::string_view(*text).substr(0, complete);
  const std::string_view tail = std::string_view(*text).substr(complete);
  const bool torn = is_torn_jsonl_record(tail);
  // A torn tail is exempt, since a write may stop in the middle of a character. Failing here
  // leaves the map and seen_ as they were.
  if (!valid_utf8(lines) || (!torn && !valid_utf8(tail))) {
    return fail(MemoryError::io("stream did not contain valid UTF-8"));
  }
  const auto line_feeds = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
  // A tail that is not torn is a last record lacking only its line feed, so it is loaded too.
  const std::string_view readable = torn ? lines : std::string_view(*text);
  if (appended) {
    load_jsonl_text(readable, entries_, line_feeds_before + 1);
  } else {
    // Loaded aside and swapped in, so readers meet the old content or the new, not a half-filled
    // map, and entries gone from the file disappear.
    EntryMap fresh;
    load_jsonl_text(readable, fresh);
    entries_.replace_with(fresh);
  }
  if (torn) {
    log_partial_line_dropped(path_, line_feeds_before + line_feeds + 1, tail.size());
    // Cut it, so that it cannot hide a later line. A file we may not write keeps it, which appends survive.
    if (file.writable()) {
      // `complete` counts from where reading began: with from = 100 and 40 complete bytes, the
      // file is cut to 140.
      if (auto cut = file.truncate(from + static_cast<off_t>(complete)); !cut) return cut;
    }
    // Cutting changed the file, so the state taken at the start would no longer match at the next
    // sync.
    now = file.state();
    if (!now) return fail(std::move(now.error()));
  }
  if (!same_file) seen_pin_ = file.pin(path_);
  // Set only after all has worked. After an earlier failure the next sync may read the same lines
  // again, which is harmless because an id is filed once.
  seen_ = *now;
  seen_line_feeds_ = line_feeds_before + line_feeds;
  return {};
}

Result<std::shared_ptr<JsonlBackend>, MemoryError> JsonlBackend::create_blocking(std::filesystem::path path) {
  auto backend = std::make_shared<JsonlBackend>(std::move(path));
  // Declared after `backend`, so it unlocks before that pointer is released on a failed return.
  std::lock_guard file_lock(backend->file_mutex_);
  auto file = LockedJsonlFile::lock(backend->path_, false);
  if (!file) return fail(std::move(file.error()));
  // Null means there is no file yet, and the store starts empty.
  if (*file) {
    // Done under the file's lock, which other writers hold while they rewrite, so a rewrite in
    // progress does not lose its temporary file.
    remove_stale_jsonl_temp_files(backend->path_);
    if (auto synced = backend->sync_with_file(**file); !synced) return fail(std::move(synced.error()));
  }
  log_initialized(backend->path_, backend->entries_.size());
  return backend;
}

asio::awaitable<Result<std::shared_ptr<JsonlBackend>, MemoryError>> JsonlBackend::create(std::filesystem::path path) {
  auto body = [path = std::move(path)] { return create_blocking(path); };
  co_return co_await on_blocking_pool<std::shared_ptr<JsonlBackend>>(std::move(body));
}

Result<void, MemoryError> JsonlBackend::put_blocking(StoredEntry entry) {
  std::lock_guard file_lock(file_mutex_);
  auto file = LockedJsonlFile::lock(path_, true);
  if (!file) return fail(std::move(file.error()));
  // Must come before the lookup below: another writer may have added or removed this id, which
  // decides between appending and rewriting.
  if (auto synced = sync_with_file(**file); !synced) return synced;
  if (!entries_.contains(entry.id)) {
    auto appended = (*file)->append_line(entry.to_json() + "\n");
    // Returns with the map and seen_ unchanged, so whatever part did reach the file shows as a
    // difference at the next sync.
    if (!appended) return fail(std::move(appended.error()));
    // Taking over the state after our own write spares the next sync from reading that line back.
    seen_ = appended->state;
    seen_line_feeds_ += appended->line_feeds;
  } else {
    auto replaced = replace_jsonl_file(path_, entries_.to_jsonl_with(&entry, nullptr));
    if (!replaced) return fail(std::move(replaced.error()));
    seen_ = replaced->state;
    // The rewrite puts a new file at the path, so the pin must move to it; an append stays in the
    // same file and keeps its pin.
    seen_pin_ = std::move(replaced->pin);
    // One line per entry. The id was already in the map, so the count is right before the put
    // below.
    seen_line_feeds_ = entries_.size();
  }
  entries_.put(std::move(entry));
  return {};
}

Result<bool, MemoryError> JsonlBackend::remove_blocking(const std::string& id) {
  std::lock_guard file_lock(file_mutex_);
  // Opened without creating, so that removing an unknown id leaves no empty file behind.
  auto existing = LockedJsonlFile::lock(path_, false);
  if (!existing) return fail(std::move(existing.error()));
  if (!*existing && !entries_.contains(id)) return false;  // nothing to remove, and no file is created for it
  // A file that went away is created again, empty: the removal works from the file as it is now.
  auto file = *existing ? std::move(existing) : LockedJsonlFile::lock(path_, true);
  if (!file) return fail(std::move(file.error()));
  if (auto synced = sync_with_file(**file); !synced) return fail(std::move(synced.error()));
  // Asked again after the sync: another writer may have removed the id, or the file was just
  // created empty.
  if (!entries_.contains(id)) return false;
  auto replaced = replace_jsonl_file(path_, entries_.to_jsonl_with(nullptr, &id));
  if (!replaced) return fail(std::move(replaced.error()));
  seen_ = replaced->state;
  seen_pin_ = std::move(replaced->pin);
  entries_.take(id);
  // Counted after the take: removing one of 5 entries leaves 4 lines in the file.
  seen_line_feeds_ = entries_.size();
  return true;
}

// The file lock first, as every mutation takes them.
void JsonlBackend::hold_for_fork() noexcept {
  file_mutex_.lock();
  entries_.lock_for_fork();
}

void JsonlBackend::release_after_fork() noexcept {
  entries_.unlock_after_fork();
  file_mutex_.unlock();
}

// The child makes both locks anew instead of unlocking them. The data needs no repair, because
// holding both across the fork kept any update from being half done.
void JsonlBackend::renew_in_child() noexcept {
  entries_.renew_lock_in_child();
  new (&file_mutex_) std::mutex();
}

asio::awaitable<Result<void, MemoryError>> JsonlBackend::put(StoredEntry entry) {
  // Captures `this` as a plain pointer, so the backend must outlive the pool's work; the same
  // holds for remove.
  auto body = [this, entry = std::move(entry)]() mutable { return put_blocking(std::move(entry)); };
  co_return co_await on_blocking_pool<void>(std::move(body));
}

asio::awaitable<Result<bool, MemoryError>> JsonlBackend::remove(std::string id) {
  auto body = [this, id = std::move(id)] { return remove_blocking(id); };
  co_return co_await on_blocking_pool<bool>(std::move(body));
}

asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> JsonlBackend::get(std::string id) {
  // May return an entry another process has already deleted, until a mutation here syncs the map.
  co_return entries_.get(id);
}

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> JsonlBackend::list() { co_return entries_.list(); }

asio::awaitable<Result<std::uint64_t, MemoryError>> JsonlBackend::len() { co_return entries_.size(); }

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> JsonlBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  co_return entries_.search_by_bands(bands, limit);
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> JsonlBackend::rank_all(std::optional<Json> filter,
                                                                                       std::uint64_t limit,
                                                                                       ScoreFn score) {
  co_return entries_.rank(filter, limit, score);
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> JsonlBackend::rank_codes(SearchCodes codes,
                                                                                         std::optional<Json> filter,
                                                                                         std::uint64_t limit) {
  // Ranks by the codes held in the map, so a search costs no parsing of the file.
  co_return entries_.rank_codes(codes, filter, limit);
}

}  // namespace travik::memory::backends
