// LocalFileContentStore over real files in a temporary directory: file names and extensions, modes,
// registered paths (never deleted), streamed puts and fetches (chunks of at most 4096 bytes, stopped early),
// the failure texts, and a second store over the same root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <sstream>

#include "content/stores/local_file_store.h"
#include "support/content_streams.h"
#include "support/mock_http.h"

namespace travik::content::stores {
namespace {

namespace fs = std::filesystem;
using testing::await;
using testing::drain;
using testing::stream_of;

const std::string kLocalPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LocalFileContentStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalFileContentStore> store() {
    auto made = LocalFileContentStore::create(root());
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
  fs::path root() const { return dir_.path() / "a" / "b" / "root"; }
  testing::TempDir dir_;
};

TEST_F(LocalFileContentStoreTest, RootAndFilesAreOwnerOnly) {
  auto s = store();
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "a"), 0700u);
  auto handle = await(s->put(ContentBody::bytes(kLocalPng), {}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(mode_of(root() / (handle->id + ".png")), 0600u);
  // An existing root is fine; a file in its place is not.
  EXPECT_TRUE(LocalFileContentStore::create(root()).has_value());
  std::ofstream(dir_.path() / "plain") << "x";
  EXPECT_EQ(LocalFileContentStore::create(dir_.path() / "plain" / "sub").error().display(),
            "request failed: LocalFileContentStore: failed to create root '" +
                (dir_.path() / "plain" / "sub").string() + "': Not a directory (os error 20)");
}

TEST_F(LocalFileContentStoreTest, WrittenFilesAndTheirExtensions) {
  auto s = store();
  struct Case {
    const char* name;
    std::string bytes;
    ContentHint hint;
    std::string suffix;  // after the id
    llm::ContentKind kind;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"sniffed PNG", kLocalPng, {}, ".png", llm::ContentKind::Image, "image/png"},
      {"kind hint still sniffs",
       "%PDF-1.4",
       {.kind_hint = llm::ContentKind::Document},
       ".pdf",
       llm::ContentKind::Document,
       "application/pdf"},
      {"display name's extension, case kept",
       "plain words",
       {.display_name = "notes.TXT"},
       ".TXT",
       llm::ContentKind::Document,
       std::nullopt},
      {"nothing known", "plain words", {}, "", llm::ContentKind::Other, std::nullopt},
      {"extension from the last component only",
       "plain words",
       {.display_name = "a.b/../../x"},
       "",
       llm::ContentKind::Other,
       std::nullopt},
      {"extension with a dot path",
       "plain words",
       {.display_name = "x.png/../../../etc"},
       "",
       llm::ContentKind::Other,
       std::nullopt},
      {"extension that is not alphanumeric",
       "plain words",
       {.display_name = "x.t-t"},
       "",
       llm::ContentKind::Other,
       std::nullopt},
      {"extension too long",
       "plain words",
       {.display_name = "x.abcdefghijklmnopq"},
       "",
       llm::ContentKind::Other,
       std::nullopt},
      {"sixteen characters",
       "plain words",
       {.display_name = "x.abcdefghijklmnop"},
       ".abcdefghijklmnop",
       llm::ContentKind::Other,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto handle = await(s->put(ContentBody::bytes(c.bytes), c.hint));
    ASSERT_TRUE(handle.has_value()) << c.name;
    auto path = root() / (handle->id + c.suffix);
    EXPECT_EQ(read_file(path), c.bytes) << c.name;
    EXPECT_EQ(handle->kind, c.kind) << c.name;
    EXPECT_EQ(handle->mime_type, c.mime) << c.name;
    EXPECT_EQ(handle->byte_size, c.bytes.size()) << c.name;
    EXPECT_EQ(handle->display_name, c.hint.display_name) << c.name;
    EXPECT_EQ(await(s->resolve(*handle)).value(), llm::ImageSource::file(path.string())) << c.name;
    EXPECT_EQ(await(s->fetch_bytes(*handle)).value(), c.bytes) << c.name;
  }
  EXPECT_EQ(names_in(root()).size(), std::size(cases));
}

TEST_F(LocalFileContentStoreTest, RegisteredPathsAreForgottenNeverDeleted) {
  auto s = store();
  auto own = dir_.path() / "mine.jpg.bin";
  std::ofstream(own, std::ios::binary) << "\xFF\xD8\xFF\xE0 picture";
  auto handle = await(s->put(ContentBody::local_path(own), {}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(names_in(root()).empty());  // nothing copied
  EXPECT_EQ(handle->kind, llm::ContentKind::Image);
  EXPECT_EQ(handle->mime_type, "image/jpeg");
  EXPECT_EQ(handle->byte_size, 12u);
  EXPECT_EQ(handle->display_name, "mine.jpg.bin");
  EXPECT_EQ(await(s->resolve(*handle)).value(), llm::ImageSource::file(own.string()));
  EXPECT_TRUE(await(s->remove(*handle)).has_value());
  EXPECT_TRUE(fs::exists(own)) << "the caller's own file survives delete";
  EXPECT_EQ(await(s->resolve(*handle)).error().display(),
            "request failed: internal: LocalFileContentStore: handle '" + handle->id + "' not found");

  // A written file is removed with its handle.
  auto written = await(s->put(ContentBody::bytes(kLocalPng), {}));
  EXPECT_TRUE(await(s->remove(*written)).has_value());
  EXPECT_TRUE(names_in(root()).empty());
  EXPECT_TRUE(await(s->remove(llm::ContentHandle{"travik_never"})).has_value());
}

TEST_F(LocalFileContentStoreTest, MissingRegisteredPathSucceedsThenFailsToRead) {
  auto s = store();
  auto missing = dir_.path() / "gone.mp3";
  auto handle = await(s->put(ContentBody::local_path(missing), ContentHint{.byte_size = 42}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->kind, llm::ContentKind::Audio);
  EXPECT_EQ(handle->byte_size, 42u);
  EXPECT_EQ(await(s->fetch_bytes(*handle)).error().display(),
            "request failed: LocalFileContentStore: read failed for '" + missing.string() +
                "': No such file or directory (os error 2)");
  EXPECT_EQ(await(s->fetch_stream(*handle)).error().display(),
            "request failed: LocalFileContentStore: failed to open '" + missing.string() +
                "': No such file or directory (os error 2)");
}

TEST_F(LocalFileContentStoreTest, StreamedPutWritesAsItArrives) {
  auto s = store();
  std::string big(200000, 'q');
  auto handle = await(
      s->put(ContentBody::stream(stream_of({std::string("ID3"), big}), 1), ContentHint{.mime_type = "audio/mpeg"}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->kind, llm::ContentKind::Other);  // no detection for streams
  EXPECT_EQ(handle->mime_type, "audio/mpeg");
  EXPECT_EQ(handle->byte_size, big.size() + 3);
  EXPECT_EQ(read_file(root() / (handle->id + ".mp3")), "ID3" + big);
}

// A put that fails part way leaves no file at all, neither under a final name nor under a temporary one.
TEST_F(LocalFileContentStoreTest, FailedPutLeavesNoFile) {
  auto s = store();
  const std::string big(200000, 'q');  // more than one block is written before the failure
  struct Case {
    const char* name;
    std::vector<llm::LlmResult<std::string>> items;
  };
  const std::vector<Case> cases = {
      {"error item after two chunks",
       {std::string("one"), std::string("two"), std::unexpected(llm::TravikError::timeout(5))}},
      {"error item after a written block", {big, big, std::unexpected(llm::TravikError::timeout(5))}},
      {"error item first", {std::unexpected(llm::TravikError::timeout(5))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = await(s->put(ContentBody::stream(stream_of(c.items)), ContentHint{.mime_type = "audio/mpeg"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "timed out after 5ms");
    EXPECT_EQ(names_in(root()), std::vector<std::string>{});
  }
  auto handle = await(s->put(ContentBody::bytes("abc"), {}));
  ASSERT_TRUE(handle);
  EXPECT_EQ(names_in(root()), std::vector<std::string>{handle->id});
}

// What a process killed during a put left under a temporary name goes when a store opens the root; a file a live
// writer holds locked, one created a moment ago and hidden files that are not this store's stay.
TEST_F(LocalFileContentStoreTest, OpeningTheRootRemovesAbandonedTemporaryFiles) {
  fs::create_directories(root());
  const auto make = [this](const std::string& name, bool old) {
    std::ofstream(root() / name) << "partial body";
    if (old) fs::last_write_time(root() / name, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  };
  make(".travik_0123456789abcdef.tmp-Ab3xYz", true);      // abandoned, no extension
  make(".travik_0123456789abcdef.mp3.tmp-Qq0000", true);  // abandoned, with one
  make(".travik_fedcba9876543210.tmp-Lk9Lk9", true);      // a live writer's (locked below)
  make(".travik_00000000000000aa.tmp-New000", false);     // just created: its writer may not hold it yet
  make(".notes.tmp-abcdef", true);                        // hidden, but not a name this store gives
  make(".travik_NOTHEX.tmp-abcdef", true);
  make("travik_0123456789abcdef", true);  // a finished file
  const int held = ::open((root() / ".travik_fedcba9876543210.tmp-Lk9Lk9").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto s = store();
  ::close(held);
  EXPECT_EQ(
      names_in(root()),
      (std::vector<std::string>{".notes.tmp-abcdef", ".travik_00000000000000aa.tmp-New000", ".travik_NOTHEX.tmp-abcdef",
                                ".travik_fedcba9876543210.tmp-Lk9Lk9", "travik_0123456789abcdef"}));
}

// While a streamed put waits for its next chunk, nothing of it sits under a name another store would remove.
TEST_F(LocalFileContentStoreTest, APutInFlightIsNotTakenForAnAbandonedOne) {
  auto s = store();
  // The second chunk is handed over only after a second store has opened the root, mid-put.
  struct MidPut final : ByteStream::Source {
    fs::path root;
    std::vector<std::string>* seen;
    int step = 0;
    asio::awaitable<std::optional<llm::LlmResult<ContentChunk>>> next() override {
      ++step;
      if (step == 1) co_return std::string(100000, 'a');
      if (step == 3) co_return std::nullopt;
      for (const auto& name : names_in(root))
        if (name.find(".tmp-") != std::string::npos)  // the named way: old or not, a live writer's file stays
          fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::minutes(10));
      EXPECT_TRUE(LocalFileContentStore::create(root).has_value());
      *seen = names_in(root);
      co_return std::string(100000, 'b');
    }
  };
  std::vector<std::string> seen;
  auto source = std::make_unique<MidPut>();
  source->root = root();
  source->seen = &seen;
  ByteStream body(std::move(source));
  auto handle = await(s->put(ContentBody::stream(std::move(body)), ContentHint{.mime_type = "audio/mpeg"}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  EXPECT_EQ(read_file(root() / (handle->id + ".mp3")), std::string(100000, 'a') + std::string(100000, 'b'));
  EXPECT_EQ(names_in(root()), std::vector<std::string>{handle->id + ".mp3"});
  // Mid-put the root held at most the put's own temporary file (none where the file has no name yet).
  EXPECT_LE(seen.size(), 1u);
  for (const auto& name : seen) EXPECT_NE(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(LocalFileContentStoreTest, StreamedFetchGivesSmallChunksAndCanStopEarly) {
  auto s = store();
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  auto handle = await(s->put(ContentBody::bytes(content), {}));
  auto stream = await(s->fetch_stream(*handle));
  ASSERT_TRUE(stream.has_value());
  auto drained = drain(std::move(*stream));
  EXPECT_EQ(drained.joined(), content);
  EXPECT_FALSE(drained.error.has_value());
  for (const auto& chunk : drained.chunks) EXPECT_LE(chunk.size(), 4096u);
  EXPECT_EQ(drained.chunks.size(), (content.size() + 4095) / 4096);

  // Stopping after two chunks releases the file; the store keeps working.
  auto early = await(s->fetch_stream(*handle));
  auto two = await([](ByteStream stream) -> asio::awaitable<std::string> {
    std::string out;
    for (int i = 0; i < 2; ++i) out += **co_await stream.next();
    co_return out;
  }(std::move(*early)));
  EXPECT_EQ(two, content.substr(0, 8192));
  EXPECT_TRUE(await(s->remove(*handle)).has_value());
  EXPECT_TRUE(names_in(root()).empty());

  auto empty = await(s->put(ContentBody::bytes(""), {}));
  auto none = await(s->fetch_stream(*empty));
  EXPECT_TRUE(drain(std::move(*none)).chunks.empty());
}

TEST_F(LocalFileContentStoreTest, RefusedBodiesAndAFreshStore) {
  auto s = store();
  const std::string refused =
      "unsupported: LocalFileContentStore: only Bytes and LocalPath bodies are supported. Use InMemoryContentStore or "
      "a provider-file store for URL / ProviderFile references, or fetch the bytes first.";
  EXPECT_EQ(await(s->put(ContentBody::url("https://x.test/a.png"), {})).error().display(), refused);
  EXPECT_EQ(await(s->put(ContentBody::provider_file(llm::ProviderId::OpenAi, "f"), {})).error().display(), refused);
  EXPECT_TRUE(names_in(root()).empty());

  auto handle = await(s->put(ContentBody::bytes("x"), {}));
  auto second = store();
  EXPECT_EQ(await(second->resolve(*handle)).error().display(),
            "request failed: internal: LocalFileContentStore: handle '" + handle->id + "' not found");
  // The default metadata follows resolve.
  EXPECT_EQ(await(s->metadata(*handle)).value(),
            (ContentMetadata{llm::ContentKind::Other, std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(await(second->metadata(*handle)).error().kind(), llm::TravikError::Kind::Request);
}

}  // namespace
}  // namespace travik::content::stores
