#pragma once
// InMemoryBackend: a MemoryBackend whose entries live in process memory only. Copies of the shared
// handle see the same entries; none of its operations fails. Band search compares band lists position by
// position. A fork() waits for the map operation in progress, so a forked child gets the map whole and goes on
// with it.
#include <memory>

#include "base/runtime/fork_hold.h"
#include "memory/backends/entry_map.h"
#include "memory/memory_backend.h"

namespace travik::memory::backends {

class InMemoryBackend final : public MemoryBackend, private runtime::ForkHold::Locks {
 public:
  InMemoryBackend() : entries_(std::make_shared<EntryMap>()) {}

  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override;
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) override;
  asio::awaitable<Result<bool, MemoryError>> remove(std::string id) override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override;
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string> bands,
                                                                                 std::uint64_t limit) override;
  asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> rank_all(std::optional<Json> filter,
                                                                           std::uint64_t limit, ScoreFn score) override;
  asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> rank_codes(SearchCodes codes,
                                                                             std::optional<Json> filter,
                                                                             std::uint64_t limit) override;

  // Entries stored now, without a task.
  std::uint64_t size() const { return entries_->size(); }

 private:
  std::shared_ptr<EntryMap> entries_;

  void hold_for_fork() noexcept override { entries_->lock_for_fork(); }
  void release_after_fork() noexcept override { entries_->unlock_after_fork(); }
  void renew_in_child() noexcept override { entries_->renew_lock_in_child(); }
  runtime::ForkHold fork_hold_{*this};  // last: enrolled once every member is made
};

}  // namespace travik::memory::backends
