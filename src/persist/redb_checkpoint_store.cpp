// RedbCheckpointStore: checkpoint encoding around SqliteDatabase, with the awaitable forms on the
// blocking pool.

#include "persist/redb_checkpoint_store.h"

#include <algorithm>

#include "base/runtime/fork_guard.h"
#include "base/runtime/runtime.h"
#include "persist/sqlite_database.h"

namespace travik::persist {
namespace {

// Views the id's own bytes without copying, so `run_id` must outlive the view: pass a named id,
// never a temporary whose view is kept past the expression.
std::string_view key_of(const Uuid& run_id) {
  return std::string_view(reinterpret_cast<const char*>(run_id.bytes().data()), run_id.bytes().size());
}

PersistResult<void> save_in(SqliteDatabase& database, const WorkflowCheckpoint& checkpoint) {
  // Encoded before the write transaction begins, so the exclusive part is the insert and the commit.
  auto bytes = checkpoint.to_msgpack();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The key points into `checkpoint` and the value into `bytes`; both stay alive until put() has
  // returned, which is as long as the statement's bindings need them.
  return database.put(key_of(checkpoint.run_id), *bytes);
}

PersistResult<std::optional<WorkflowCheckpoint>> load_from(SqliteDatabase& database, const Uuid& run_id) {
  auto bytes = database.get(key_of(run_id));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // An id with no entry is a success holding nullopt, not a NotFound error. The Result and the
  // optional are two layers, hence the double dereference below.
  if (!*bytes) return std::optional<WorkflowCheckpoint>();
  auto checkpoint = WorkflowCheckpoint::decode(**bytes);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  return std::optional<WorkflowCheckpoint>(std::move(*checkpoint));
}

PersistResult<std::vector<WorkflowCheckpoint>> list_from(SqliteDatabase& database) {
  std::vector<WorkflowCheckpoint> out;
  // Decodes inside the callback because the view ends with it. One record that fails to decode
  // stops the walk and fails the whole list; the checkpoints gathered so far are dropped.
  auto walked = database.for_each([&](std::string_view bytes) -> PersistResult<void> {
    auto checkpoint = WorkflowCheckpoint::decode(bytes);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    out.push_back(std::move(*checkpoint));
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Stable: equal timestamps keep the ascending run-id order of the walk.
  std::stable_sort(out.begin(), out.end(),
                   [](const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) { return a.timestamp > b.timestamp; });
  // Newest first: ids 1, 2, 3 stamped 10:00, 12:00, 12:00 come out as 2, 3, 1.
  return out;
}

}  // namespace

namespace {
constexpr const char* kForkedText =
    "the store was opened before this process was forked; open it again in this process";
}  // namespace

RedbCheckpointStore::RedbCheckpointStore(std::shared_ptr<SqliteDatabase> database)
    : database_(std::move(database)), opened_in_(runtime::fork_generation()) {}

// In a forked child the handle moves to a heap object that is never freed, so its reference count
// cannot reach zero there and ~SqliteDatabase does not run. Otherwise the member's destructor
// drops this store's reference, and the file closes once pending operations have dropped theirs.
RedbCheckpointStore::~RedbCheckpointStore() {
  // Closing the parent's connections here could write to the file the parent still uses: left as they are.
  if (runtime::forked_since(opened_in_)) new std::shared_ptr<SqliteDatabase>(std::move(database_));
}

// Reads only the fork generation and never touches `database_`, so it can run first in each
// operation, in parent and child alike.
PersistResult<void> RedbCheckpointStore::usable_here() const {
  if (runtime::forked_since(opened_in_)) return std::unexpected(PersistError::database(kForkedText));
  return {};
}

PersistResult<std::shared_ptr<RedbCheckpointStore>> RedbCheckpointStore::open(const std::string& path) {
  auto database = SqliteDatabase::open(path);
  if (!database) return std::unexpected(std::move(database.error()));
  // make_shared needs the public constructor. The handle is moved in, so the new store starts as
  // the database's sole owner.
  return std::make_shared<RedbCheckpointStore>(std::move(*database));
}

PersistResult<void> RedbCheckpointStore::save_now(const WorkflowCheckpoint& checkpoint) const {
  if (auto usable = usable_here(); !usable) return std::unexpected(std::move(usable.error()));
  return save_in(*database_, checkpoint);
}

PersistResult<std::optional<WorkflowCheckpoint>> RedbCheckpointStore::load_now(const Uuid& run_id) const {
  if (auto usable = usable_here(); !usable) return std::unexpected(std::move(usable.error()));
  return load_from(*database_, run_id);
}

PersistResult<std::vector<WorkflowCheckpoint>> RedbCheckpointStore::list_now() const {
  if (auto usable = usable_here(); !usable) return std::unexpected(std::move(usable.error()));
  return list_from(*database_);
}

PersistResult<void> RedbCheckpointStore::remove_now(const Uuid& run_id) const {
  if (auto usable = usable_here(); !usable) return std::unexpected(std::move(usable.error()));
  // Removing an id that has no entry succeeds: the DELETE matches no row and still completes.
  return database_->erase(key_of(run_id));
}

// The awaitable forms are plain functions that hand the database handle to a coroutine at the call,
// so an operation holds the database from the moment it is made until its transaction ends, whatever
// happens to the store object. The jobs are named locals: g++ 12 mishandles lambda temporaries inside a
// co_await expression.
namespace {

// Parameters are by value so that they live in the coroutine frame. The job refers to them there
// while the frame is suspended at co_await; reference parameters could dangle by the time a pool
// thread runs it.
asio::awaitable<PersistResult<void>> save_on(std::shared_ptr<SqliteDatabase> database, WorkflowCheckpoint checkpoint) {
  auto job = [&database, &checkpoint] { return save_in(*database, checkpoint); };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<PersistResult<std::optional<WorkflowCheckpoint>>> load_on(std::shared_ptr<SqliteDatabase> database,
                                                                          Uuid run_id) {
  auto job = [&database, run_id] { return load_from(*database, run_id); };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<PersistResult<std::vector<WorkflowCheckpoint>>> list_on(std::shared_ptr<SqliteDatabase> database) {
  auto job = [&database] { return list_from(*database); };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<PersistResult<void>> remove_on(std::shared_ptr<SqliteDatabase> database, Uuid run_id) {
  // key_of() is called inside the job, so its view points at the closure's `run_id` where it
  // finally rests, not at one left behind when the job was moved.
  auto job = [&database, run_id] { return database->erase(key_of(run_id)); };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

namespace {
// Lets the plain functions below return an error as an awaitable: the error is fixed at the call
// and delivered when awaited. T must be spelled out, since it cannot be deduced from the argument.
template <class T>
asio::awaitable<PersistResult<T>> refused(PersistError error) {
  co_return std::unexpected(std::move(error));
}
}  // namespace

// Must stay free of co_await: as a coroutine it would read `database_` through `this` only once
// resumed, when the store may be gone.
asio::awaitable<PersistResult<void>> RedbCheckpointStore::save(WorkflowCheckpoint checkpoint) {
  if (auto usable = usable_here(); !usable) return refused<void>(std::move(usable.error()));
  // Passing `database_` copies the handle. With one save pending there are two references, so
  // dropping the store leaves one, and the file stays open and locked until that operation lets
  // go.
  return save_on(database_, std::move(checkpoint));
}

asio::awaitable<PersistResult<std::optional<WorkflowCheckpoint>>> RedbCheckpointStore::load(Uuid run_id) {
  if (auto usable = usable_here(); !usable)
    return refused<std::optional<WorkflowCheckpoint>>(std::move(usable.error()));
  return load_on(database_, run_id);
}

asio::awaitable<PersistResult<std::vector<WorkflowCheckpoint>>> RedbCheckpointStore::list() {
  if (auto usable = usable_here(); !usable) return refused<std::vector<WorkflowCheckpoint>>(std::move(usable.error()));
  return list_on(database_);
}

asio::awaitable<PersistResult<void>> RedbCheckpointStore::remove(Uuid run_id) {
  if (auto usable = usable_here(); !usable) return refused<void>(std::move(usable.error()));
  return remove_on(database_, run_id);
}

}  // namespace travik::persist
