// The JSON-lines backend's file: its bytes, reloading, tolerated and refused content, atomic rewrites and
// writes that fail without the map and the file drifting apart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/runtime/runtime.h"
#include "memory/backends/jsonl_backend.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"

namespace travik::memory::backends {
namespace {

using runtime::block_on;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so an empty result alone does not show
// that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces any earlier content. The stream closes on return, so a backend opened next sees all the
// bytes.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// All fields but the id and text are fixed, so calling this again with the same arguments gives
// the same JSON line, and tests can compare file bytes through to_json.
StoredEntry entry(std::string id, std::string text = "t") {
  return StoredEntry{std::move(id), std::move(text), std::nullopt, std::nullopt, 1, {"b"}, Json()};
}

std::shared_ptr<JsonlBackend> open(const fs::path& path) {
  auto backend = block_on(JsonlBackend::create(path));
  EXPECT_TRUE(backend) << backend.error().display();
  return backend ? *backend : nullptr;
}

TEST(MemoryJsonl, FileBytesAndReopen) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  auto backend = open(path);
  EXPECT_FALSE(fs::exists(path));  // nothing is created before the first put
  ASSERT_TRUE(block_on(backend->put(entry("b"))));
  EXPECT_EQ(read_file(path), entry("b").to_json() + "\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(block_on(backend->put(entry("a"))));
  EXPECT_EQ(read_file(path), entry("b").to_json() + "\n" + entry("a").to_json() + "\n");  // appended
  ASSERT_TRUE(block_on(backend->put(entry("b", "new"))));                                 // rewritten
  // Appending kept the order of the puts, b then a, while the rewrite lays the entries out in id
  // order, a then b.
  EXPECT_EQ(read_file(path), entry("a").to_json() + "\n" + entry("b", "new").to_json() + "\n");
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The rewrite must end with the same owner-only mode as the first creation.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& item : fs::directory_iterator(dir.path())) files += item.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file stays behind

  // A second backend on the path builds its map from the file, so these checks cover what was
  // written and not the first backend's memory.
  auto reopened = open(path);
  EXPECT_EQ(*block_on(reopened->len()), 2u);
  EXPECT_EQ((*block_on(reopened->get("b")))->text, "new");

  // An unknown id is a successful call that answers false, not an error.
  EXPECT_FALSE(*block_on(backend->remove("zzz")));
  EXPECT_TRUE(*block_on(backend->remove("a")));
  EXPECT_TRUE(*block_on(backend->remove("b")));
  EXPECT_EQ(read_file(path), "");
}

TEST(MemoryJsonl, ToleratedContent) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  write_file(path, "\n  \t \r\n" + entry("a", "first").to_json() + "\r\n{not json}\n" + entry("a", "second").to_json() +
                       "\n" + R"(["arr","t",null,null,0,[],null])" + "\n" + entry("x").to_json() +
                       entry("y").to_json() + "\n  " + entry("z").to_json());
  // Loading is what logs the warnings, so the capture has to start before the open.
  testing::DiagCapture capture(diag::Level::warn);
  auto backend = open(path);
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("WARN travik_memory::backends::jsonl: skipping invalid JSONL line line=4 error=", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("at line 1 column 2"), std::string::npos) << lines[0];
  // Two objects on one line make the whole line invalid, so neither x nor y is loaded.
  EXPECT_NE(lines[1].find("line=7"), std::string::npos) << lines[1];
  EXPECT_EQ(*block_on(backend->len()), 3u);  // a (later line wins), arr, z
  EXPECT_EQ((*block_on(backend->get("a")))->text, "second");
  EXPECT_TRUE(block_on(backend->get("arr"))->has_value());
  EXPECT_TRUE(block_on(backend->get("z"))->has_value());

  // A rewrite keeps one line per entry and drops what did not read.
  ASSERT_TRUE(block_on(backend->put(entry("a", "third"))));
  auto reread = open(path);
  // The array line is written back in the form to_json gives, so its expected text is taken from
  // the reloaded entry.
  EXPECT_EQ(read_file(path), entry("a", "third").to_json() + "\n" + (*block_on(reread->get("arr")))->to_json() + "\n" +
                                 entry("z").to_json() + "\n");
}

TEST(MemoryJsonl, ByteOrderMarkLineIsSkipped) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  // The mark is not stripped: it makes the first line invalid JSON, so a is lost and b alone
  // loads.
  write_file(path, "\xEF\xBB\xBF" + entry("a").to_json() + "\n" + entry("b").to_json() + "\n");
  auto backend = open(path);
  EXPECT_EQ(*block_on(backend->len()), 1u);
}

TEST(MemoryJsonl, OnlyAMissingFileIsAnEmptyStore) {
  testing::TempDir dir;
  // The byte 0xff cannot occur in UTF-8. Such content refuses the whole file, whereas a line of
  // bad JSON is merely skipped.
  write_file(dir.path() / "bad.jsonl", "\xff\xfe\n");
  auto not_utf8 = block_on(JsonlBackend::create(dir.path() / "bad.jsonl"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(), "I/O error: stream did not contain valid UTF-8");

  auto directory = block_on(JsonlBackend::create(dir.path()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), MemoryError::Kind::io);

  write_file(dir.path() / "not-a-dir", "x");
  auto under_file = block_on(JsonlBackend::create(dir.path() / "not-a-dir" / "m.jsonl"));
  ASSERT_FALSE(under_file);  // ENOTDIR: an error, never an empty store a rewrite would overwrite
  EXPECT_EQ(under_file.error().kind(), MemoryError::Kind::io);

  // A missing parent directory counts as a missing file, so the store opens empty.
  EXPECT_TRUE(block_on(JsonlBackend::create(dir.path() / "missing" / "m.jsonl")));
}

TEST(MemoryJsonl, FailedWritesLeaveMapAndFileAgreeing) {
  testing::TempDir dir;
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  auto backend = open(sub / "m.jsonl");
  // This put must succeed first, so that there is an entry for the failed replacement and removal
  // to preserve.
  ASSERT_TRUE(block_on(backend->put(entry("a", "kept"))));
  fs::remove_all(sub);  // every later write fails

  // A new id takes the append path; the entry must not stay in the map when its line could not be
  // written.
  auto append = block_on(backend->put(entry("b")));
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().kind(), MemoryError::Kind::io);
  EXPECT_FALSE(block_on(backend->get("b"))->has_value());

  // A known id takes the rewrite path, and its failure must leave the earlier text readable.
  auto replace = block_on(backend->put(entry("a", "lost")));
  ASSERT_FALSE(replace);
  EXPECT_EQ((*block_on(backend->get("a")))->text, "kept");

  // A removal rewrites as well, so a failed one has to keep the entry.
  auto remove = block_on(backend->remove("a"));
  ASSERT_FALSE(remove);
  EXPECT_TRUE(block_on(backend->get("a"))->has_value());
  EXPECT_EQ(*block_on(backend->len()), 1u);
}

TEST(MemoryJsonl, ConcurrentWritesNeverInterleave) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  auto backend = open(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread makes 25 puts on 20 ids: 0 to 19 are new, and the last five repeat 0 to 4.
      for (int i = 0; i < 25; ++i) {
        // New ids append, repeated ones rewrite: both kinds race.
        EXPECT_TRUE(block_on(backend->put(entry("t" + std::to_string(t) + "-" + std::to_string(i % 20)))));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  testing::DiagCapture capture(diag::Level::warn);
  auto reopened = open(path);
  // Interleaved writes would leave a line that does not parse and so a warning; the count below
  // catches entries lost whole.
  EXPECT_TRUE(capture.take().empty());
  // Four threads with 20 distinct ids each leave 80 entries from 100 puts.
  EXPECT_EQ(*block_on(reopened->len()), 80u);
}

}  // namespace
}  // namespace travik::memory::backends
