// SqliteDatabase: SQLite calls, the file lock, and the pool of connections.

#include "persist/sqlite_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <set>

namespace travik::persist {
namespace {

constexpr const char* kLocked = "Database already open. Cannot acquire lock.";
constexpr const char* kLmdbFile =
    "file is an LMDB database, the checkpoint format of earlier releases; checkpoint files are SQLite databases now";
constexpr const char* kOtherTable = "table checkpoints is not declared as (key BLOB PRIMARY KEY, value BLOB)";
constexpr mode_t kFileMode = 0600;
// Writers of this process take turns on a mutex; the time-out covers SQLite's own short waits (another
// process on a file system without flock, recovery of the WAL index by another connection).
constexpr int kBusyTimeoutMs = 10'000;
constexpr std::size_t kIdleKept = 16;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS checkpoints (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)";
constexpr const char* kColumns = "SELECT name, upper(type), pk FROM pragma_table_info('checkpoints') ORDER BY cid";
constexpr const char* kPut =
    "INSERT INTO checkpoints (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr const char* kErase = "DELETE FROM checkpoints WHERE key = ?1";
constexpr const char* kGet = "SELECT value FROM checkpoints WHERE key = ?1";
constexpr const char* kAll = "SELECT value FROM checkpoints ORDER BY key";

PersistError os_error(int error) {
  return PersistError::database(fmt::format("I/O error: {} (os error {})", std::strerror(error), error));
}

PersistError sqlite_error(sqlite3* db) { return PersistError::database(sqlite3_errmsg(db)); }

// The files this process holds open, by device and inode. A second open of one of them is refused before a
// descriptor of it is opened: closing any descriptor of a file drops every POSIX lock the process holds on
// it, SQLite's included.
std::mutex& open_files_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::pair<unsigned long, unsigned long>>& open_files() {
  static std::set<std::pair<unsigned long, unsigned long>> files;
  return files;
}

// An LMDB file starts with a meta page whose magic number follows the 16-byte page header.
bool is_lmdb_file(int fd) {
  std::array<unsigned char, 20> head{};
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return false;
  return head[16] == 0xde && head[17] == 0xc0 && head[18] == 0xef && head[19] == 0xbe;
}

// Runs SQL of our own that has no parameters (settings, transaction control).
PersistResult<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(sqlite_error(db));
  return {};
}

// Resets a statement and drops its bound values when a call is done with it.
struct StatementUse {
  sqlite3_stmt* stmt;
  ~StatementUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

int bind_blob(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  // A null pointer would bind NULL rather than an empty blob.
  if (bytes.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
  return sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

const char* column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

std::string_view column_blob(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return data ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string_view();
}

}  // namespace

struct SqliteDatabase::Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* erase = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* all = nullptr;

  ~Connection() {
    for (sqlite3_stmt* stmt : {put, erase, get, all}) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }

  // A connection with this store's settings. `first` also sets the file's journal mode and makes sure of the
  // table, in one write transaction.
  static PersistResult<std::unique_ptr<Connection>> open(const std::string& path, bool first) {
    auto out = std::make_unique<Connection>();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (int rc = sqlite3_open_v2(path.c_str(), &out->db, flags, nullptr); rc != SQLITE_OK) {
      if (!out->db) return std::unexpected(PersistError::database(sqlite3_errstr(rc)));
      return std::unexpected(sqlite_error(out->db));
    }
    sqlite3* db = out->db;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The file may come from anywhere: its schema gets no trust, and the SQL of this store cannot damage it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // No mapping of the file (a page another program cuts off would be a SIGBUS), cells checked as they are
    // read, and each commit synced before it returns.
    if (auto set = exec(db, "PRAGMA mmap_size = 0; PRAGMA cell_size_check = ON; PRAGMA synchronous = FULL"); !set) {
      return std::unexpected(set.error());
    }
    if (first) {
      if (auto wal = exec(db, "PRAGMA journal_mode = WAL"); !wal) return std::unexpected(wal.error());
      if (auto table = out->make_table(); !table) return std::unexpected(table.error());
    }
    for (auto [slot, sql] : {std::pair{&out->put, kPut}, {&out->erase, kErase}, {&out->get, kGet}, {&out->all, kAll}}) {
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK) {
        return std::unexpected(sqlite_error(db));
      }
    }
    return out;
  }

  PersistResult<void> make_table() {
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    auto made = exec(db, kCreateTable);
    if (made) made = check_table();
    if (made) made = exec(db, "COMMIT");
    if (!made) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return made;
  }

  // The table has the two byte-string columns, the key its primary key.
  PersistResult<void> check_table() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kColumns, -1, &stmt, nullptr) != SQLITE_OK) return std::unexpected(sqlite_error(db));
    std::vector<std::string> columns;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      columns.push_back(
          fmt::format("{} {} {}", column_text(stmt, 0), column_text(stmt, 1), sqlite3_column_int(stmt, 2)));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db));
    if (columns != std::vector<std::string>{"key BLOB 1", "value BLOB 0"}) {
      return std::unexpected(PersistError::database(kOtherTable));
    }
    return {};
  }

  // Steps a statement that returns no rows, with `blobs` bound in order.
  PersistResult<void> run(sqlite3_stmt* stmt, std::initializer_list<std::string_view> blobs) {
    StatementUse use{stmt};
    int index = 0;
    for (std::string_view bytes : blobs) {
      if (bind_blob(stmt, ++index, bytes) != SQLITE_OK) return std::unexpected(sqlite_error(db));
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) return std::unexpected(sqlite_error(db));
    return {};
  }
};

class SqliteDatabase::Lease {
 public:
  Lease(SqliteDatabase* owner, std::unique_ptr<Connection> connection)
      : owner_(owner), connection_(std::move(connection)) {}
  Lease(Lease&&) = default;
  ~Lease() {
    if (!connection_) return;
    std::lock_guard idle(owner_->idle_mutex_);
    if (owner_->idle_.size() < kIdleKept) owner_->idle_.push_back(std::move(connection_));
  }
  Connection* operator->() const { return connection_.get(); }

 private:
  SqliteDatabase* owner_;
  std::unique_ptr<Connection> connection_;
};

PersistResult<std::shared_ptr<SqliteDatabase>> SqliteDatabase::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  std::shared_ptr<SqliteDatabase> db(new SqliteDatabase());  // the destructor closes whatever was opened
  // A relative path that starts "file:" would be read as a URI with options; "./" keeps it a path.
  db->path_ = path.starts_with("file:") ? "./" + path : path;
  {
    std::lock_guard opening(open_files_mutex());
    struct stat seen {};
    if (::stat(path.c_str(), &seen) == 0 && open_files().contains({seen.st_dev, seen.st_ino})) {
      return std::unexpected(PersistError::database(kLocked));
    }
    // Checkpoints carry run state: the file, and SQLite's files beside it that take its mode, are the owner's only.
    db->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (db->lock_fd_ < 0) return std::unexpected(os_error(errno));
    if (flock(db->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) return std::unexpected(PersistError::database(kLocked));
      if (error != EOPNOTSUPP && error != ENOLCK && error != EINVAL) return std::unexpected(os_error(error));
    }
    struct stat held {};
    if (fstat(db->lock_fd_, &held) != 0) return std::unexpected(os_error(errno));
    db->file_id_ = {held.st_dev, held.st_ino};
    open_files().insert(db->file_id_);
  }
  if (is_lmdb_file(db->lock_fd_)) return std::unexpected(PersistError::database(kLmdbFile));
  auto first = Connection::open(db->path_, true);
  if (!first) return std::unexpected(std::move(first.error()));
  db->idle_.push_back(std::move(*first));
  return db;
}

SqliteDatabase::~SqliteDatabase() {
  idle_.clear();  // SQLite's connections go before the descriptor that holds the lock
  if (lock_fd_ < 0) return;
  std::lock_guard closing(open_files_mutex());
  ::close(lock_fd_);  // releases the flock
  open_files().erase(file_id_);
}

PersistResult<SqliteDatabase::Lease> SqliteDatabase::lease() {
  {
    std::lock_guard idle(idle_mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
  }
  auto connection = Connection::open(path_, false);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return Lease(this, std::move(*connection));
}

PersistResult<void> SqliteDatabase::put(std::string_view key, std::string_view value) {
  auto connection = lease();
  if (!connection) return std::unexpected(std::move(connection.error()));
  std::lock_guard writing(writer_);
  return (*connection)->run((*connection)->put, {key, value});
}

PersistResult<void> SqliteDatabase::erase(std::string_view key) {
  auto connection = lease();
  if (!connection) return std::unexpected(std::move(connection.error()));
  std::lock_guard writing(writer_);
  return (*connection)->run((*connection)->erase, {key});
}

PersistResult<std::optional<std::string>> SqliteDatabase::get(std::string_view key) {
  auto connection = lease();
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3_stmt* stmt = (*connection)->get;
  StatementUse use{stmt};
  if (bind_blob(stmt, 1, key) != SQLITE_OK) return std::unexpected(sqlite_error((*connection)->db));
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error((*connection)->db));
  return std::optional<std::string>(column_blob(stmt, 0));
}

PersistResult<void> SqliteDatabase::for_each(const std::function<PersistResult<void>(std::string_view)>& visit) {
  auto connection = lease();
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3_stmt* stmt = (*connection)->all;
  StatementUse use{stmt};
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error((*connection)->db));
    if (auto visited = visit(column_blob(stmt, 0)); !visited) return visited;
  }
}

}  // namespace travik::persist
