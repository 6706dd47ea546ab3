#pragma once
// LmdbDatabase: one LMDB environment in one file (MDB_NOSUBDIR) holding the byte-string table
// "checkpoints", with the exclusive file lock that keeps a second opener out. Used only by
// RedbCheckpointStore. Each call is one transaction on the calling thread; calls may run on any
// threads at once (LMDB serialises writers, readers see the last commit).
//
// LMDB maps the file at a fixed size. The map starts small and doubles whenever a write finds it full;
// a resize needs every transaction of this process ended, so transactions hold `resize_` shared.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "persist/persist_error.h"

struct MDB_env;
struct MDB_txn;

namespace travik::persist {

class LmdbDatabase {
 public:
  [[nodiscard]] static PersistResult<std::shared_ptr<LmdbDatabase>> open(const std::string& path);
  ~LmdbDatabase();
  LmdbDatabase(const LmdbDatabase&) = delete;
  LmdbDatabase& operator=(const LmdbDatabase&) = delete;

  // Inserts or replaces one entry, committed before returning.
  [[nodiscard]] PersistResult<void> put(std::string_view key, std::string_view value);
  // Removes one entry if present; commits either way.
  [[nodiscard]] PersistResult<void> erase(std::string_view key);
  // A copy of the value under `key`, or nullopt.
  [[nodiscard]] PersistResult<std::optional<std::string>> get(std::string_view key);
  // Calls `visit` with each value in ascending key order inside one read transaction (the view is
  // valid only during the call); the first error `visit` returns ends the walk and is returned.
  [[nodiscard]] PersistResult<void> for_each(const std::function<PersistResult<void>(std::string_view)>& visit);

 private:
  LmdbDatabase() = default;
  // Runs `change` (an LMDB return code) in a write transaction and commits it; while the map is full, grows it
  // and starts over.
  [[nodiscard]] PersistResult<void> write(const std::function<int(MDB_txn*)>& change);
  // Doubles the map after a write found it full.
  [[nodiscard]] PersistResult<void> grow(std::size_t seen_size);

  MDB_env* env_ = nullptr;
  unsigned int table_ = 0;
  int lock_fd_ = -1;
  std::shared_mutex resize_;
};

}  // namespace travik::persist
