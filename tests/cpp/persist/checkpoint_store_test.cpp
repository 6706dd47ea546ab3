// Both checkpoint stores through one table of save / load / list / delete steps (SQLite in a temporary
// directory, Valkey on a real redis-server); then the file lock against a second open, reopening, stored
// values from other writers, and files that are not this store's.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/runtime/runtime.h"
#include "persist/sqlite_database.h"
#include "persist/redb_checkpoint_store.h"
#include "persist/valkey_checkpoint_store.h"
#include "support/mock_http.h"
#include "support/redis_server.h"

namespace travik::persist {
namespace {

using namespace std::chrono;
using testing::TempDir;

// Sets only the first and last of the 16 id bytes, so ids that share `first` sort by `last` in
// byte order. The table relies on this for ties: `c` (3) comes before `d` (4).
Uuid run_id(std::uint8_t last, std::uint8_t first = 0) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = first;
  bytes[15] = last;
  return Uuid(bytes);
}

// The hour goes into both the timestamp and the state, so a saved checkpoint can be rebuilt from
// the same arguments and compared as a whole. The default name serves tests that look only at
// counts or errors.
WorkflowCheckpoint checkpoint(Uuid id, int hour, std::string name = "flow") {
  WorkflowCheckpoint c;
  c.workflow_name = std::move(name);
  c.run_id = id;
  c.timestamp = sys_days(2024y / 5 / 1) + hours(hour);
  c.state["hour"] = Json(hour);
  return c;
}

// Blocks the calling thread until the task has finished, which lets the tests use the asynchronous
// store interface as plain calls.
template <class T>
T await(asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

std::vector<std::string> names_of(const std::vector<WorkflowCheckpoint>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.workflow_name);
  return out;
}

// Names listed, newest first. A store whose ties are not in run-id order (Valkey lists them in scan
// order) is compared with the names of equal timestamps sorted.
std::vector<std::string> listed_names(const std::vector<WorkflowCheckpoint>& list, bool ties_in_key_order) {
  std::vector<std::string> out = names_of(list);
  if (ties_in_key_order) return out;
  // Each pass takes one run of equal timestamps, [first, last), and sorts only its names. For b12,
  // d11, c11, a9 the run at hour 11 is [1, 3) and becomes c11, d11. An entry always equals itself,
  // so `last` moves by at least one and the loop ends.
  for (std::size_t first = 0; first < list.size();) {
    std::size_t last = first;
    while (last < list.size() && list[last].timestamp == list[first].timestamp) ++last;
    // Indexes into `list` hold for `out` as well, because names_of keeps one name per checkpoint
    // in the same order.
    std::sort(out.begin() + first, out.begin() + last);
    first = last;
  }
  return out;
}

// The same steps on every store: one save / load / list / delete table.
void run_store_table(CheckpointStore& s, bool ties_in_key_order) {
  // One step and the state the store must be in afterwards. `list_after` is checked for loads too,
  // so a load that changed the store would fail.
  struct Step {
    enum Op { save, load, remove } op;
    WorkflowCheckpoint cp;                // save: the checkpoint; load/remove: its run id
    std::optional<std::string> loaded;    // load: the workflow name expected, or none
    std::vector<std::string> list_after;  // names, newest first
  };
  const Uuid a = run_id(1), b = run_id(2), c = run_id(3), d = run_id(4);
  // The steps build on each other, and the first one expects an empty store. Hour 0 in load and
  // remove steps is a filler, since only the run id is read there.
  std::vector<Step> steps = {
      {Step::load, checkpoint(a, 0), std::nullopt, {}},
      {Step::save, checkpoint(a, 10, "a10"), {}, {"a10"}},
      {Step::save, checkpoint(b, 12, "b12"), {}, {"b12", "a10"}},
      {Step::save, checkpoint(c, 11, "c11"), {}, {"b12", "c11", "a10"}},
      {Step::load, checkpoint(c, 0), "c11", {"b12", "c11", "a10"}},
      {Step::save, checkpoint(a, 9, "a9"), {}, {"b12", "c11", "a9"}},           // replaces a, one entry
      {Step::save, checkpoint(d, 11, "d11"), {}, {"b12", "c11", "d11", "a9"}},  // same time: run-id order
      {Step::remove, checkpoint(c, 0), {}, {"b12", "d11", "a9"}},
      {Step::load, checkpoint(c, 0), std::nullopt, {"b12", "d11", "a9"}},
      {Step::remove, checkpoint(run_id(99), 0), {}, {"b12", "d11", "a9"}},  // never saved: no error
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto& step = steps[k];
    switch (step.op) {
      // ASSERT macros return from the enclosing function, which must therefore be void. A failure
      // ends this table but not the calling test.
      case Step::save: ASSERT_TRUE(await(s.save(step.cp))) << "step " << k; break;
      case Step::load: {
        auto loaded = await(s.load(step.cp.run_id));
        ASSERT_TRUE(loaded) << "step " << k;
        // Three results are kept apart: an error, success without a checkpoint, and success with
        // one. Presence is compared first, so the name is read below only when a checkpoint was
        // really loaded.
        ASSERT_EQ(loaded->has_value(), step.loaded.has_value()) << "step " << k;
        if (step.loaded) {
          EXPECT_EQ((*loaded)->workflow_name, *step.loaded) << "step " << k;
        }
        break;
      }
      case Step::remove: ASSERT_TRUE(await(s.remove(step.cp.run_id))) << "step " << k; break;
    }
    auto listed = await(s.list());
    ASSERT_TRUE(listed) << "step " << k;
    EXPECT_EQ(listed_names(*listed, ties_in_key_order), step.list_after) << "step " << k;
  }
  // The steps compare names only. This load compares the whole checkpoint and shows that the
  // second save of `a` replaced the timestamp and state of hour 10 as well.
  auto full = await(s.load(a));
  ASSERT_TRUE(full && *full);
  EXPECT_EQ(**full, checkpoint(a, 9, "a9"));
}

// Many saves, loads and lists in flight at once on one store.
void run_many_at_once(CheckpointStore& store) {
  constexpr int kTasks = 300;
  // Callbacks may finish on other threads, hence the atomics. `remaining` starts at the full
  // count, so tasks that end before the last one is spawned cannot bring it to zero early.
  std::atomic<int> failures = 0, remaining = kTasks;
  std::promise<void> all_done;
  for (int k = 0; k < kTasks; ++k) {
    auto done = [&](auto outcome) {
      // The outer test covers the task's outcome, the inner one the store's result. A load that
      // finds nothing is still a success. Failures are counted before `remaining` drops, so the
      // total is complete when the promise is set.
      if (!outcome || !*outcome) ++failures;
      if (--remaining == 0) all_done.set_value();
    };
    // Gives every k its own id: k = 123 has last byte 23 and first byte 2. Loads therefore ask for
    // ids that no save uses, and no save replaces another.
    auto id = run_id(static_cast<std::uint8_t>(k % 50), static_cast<std::uint8_t>(k / 50));
    if (k % 3 == 0) runtime::spawn(store.save(checkpoint(id, k % 24)), done);
    else if (k % 3 == 1) runtime::spawn(store.load(id), done);
    else runtime::spawn(store.list(), done);
  }
  all_done.get_future().wait();
  EXPECT_EQ(failures.load(), 0);
  // Saves run for k = 0, 3, ..., 297, which makes 100 distinct checkpoints.
  EXPECT_EQ(await(store.list())->size(), 100u);
}

TEST(CheckpointStore, SaveLoadListDeleteTable) {
  TempDir dir;
  auto store = RedbCheckpointStore::open((dir.path() / "cp.db").string());
  ASSERT_TRUE(store) << store.error().display();
  run_store_table(**store, true);
}

// Ties are passed as unordered here, so c11 and d11 may be listed in either order.
TEST(CheckpointStore, ValkeySaveLoadListDeleteTable) {
  testing::RedisServer server;
  if (!server.available()) GTEST_SKIP() << "redis-server is not installed";
  auto store = await(ValkeyCheckpointStore::connect(server.url()));
  ASSERT_TRUE(store) << store.error().display();
  run_store_table(**store, false);
}

TEST(CheckpointStore, SecondOpenIsRefusedUntilTheFirstIsGone) {
  TempDir dir;
  const std::string path = (dir.path() / "cp.db").string();
  auto first = RedbCheckpointStore::open(path);
  ASSERT_TRUE(first);
  // Saved while the first store holds the lock, so the reopened store can show that the refused
  // open did no harm to the data.
  ASSERT_TRUE((*first)->save_now(checkpoint(run_id(7), 8, "kept")));

  auto second = RedbCheckpointStore::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "database error: Database already open. Cannot acquire lock.");

  // Destroys the store inside the result, which releases the lock. Without this the third open
  // would be refused like the second.
  first->reset();
  auto again = RedbCheckpointStore::open(path);
  ASSERT_TRUE(again) << again.error().display();
  auto loaded = (*again)->load_now(run_id(7));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->workflow_name, "kept");
}

TEST(CheckpointStore, FilesAreTheOwnersOnlyWhateverTheUmask) {
  TempDir dir;
  const std::string path = (dir.path() / "cp.db").string();
  // With a mask of 0 the system strips no permission bits, so 0600 must come from the store
  // itself. The mask belongs to the whole process and is put back before any assertion can leave
  // the test.
  const mode_t old_mask = ::umask(0);
  auto store = RedbCheckpointStore::open(path);
  ::umask(old_mask);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE((*store)->save_now(checkpoint(run_id(1), 1)));
  // The store must still be open here: SQLite normally deletes the -wal and -shm files when the
  // last connection closes.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

TEST(CheckpointStore, OperationInFlightKeepsTheFileOpen) {
  TempDir dir;
  const std::string path = (dir.path() / "cp.db").string();
  auto store = RedbCheckpointStore::open(path);
  ASSERT_TRUE(store);
  // The task is created here but awaited only after the store is gone, so it has to own whatever
  // it needs from it.
  auto task = (*store)->save(checkpoint(run_id(1), 1));
  store->reset();  // the pending operation still holds the database
  EXPECT_TRUE(await(std::move(task)));
  // Opening succeeds only if the finished task has let go of the lock, and the single entry shows
  // that its write reached the file.
  auto reopened = RedbCheckpointStore::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->list_now()->size(), 1u);
}

TEST(CheckpointStore, ManyOperationsAtOnce) {
  TempDir dir;
  auto store = RedbCheckpointStore::open((dir.path() / "cp.db").string());
  ASSERT_TRUE(store);
  run_many_at_once(**store);
}

TEST(CheckpointStore, ValkeyManyOperationsAtOnce) {
  testing::RedisServer server;
  if (!server.available()) GTEST_SKIP() << "redis-server is not installed";
  auto store = await(ValkeyCheckpointStore::connect(server.url()));
  ASSERT_TRUE(store) << store.error().display();
  run_many_at_once(**store);
}

TEST(CheckpointStore, OpenFailures) {
  TempDir dir;
  auto missing_dir = RedbCheckpointStore::open((dir.path() / "no" / "such" / "cp.db").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().display().starts_with("database error: ")) << missing_dir.error().display();

  const auto not_db = dir.path() / "text.db";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the store opens it.
  std::ofstream(not_db) << std::string(8192, 'x');
  auto wrong = RedbCheckpointStore::open(not_db.string());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), PersistError::Kind::Database);

  // The length is given because a plain literal would end at the NUL. A path cut there would name
  // the file "a" instead of being refused.
  auto nul = RedbCheckpointStore::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), PersistError::Kind::Database);
}

// Files of an earlier release (LMDB) and tables of other tools are refused as they are, not taken over.
TEST(CheckpointStore, FilesOfOtherFormatsAreRefusedUntouched) {
  TempDir dir;
  const auto lmdb = dir.path() / "old.db";
  {
    // The first bytes of a real LMDB file: a meta page's header and its magic number, then version 1.
    std::string head("\0\0\0\0\0\0\0\0\0\0\x08\0\0\0\0\0\xde\xc0\xef\xbe\x01\0\0\0", 24);
    std::ofstream(lmdb, std::ios::binary) << head << std::string(8192 - head.size(), '\0');
  }
  auto old = RedbCheckpointStore::open(lmdb.string());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().display(),
            "database error: file is an LMDB database, the checkpoint format of earlier releases; checkpoint files "
            "are SQLite databases now");
  // The refused open neither emptied nor extended the file.
  EXPECT_EQ(std::filesystem::file_size(lmdb), 8192u);

  const auto other = dir.path() / "other.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    // Same table name and column names as the store's, but a TEXT key and an INTEGER value, so the
    // check has to look at the declared types.
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE checkpoints (key TEXT PRIMARY KEY, value INTEGER)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  auto wrong = RedbCheckpointStore::open(other.string());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "database error: table checkpoints is not declared as (key BLOB PRIMARY KEY, value BLOB)");
}

TEST(CheckpointStore, ValuesFromOtherWriters) {
  TempDir dir;
  const std::string path = (dir.path() / "cp.db").string();
  const Uuid json_id = run_id(1), bad_id = run_id(2);
  {
    // The inner block closes this handle before the store opens the same path.
    auto raw = SqliteDatabase::open(path);
    ASSERT_TRUE(raw);
    const std::string text = R"({"workflow_name":"from-json","run_id":"00000000-0000-0000-0000-000000000001",
      "timestamp":"2024-05-01T12:00:00Z","state":{},"pending_events":[],"metadata":{}})";
    // Keys are the 16 raw bytes of the id, not its text form. The length is explicit because these
    // ids contain zero bytes.
    auto key = [](const Uuid& id) { return std::string(reinterpret_cast<const char*>(id.bytes().data()), 16); };
    ASSERT_TRUE((*raw)->put(key(json_id), text));
  }
  auto store = RedbCheckpointStore::open(path);
  ASSERT_TRUE(store);
  auto loaded = (*store)->load_now(json_id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().display());
  EXPECT_EQ((*loaded)->workflow_name, "from-json");
  EXPECT_EQ((*store)->list_now()->size(), 1u);
  // Frees the file for the raw handle below. The later assignment to `store` would come too late
  // for that.
  store->reset();

  {
    auto raw = SqliteDatabase::open(path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->put(std::string(reinterpret_cast<const char*>(bad_id.bytes().data()), 16), "\x86garbage"));
  }
  store = RedbCheckpointStore::open(path);
  ASSERT_TRUE(store);
  auto bad = (*store)->load_now(bad_id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "serialization error: expected value at line 1 column 1");
  // One unreadable value fails the whole list, although the JSON checkpoint beside it still reads.
  auto listed = (*store)->list_now();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), PersistError::Kind::Serialization);
}

TEST(CheckpointStore, TooDeepCheckpointIsNotStored) {
  TempDir dir;
  auto store = RedbCheckpointStore::open((dir.path() / "cp.db").string());
  ASSERT_TRUE(store);
  auto cp = checkpoint(run_id(1), 1);
  Json deep = Json::array();
  // Each round wraps the previous value in a new array, giving 1101 levels with the innermost
  // empty one.
  for (int k = 0; k < 1100; ++k) deep = Json::array({std::move(deep)});
  cp.state["deep"] = std::move(deep);
  auto saved = await((*store)->save(cp));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), PersistError::Kind::BinarySerialization);
  // Encoding fails before anything is written, so no partial entry is left.
  EXPECT_TRUE((*store)->list_now()->empty());
}

TEST(CheckpointStore, GrowsPastTheInitialMap) {
  TempDir dir;
  auto store = RedbCheckpointStore::open((dir.path() / "cp.db").string());
  ASSERT_TRUE(store);
  // 40 checkpoints of 4 MB: more than the initial 64 MB map.
  for (std::uint8_t k = 0; k < 40; ++k) {
    auto cp = checkpoint(run_id(k), 1);
    // 4 << 20 is 4,194,304 bytes, so the 40 values come to 160 MiB. The letter varies between
    // neighbouring checkpoints.
    cp.state["blob"] = Json(std::string(4 << 20, static_cast<char>('a' + k % 26)));
    auto saved = (*store)->save_now(cp);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  EXPECT_EQ((*store)->list_now()->size(), 40u);
}

}  // namespace
}  // namespace travik::persist
