// LmdbDatabase: LMDB calls, the file lock, and map growth.

#include "persist/lmdb_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace travik::persist {
namespace {

constexpr const char* kTable = "checkpoints";
constexpr std::size_t kInitialMapSize = std::size_t{64} << 20;
constexpr unsigned int kMaxReaders = 1024;
constexpr const char* kLocked = "Database already open. Cannot acquire lock.";
constexpr mode_t kFileMode = 0600;

PersistError lmdb_error(int rc) { return PersistError::database(mdb_strerror(rc)); }

PersistError os_error(int error) {
  return PersistError::database(fmt::format("I/O error: {} (os error {})", std::strerror(error), error));
}

MDB_val view(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }

// Aborts a transaction that was not committed.
struct TxnGuard {
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
  int commit() {
    int rc = mdb_txn_commit(txn);
    txn = nullptr;
    return rc;
  }
};

std::size_t map_size(MDB_env* env) {
  MDB_envinfo info{};
  mdb_env_info(env, &info);
  return info.me_mapsize;
}

}  // namespace

PersistResult<std::shared_ptr<LmdbDatabase>> LmdbDatabase::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  std::shared_ptr<LmdbDatabase> db(new LmdbDatabase());  // the destructor closes whatever was opened

  // Checkpoints carry run state: the file and LMDB's lock file beside it are the owner's only.
  db->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (db->lock_fd_ < 0) return std::unexpected(os_error(errno));
  if (flock(db->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(PersistError::database(kLocked));
    if (error != EOPNOTSUPP && error != ENOLCK && error != EINVAL) return std::unexpected(os_error(error));
  }
  struct stat file_status {};
  std::size_t initial = kInitialMapSize;
  if (fstat(db->lock_fd_, &file_status) == 0) {
    while (initial < static_cast<std::size_t>(file_status.st_size) * 2) initial *= 2;
  }

  if (int rc = mdb_env_create(&db->env_); rc != 0) {
    db->env_ = nullptr;
    return std::unexpected(lmdb_error(rc));
  }
  if (int rc = mdb_env_set_maxdbs(db->env_, 1); rc != 0) return std::unexpected(lmdb_error(rc));
  // Every read in flight holds a reader slot, and the blocking pool runs as many at once as are awaited:
  // more slots than LMDB's default 126.
  if (int rc = mdb_env_set_maxreaders(db->env_, kMaxReaders); rc != 0) return std::unexpected(lmdb_error(rc));
  if (int rc = mdb_env_set_mapsize(db->env_, initial); rc != 0) return std::unexpected(lmdb_error(rc));
  // MDB_NOTLS: read transactions belong to the transaction, not the thread, since the blocking pool
  // runs each call on whichever thread is free.
  if (int rc = mdb_env_open(db->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, kFileMode); rc != 0) {
    return std::unexpected(lmdb_error(rc));
  }
  TxnGuard guard;
  if (int rc = mdb_txn_begin(db->env_, nullptr, 0, &guard.txn); rc != 0) return std::unexpected(lmdb_error(rc));
  // Plain byte keys and values: a table created with other flags (sorted duplicates, integer keys)
  // gives MDB_INCOMPATIBLE here.
  if (int rc = mdb_dbi_open(guard.txn, kTable, MDB_CREATE, &db->table_); rc != 0) {
    return std::unexpected(lmdb_error(rc));
  }
  if (int rc = guard.commit(); rc != 0) return std::unexpected(lmdb_error(rc));
  return db;
}

LmdbDatabase::~LmdbDatabase() {
  if (env_) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

PersistResult<void> LmdbDatabase::grow(std::size_t seen_size) {
  std::unique_lock exclusive(resize_);
  if (map_size(env_) != seen_size) return {};  // another writer grew it meanwhile
  if (int rc = mdb_env_set_mapsize(env_, seen_size * 2); rc != 0) return std::unexpected(lmdb_error(rc));
  return {};
}

PersistResult<void> LmdbDatabase::write(const std::function<int(MDB_txn*)>& change) {
  for (;;) {
    std::size_t seen_size = 0;
    int rc = 0;
    {
      std::shared_lock shared(resize_);
      seen_size = map_size(env_);
      TxnGuard guard;
      if (rc = mdb_txn_begin(env_, nullptr, 0, &guard.txn); rc != 0) return std::unexpected(lmdb_error(rc));
      rc = change(guard.txn);
      if (rc == 0) rc = guard.commit();
    }
    if (rc == 0) return {};
    if (rc != MDB_MAP_FULL) return std::unexpected(lmdb_error(rc));
    if (auto grown = grow(seen_size); !grown) return grown;
  }
}

PersistResult<void> LmdbDatabase::put(std::string_view key, std::string_view value) {
  return write([&](MDB_txn* txn) {
    MDB_val k = view(key), v = view(value);
    return mdb_put(txn, table_, &k, &v, 0);
  });
}

PersistResult<void> LmdbDatabase::erase(std::string_view key) {
  return write([&](MDB_txn* txn) {
    MDB_val k = view(key);
    const int rc = mdb_del(txn, table_, &k, nullptr);
    return rc == MDB_NOTFOUND ? 0 : rc;  // nothing to remove still commits
  });
}

PersistResult<std::optional<std::string>> LmdbDatabase::get(std::string_view key) {
  std::shared_lock shared(resize_);
  TxnGuard guard;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn); rc != 0) return std::unexpected(lmdb_error(rc));
  MDB_val k = view(key), v{};
  int rc = mdb_get(guard.txn, table_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return std::unexpected(lmdb_error(rc));
  return std::optional<std::string>(std::in_place, static_cast<const char*>(v.mv_data), v.mv_size);
}

PersistResult<void> LmdbDatabase::for_each(const std::function<PersistResult<void>(std::string_view)>& visit) {
  std::shared_lock shared(resize_);
  TxnGuard guard;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn); rc != 0) return std::unexpected(lmdb_error(rc));
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(guard.txn, table_, &cursor); rc != 0) return std::unexpected(lmdb_error(rc));
  PersistResult<void> outcome;
  MDB_val k{}, v{};
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) {
      outcome = std::unexpected(lmdb_error(rc));
      break;
    }
    outcome = visit(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    if (!outcome) break;
  }
  mdb_cursor_close(cursor);
  return outcome;
}

}  // namespace travik::persist
