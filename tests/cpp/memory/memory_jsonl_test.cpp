// The JSON-lines backend's file: its bytes, reloading, tolerated and refused content, atomic rewrites and
// writes that fail without the map and the file drifting apart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/runtime/runtime.h"
#include "memory/backends/jsonl_backend.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"

namespace travik::memory::backends {
namespace {

using runtime::block_on;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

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
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(block_on(backend->put(entry("a"))));
  EXPECT_EQ(read_file(path), entry("b").to_json() + "\n" + entry("a").to_json() + "\n");  // appended
  ASSERT_TRUE(block_on(backend->put(entry("b", "new"))));                                 // rewritten
  EXPECT_EQ(read_file(path), entry("a").to_json() + "\n" + entry("b", "new").to_json() + "\n");
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& item : fs::directory_iterator(dir.path())) files += item.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file stays behind

  auto reopened = open(path);
  EXPECT_EQ(*block_on(reopened->len()), 2u);
  EXPECT_EQ((*block_on(reopened->get("b")))->text, "new");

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
  testing::DiagCapture capture(diag::Level::warn);
  auto backend = open(path);
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("WARN travik_memory::backends::jsonl: skipping invalid JSONL line line=4 error=", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("at line 1 column 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("line=7"), std::string::npos) << lines[1];
  EXPECT_EQ(*block_on(backend->len()), 3u);  // a (later line wins), arr, z
  EXPECT_EQ((*block_on(backend->get("a")))->text, "second");
  EXPECT_TRUE(block_on(backend->get("arr"))->has_value());
  EXPECT_TRUE(block_on(backend->get("z"))->has_value());

  // A rewrite keeps one line per entry and drops what did not read.
  ASSERT_TRUE(block_on(backend->put(entry("a", "third"))));
  auto reread = open(path);
  EXPECT_EQ(read_file(path), entry("a", "third").to_json() + "\n" + (*block_on(reread->get("arr")))->to_json() + "\n" +
                                 entry("z").to_json() + "\n");
}

TEST(MemoryJsonl, ByteOrderMarkLineIsSkipped) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  write_file(path, "\xEF\xBB\xBF" + entry("a").to_json() + "\n" + entry("b").to_json() + "\n");
  auto backend = open(path);
  EXPECT_EQ(*block_on(backend->len()), 1u);
}

TEST(MemoryJsonl, OnlyAMissingFileIsAnEmptyStore) {
  testing::TempDir dir;
  write_file(dir.path() / "bad.jsonl", "\xff\xfe\n");
  auto not_utf8 = block_on(JsonlBackend::create(dir.path() / "bad.jsonl"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(), "I/O error: stream did not contain valid UTF-8");

  auto directory = block_on(JsonlBackend::create(dir.path()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), MemoryError::Kind::Io);

  write_file(dir.path() / "not-a-dir", "x");
  auto under_file = block_on(JsonlBackend::create(dir.path() / "not-a-dir" / "m.jsonl"));
  ASSERT_FALSE(under_file);  // ENOTDIR: an error, never an empty store a rewrite would overwrite
  EXPECT_EQ(under_file.error().kind(), MemoryError::Kind::Io);

  EXPECT_TRUE(block_on(JsonlBackend::create(dir.path() / "missing" / "m.jsonl")));
}

TEST(MemoryJsonl, FailedWritesLeaveMapAndFileAgreeing) {
  testing::TempDir dir;
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  auto backend = open(sub / "m.jsonl");
  ASSERT_TRUE(block_on(backend->put(entry("a", "kept"))));
  fs::remove_all(sub);  // every later write fails

  auto append = block_on(backend->put(entry("b")));
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().kind(), MemoryError::Kind::Io);
  EXPECT_FALSE(block_on(backend->get("b"))->has_value());

  auto replace = block_on(backend->put(entry("a", "lost")));
  ASSERT_FALSE(replace);
  EXPECT_EQ((*block_on(backend->get("a")))->text, "kept");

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
      for (int i = 0; i < 25; ++i) {
        // New ids append, repeated ones rewrite: both kinds race.
        EXPECT_TRUE(block_on(backend->put(entry("t" + std::to_string(t) + "-" + std::to_string(i % 20)))));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  testing::DiagCapture capture(diag::Level::warn);
  auto reopened = open(path);
  EXPECT_TRUE(capture.take().empty());
  EXPECT_EQ(*block_on(reopened->len()), 80u);
}

std::vector<std::string> ids_of(JsonlBackend& backend) {
  std::vector<std::string> ids;
  auto listed = block_on(backend.list());
  for (const auto& item : *listed) ids.push_back(item.id);
  return ids;
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; }));
}

// A last line cut off by a killed append is cut back at open (with a warning); the next put starts on a
// fresh line, and both survive the next reopen. A last line that is complete, blank or not a cut-off
// record stays as it is.
TEST(MemoryJsonl, CutOffLastLineAtOpen) {
  const std::string a = entry("a").to_json() + "\n";
  const std::string b = entry("b", "caf\xC3\xA9 \xE2\x82\xAC").to_json();  // "café €"
  const std::size_t euro = b.find("\xE2\x82\xAC");
  ASSERT_NE(euro, std::string::npos);  // written as it is, not escaped
  struct Case {
    std::string name;
    std::string content;
    std::string after_open;  // the file once opened
    std::vector<std::string> ids;
    std::size_t cut_warnings;
  };
  const std::vector<Case> cases = {
      {"cut mid-line", a + b.substr(0, b.size() / 2), a, {"a"}, 1},
      {"cut inside a character", a + b.substr(0, euro + 2), a, {"a"}, 1},
      {"cut after a whole character", a + b.substr(0, euro + 3), a, {"a"}, 1},
      {"cut after the first byte of a line", a + "{", a, {"a"}, 1},
      {"only line cut", b.substr(0, 20), "", {}, 1},
      {"whole last line without line feed", a + b, a + b, {"a", "b"}, 0},
      {"blank tail", a + "  ", a + "  ", {"a"}, 0},
      {"foreign last line", a + "}", a + "}", {"a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "m.jsonl";
    write_file(path, c.content);
    testing::DiagCapture capture(diag::Level::warn);
    auto backend = open(path);
    ASSERT_TRUE(backend);
    const auto warnings = capture.take();
    EXPECT_EQ(count_containing(warnings, "dropping partial last JSONL line"), c.cut_warnings);
    EXPECT_EQ(read_file(path), c.after_open);
    EXPECT_EQ(ids_of(*backend), c.ids);

    ASSERT_TRUE(block_on(backend->put(entry("c"))));
    std::vector<std::string> with_c = c.ids;
    with_c.push_back("c");
    auto reopened = open(path);
    EXPECT_EQ(ids_of(*reopened), with_c);
    EXPECT_EQ(count_containing(capture.take(), "dropping partial"), 0u);
    const std::string content = read_file(path);
    const std::string line_c = entry("c").to_json() + "\n";
    ASSERT_GE(content.size(), line_c.size());
    EXPECT_EQ(content.substr(content.size() - line_c.size()), line_c);  // on a line of its own
    if (content.size() > line_c.size()) {
      EXPECT_EQ(content[content.size() - line_c.size() - 1], '\n');
    }
  }
}

// A cut-off line that another writer's killed append left is cut back by the next mutation too.
TEST(MemoryJsonl, CutOffLineLeftByAnotherWriter) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  auto backend = open(path);
  ASSERT_TRUE(block_on(backend->put(entry("a"))));
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << entry("b").to_json() << "\n" << entry("x").to_json().substr(0, 9);
  }
  testing::DiagCapture capture(diag::Level::warn);
  ASSERT_TRUE(block_on(backend->put(entry("c"))));
  const auto warnings = capture.take();
  ASSERT_EQ(count_containing(warnings, "dropping partial last JSONL line"), 1u);
  EXPECT_NE(warnings[0].find("line=3 bytes=9"), std::string::npos) << warnings[0];
  EXPECT_EQ(read_file(path), entry("a").to_json() + "\n" + entry("b").to_json() + "\n" + entry("c").to_json() + "\n");
  EXPECT_EQ(ids_of(*backend), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(MemoryJsonl, OpenRemovesTemporaryFilesOfAKilledRewrite) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  write_file(path, entry("a").to_json() + "\n");
  const std::vector<std::string> stale = {".m.jsonl.tmp-Ab12Cd", ".m.jsonl.tmp-zzzzzz"};
  const std::vector<std::string> kept = {".m.jsonl.tmp-toolong", ".n.jsonl.tmp-Ab12Cd", "m.jsonl.tmp-Ab12Cd",
                                         "other.txt"};
  for (const auto& name : stale) write_file(dir.path() / name, "{\"id\":\"half");
  for (const auto& name : kept) write_file(dir.path() / name, "x");
  fs::create_directory(dir.path() / ".m.jsonl.tmp-dir123");
  auto backend = open(path);
  EXPECT_EQ(ids_of(*backend), std::vector<std::string>{"a"});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".m.jsonl.tmp-dir123"));
}

// Two backends on one file, as two processes would have: every acknowledged put survives, and each
// works from the other's removals and replacements.
TEST(MemoryJsonl, TwoBackendsOnOneFileKeepEveryWrite) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  auto first = open(path);
  auto second = open(path);
  std::vector<std::thread> threads;
  for (auto* backend : {first.get(), second.get()}) {
    threads.emplace_back([backend, name = backend == first.get() ? "p" : "q"] {
      for (int i = 0; i < 200; ++i) {
        // Every 50th put replaces an id, so rewrites race with the other backend's appends.
        const std::string id = std::string(name) + std::to_string(i % 50 == 49 ? 0 : i);
        EXPECT_TRUE(block_on(backend->put(entry(id, "v" + std::to_string(i)))));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  testing::DiagCapture capture(diag::Level::warn);
  auto reopened = open(path);
  EXPECT_TRUE(capture.take().empty());
  EXPECT_EQ(*block_on(reopened->len()), 2u * 196u);
  EXPECT_EQ((*block_on(reopened->get("p0")))->text, "v199");
  EXPECT_EQ((*block_on(reopened->get("q0")))->text, "v199");

  // A removal and a replacement by one are seen by the other's next mutation, which does not undo them.
  ASSERT_TRUE(*block_on(first->remove("p1")));
  ASSERT_TRUE(block_on(first->put(entry("p2", "changed"))));
  EXPECT_FALSE(*block_on(second->remove("p1")));
  EXPECT_EQ((*block_on(second->get("p2")))->text, "changed");
  ASSERT_TRUE(block_on(second->put(entry("q1", "also changed"))));
  EXPECT_EQ((*block_on(first->len())), 2u * 196u - 1);
  ASSERT_TRUE(block_on(first->put(entry("new"))));
  EXPECT_EQ((*block_on(first->get("q1")))->text, "also changed");
  auto last = open(path);
  EXPECT_EQ(*block_on(last->len()), 2u * 196u);
  EXPECT_FALSE(block_on(last->get("p1"))->has_value());
  EXPECT_EQ((*block_on(last->get("p2")))->text, "changed");
  EXPECT_EQ((*block_on(last->get("q1")))->text, "also changed");
}

// A file replaced by another writer's rewrites may come back under the inode number this backend saw
// (file systems reuse freed numbers at once), larger than before: it is still read whole, never taken for
// the old file grown by appends.
TEST(MemoryJsonl, ReplacedFileIsNeverTakenForAnAppendedOne) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  auto first = open(path);
  auto second = open(path);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    ASSERT_TRUE(block_on(second->put(entry("s" + n))));
    ASSERT_TRUE(block_on(first->put(entry("s" + n, "replaced " + n))));  // rewrite
    ASSERT_TRUE(block_on(first->put(entry("s" + n, "again " + n))));     // rewrite: the first file's inode is free
    ASSERT_TRUE(block_on(first->put(entry("f" + n, "padding to grow the file past its old size"))));
    testing::DiagCapture capture(diag::Level::warn);
    ASSERT_TRUE(block_on(second->put(entry("t" + n))));
    EXPECT_TRUE(capture.take().empty());
    EXPECT_EQ((*block_on(second->get("s" + n)))->text, "again " + n);
    EXPECT_EQ(ids_of(*second), ids_of(*open(path)));
  }
}

TEST(MemoryJsonl, RemovingAnUnknownIdCreatesNoFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.jsonl";
  auto backend = open(path);
  EXPECT_FALSE(*block_on(backend->remove("x")));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace travik::memory::backends
