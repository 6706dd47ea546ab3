#pragma once
// SqliteDatabase: one SQLite database file holding the table "checkpoints" (key BLOB, value BLOB), with the
// exclusive file lock that keeps a second opener out. Used only by RedbCheckpointStore. Each call is one
// transaction on the calling thread; calls may run on any threads at once.
//
// SQLite reads the file with checked reads (no mapping), so a file cut short or damaged is reported as
// an error ("database disk image is malformed"), never followed into a crash. The file is in WAL mode
// (its "-wal" and "-shm" files sit beside it while it is open): readers see the last commit and never wait
// for the writer, and each commit is synced before it returns. Every call borrows a connection of its
// own from a pool; writers take turns on a mutex rather than on SQLite's busy retries.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/persist_error.h"

namespace travik::persist {

class SqliteDatabase {
 public:
  [[nodiscard]] static PersistResult<std::shared_ptr<SqliteDatabase>> open(const std::string& path);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Inserts or replaces one entry, committed before returning.
  [[nodiscard]] PersistResult<void> put(std::string_view key, std::string_view value);
  // Removes one entry if present; commits either way.
  [[nodiscard]] PersistResult<void> erase(std::string_view key);
  // A copy of the value under `key`, or nullopt.
  [[nodiscard]] PersistResult<std::optional<std::string>> get(std::string_view key);
  // Calls `visit` with each value in ascending key order inside one read transaction (the view is
  // valid only during the call); the first error `visit` returns ends the walk and is returned.
  [[nodiscard]] PersistResult<void> for_each(const std::function<PersistResult<void>(std::string_view)>& visit);

  struct Connection;  // one SQLite connection and its prepared statements (sqlite_database.cpp)

 private:
  class Lease;  // a pooled connection for the length of one call

  SqliteDatabase() = default;
  [[nodiscard]] PersistResult<Lease> lease();

  std::string path_;  // as SQLite is given it
  int lock_fd_ = -1;
  std::pair<unsigned long, unsigned long> file_id_{};  // device and inode, while the lock is held
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::mutex writer_;  // one write transaction of this process at a time
};

}  // namespace travik::persist
