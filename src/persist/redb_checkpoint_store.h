#pragma once
// RedbCheckpointStore: checkpoints in one local database file (SQLite, in WAL mode: its "-wal" and "-shm"
// files sit beside it while it is open). Table "checkpoints": key the 16 bytes of the run id, value the
// checkpoint's MessagePack. A file cut short or damaged is an error, never a crash.
//
// The file is held under an exclusive non-blocking lock (flock) from open() until the last handle to
// the store is dropped, so a second open of the same path, in this process or another, fails with
// "Database already open. Cannot acquire lock.". Every operation is one SQLite transaction, run on the
// runtime's blocking pool so no worker thread waits on the database: save and remove commit one write
// transaction (one writer at a time), load and list read one snapshot and never wait for writers.

#include <cstdint>
#include <memory>
#include <string>

#include "persist/checkpoint_store.h"

namespace travik::persist {

class SqliteDatabase;  // the open database file and its lock (sqlite_database.h)

class RedbCheckpointStore final : public CheckpointStore {
 public:
  // Creates the file when missing, opens it otherwise, and creates the "checkpoints" table. Failures
  // are Database errors carrying SQLite's description (or the lock conflict's text); nothing stays open.
  // Blocks the calling thread for the open.
  [[nodiscard]] static PersistResult<std::shared_ptr<RedbCheckpointStore>> open(const std::string& path);

  asio::awaitable<PersistResult<void>> save(WorkflowCheckpoint checkpoint) override;
  asio::awaitable<PersistResult<std::optional<WorkflowCheckpoint>>> load(Uuid run_id) override;
  asio::awaitable<PersistResult<std::vector<WorkflowCheckpoint>>> list() override;
  asio::awaitable<PersistResult<void>> remove(Uuid run_id) override;

  // The same operations done on the calling thread (the awaitable forms run these on the blocking pool).
  [[nodiscard]] PersistResult<void> save_now(const WorkflowCheckpoint& checkpoint) const;
  [[nodiscard]] PersistResult<std::optional<WorkflowCheckpoint>> load_now(const Uuid& run_id) const;
  [[nodiscard]] PersistResult<std::vector<WorkflowCheckpoint>> list_now() const;
  [[nodiscard]] PersistResult<void> remove_now(const Uuid& run_id) const;

  explicit RedbCheckpointStore(std::shared_ptr<SqliteDatabase> database);
  ~RedbCheckpointStore() override;
  RedbCheckpointStore(const RedbCheckpointStore&) = delete;
  RedbCheckpointStore& operator=(const RedbCheckpointStore&) = delete;

 private:
  // A database connection must not be used across fork(): in a child forked after the open, every operation fails
  // at once with this (a Database error), and the connections are left as they are, never closed there.
  [[nodiscard]] PersistResult<void> usable_here() const;

  std::shared_ptr<SqliteDatabase> database_;
  std::uint64_t opened_in_;  // the fork generation of the open
};

}  // namespace travik::persist
