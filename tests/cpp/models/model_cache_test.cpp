// ModelCache against a loopback hub mock: the cache layout, hits without network, progress reports,
// ranged and resumed transfers, checksum and header checks, refused paths, the token's reach, and the
// hub endpoint setting.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/runtime/runtime.h"
#include "models/hub_client.h"
#include "models/model_cache.h"
#include "support/mock_http.h"
#include "base/json/fwd.h"

namespace travik::models {
namespace {

namespace fs = std::filesystem;
using testing::MockHttp;
using testing::ScopedEnv;
using testing::TempDir;
using Reports = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;

// Forty hex digits, the shape that the commit header must have to be accepted.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Gives lowercase hex, two digits a byte, so 0x0a becomes "0a". The tests use the result as an
// etag, which is both the blob's name and the checksum to meet.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int k = 0; k < length; ++k) out += fmt::format("{:02x}", digest[k]);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects reports under a lock, since they can arrive on a runtime thread while the test thread
// reads them; reports() hands out a copy.
class Recorder final : public ProgressCallback {
 public:
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(downloaded, total);
  }
  Reports reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  Reports reports_;
};

// The hub route of one file: metadata and ranges from one body.
travik::Json hub_route(const std::string& path, const std::string& content, const std::string& etag,
                       std::string commit = kCommit, int range_chunk = 0) {
  // One route answers both the metadata request and the content ranges, so a plain download counts
  // as two requests to its path. The etag is sent in quotes, as HTTP has it, and the blob's name
  // is the part inside them.
  travik::Json route = {{"method", "GET"},
                        {"path", path},
                        {"ranges", true},
                        {"body_b64", base64_encode(content)},
                        {"headers", travik::Json::array({travik::Json::array({"x-repo-commit", commit}),
                                                         travik::Json::array({"etag", "\"" + etag + "\""})})}};
  // Left out when 0. A value makes the body arrive in pieces of that size, which fixes the
  // progress reports a test can expect.
  if (range_chunk) route["range_chunk"] = range_chunk;
  return route;
}

// Gives each test its own mock server, cache root and hub home. The last two are subdirectories
// that do not exist at first, so a test can check that nothing was created.
class ModelCacheTest : public ::testing::Test {
 protected:
  // A proxy taken from the environment would draw the loopback requests away from the mock.
  void SetUp() override { env_.clear_proxies(); }

  // The waits between tries for a taken blob lock are recorded instead of slept.
  ModelCache cache() const {
    HubSettings hub;
    hub.endpoint = server_.origin();
    hub.hub_home = home_.path() / "hf";
    // The hook holds its own shared pointer to the record, so it does not depend on the fixture's
    // lifetime. It returns at once, which lets lock retries run without real waiting.
    hub.lock_retry_pause = [pauses = lock_pauses_](std::chrono::milliseconds pause) -> asio::awaitable<void> {
      std::lock_guard lock(pauses->mutex);
      pauses->seen.push_back(pause);
      co_return;
    };
    return ModelCache::with_dir(root_.path() / "models").with_hub(hub);
  }
  std::vector<std::chrono::milliseconds> lock_pauses() const {
    std::lock_guard lock(lock_pauses_->mutex);
    return lock_pauses_->seen;
  }
  fs::path hub_repo(const std::string& folder) const { return home_.path() / "hf" / "hub" / folder; }

  // Runs the download to its end on the calling thread, so tests that need overlap or cancellation
  // spawn the task themselves.
  static ModelCacheResult<fs::path> download(const ModelCache& cache, const std::string& repo, const std::string& file,
                                             std::shared_ptr<ProgressCallback> progress = nullptr) {
    return runtime::block_on(cache.download(repo, file, std::move(progress)));
  }

  struct Pauses {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> seen;
  };
  // Held by pointer so that the const cache() can hand out a hook that writes to it.
  std::shared_ptr<Pauses> lock_pauses_ = std::make_shared<Pauses>();
  ScopedEnv env_;
  MockHttp server_;
  TempDir root_;
  TempDir home_;
};

TEST_F(ModelCacheTest, DownloadsIntoTheLayoutAndThenHits) {
  // The 5000 bytes and the seven of "weights" make 5007, so pieces of 1000 end with a short one.
  const std::string content = std::string(5000, 'w') + "weights";
  server_.add_route(hub_route("/owner/name/resolve/main/config.json", content, sha256(content), kCommit, 1000));
  auto c = cache();
  EXPECT_FALSE(fs::exists(c.cache_dir()));  // nothing made before the first download
  EXPECT_FALSE(c.is_cached("owner/name", "config.json"));

  auto progress = std::make_shared<Recorder>();
  auto path = download(c, "owner/name", "config.json", progress);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, c.cache_dir() / "owner" / "name" / "config.json");
  EXPECT_EQ(read_file(*path), content);
  EXPECT_TRUE(c.is_cached("owner/name", "config.json"));

  const std::uint64_t n = content.size();
  // The expected sequence is two reports at 0, then 1000 to 5000 in five steps, then two at 5007:
  // nine in all.
  Reports expected = {{0, n}, {0, n}};
  for (std::uint64_t k = 1000; k < n; k += 1000) expected.push_back({k, n});
  expected.push_back({n, n});
  expected.push_back({n, n});
  EXPECT_EQ(progress->reports(), expected);

  // The hub's layout, and the cache file as a hard link to the blob.
  const auto repo = hub_repo("models--owner--name");
  const auto blob = repo / "blobs" / sha256(content);
  EXPECT_EQ(read_file(blob), content);
  // The link is relative: two steps up from the commit's directory reach the repository folder, so
  // the links hold if the whole tree is moved.
  EXPECT_EQ(fs::read_symlink(repo / "snapshots" / kCommit / "config.json"), fs::path("../../blobs") / sha256(content));
  EXPECT_EQ(read_file(repo / "refs" / "main"), kCommit);
  // The lock file stays after the lock is released, while the partial file must be gone once the
  // blob is complete.
  EXPECT_TRUE(fs::exists(fs::path(blob.string() + ".lock")));
  EXPECT_FALSE(fs::exists(fs::path(blob.string() + ".sync.part")));
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(path->c_str(), &a), 0);
  ASSERT_EQ(stat(blob.c_str(), &b), 0);
  // One inode under both names shows a hard link, so the content takes disk space once.
  EXPECT_EQ(a.st_ino, b.st_ino);
  std::vector<std::string> in_dir;
  for (const auto& entry : fs::directory_iterator(path->parent_path())) in_dir.push_back(entry.path().filename());
  EXPECT_EQ(in_dir, std::vector<std::string>{"config.json"});  // no temporary left beside it

  auto ranges = server_.requests_to("/owner/name/resolve/main/config.json");
  ASSERT_EQ(ranges.size(), 2u);
  auto range_of = [](const travik::Json& request) {
    for (const auto& h : request["headers"])
      if (h[0] == "range") return h[1].get<std::string>();
    return std::string();
  };
  // The first request asks for a single byte, enough to get the headers and the size; the second
  // fetches the content.
  EXPECT_EQ(range_of(ranges[0]), "bytes=0-0");
  // Range ends are inclusive, so the last byte of 5007 is 5006.
  EXPECT_EQ(range_of(ranges[1]), fmt::format("bytes=0-{}", n - 1));

  // A hit: no request, no report.
  auto again_progress = std::make_shared<Recorder>();
  auto again = download(c, "owner/name", "config.json", again_progress);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_TRUE(again_progress->reports().empty());
  // The total is still the two requests of the first download.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ModelCacheTest, SubdirectoriesEmptyFilesAndConcurrentCalls) {
  const std::string model = "onnx-bytes";
  // Etags that are no SHA-256 name the blob just the same, and the content is accepted without
  // matching them.
  server_.add_route(hub_route("/bert/resolve/main/onnx/model.onnx", model, "plain-etag-1"));
  server_.add_route(hub_route("/bert/resolve/main/empty.txt", "", "plain-etag-2"));
  auto c = cache();

  // Two calls for one destination: one transfer.
  std::promise<ModelCacheResult<fs::path>> first, second;
  // Both calls start before either result is awaited, so they can meet on the destination. The
  // callbacks refer to local promises, which last because the test waits for both.
  runtime::spawn(c.download("bert", "onnx/model.onnx", nullptr), [&](auto outcome) { first.set_value(*outcome); });
  runtime::spawn(c.download("bert", "onnx/model.onnx", nullptr), [&](auto outcome) { second.set_value(*outcome); });
  auto a = first.get_future().get(), b = second.get_future().get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, c.cache_dir() / "bert" / "onnx" / "model.onnx");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(read_file(*a), model);
  // One metadata request and one range serve both callers; two separate transfers would make four.
  EXPECT_EQ(server_.requests_to("/bert/resolve/main/onnx/model.onnx").size(), 2u);
  // The file lies one directory deeper under the commit, so its link needs a third step up.
  EXPECT_EQ(fs::read_symlink(hub_repo("models--bert") / "snapshots" / kCommit / "onnx" / "model.onnx"),
            fs::path("../../../blobs/plain-etag-1"));

  auto progress = std::make_shared<Recorder>();
  auto empty = download(c, "bert", "empty.txt", progress);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(read_file(*empty), "");
  // The closing report for an empty file is 1 against a total of 0, so a callback must not rely on
  // the downloaded count staying within the total.
  EXPECT_EQ(progress->reports(), (Reports{{0, 0}, {0, 0}, {1, 0}}));
}

TEST_F(ModelCacheTest, CopiesAcrossFileSystemsAndReplacesADanglingLink) {
  const std::string content = "copied content";
  server_.add_route(hub_route("/x/resolve/main/f", content, "tag-copy"));
  auto c = cache();
  const auto destination = c.cache_dir() / "x" / "f";
  fs::create_directories(destination.parent_path());
  fs::create_symlink("nowhere", destination);  // dangling: not cached
  EXPECT_FALSE(c.is_cached("x", "f"));

  // A hub home on another file system (tmpfs) cannot be hard-linked from the cache: the file is copied.
  std::string pattern = "/dev/shm/travik-test-XXXXXX";
  // mkdtemp fills in the X characters in place, so afterwards pattern holds the real directory
  // name.
  if (!fs::is_directory("/dev/shm") || mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  HubSettings hub;
  hub.endpoint = server_.origin();
  hub.hub_home = pattern;
  // Only the hub settings change; the cache root stays that of c, which puts the blob and the
  // destination on different file systems.
  auto path = download(c.with_hub(hub), "x", "f");
  std::error_code ignored;
  const auto blob = fs::path(pattern) / "hub" / "models--x" / "blobs" / "tag-copy";
  // The blob is looked up and the directory removed before the assertions, so a failed one leaves
  // nothing in shared memory.
  const bool blob_written = fs::exists(blob);
  fs::remove_all(pattern, ignored);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_TRUE(blob_written);
  EXPECT_EQ(*path, destination);
  // The dangling link has to be replaced by a regular file. The hub home is already gone by now,
  // so reading the content also shows that the copy stands on its own.
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_EQ(read_file(destination), content);
}

// A repository id may itself hold further '/' parts: every part is plain, so the file still lies in the cache.
TEST_F(ModelCacheTest, ARepositoryOfThreePartsDownloadsUnderItsOwnPath) {
  const std::string content = "deep weights";
  server_.add_route(hub_route("/a/b/c/resolve/main/deep.gguf", content, sha256(content), kCommit));
  auto c = cache();
  auto path = download(c, "a/b/c", "deep.gguf");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, c.cache_dir() / "a" / "b" / "c" / "deep.gguf");
  EXPECT_EQ(read_file(*path), content);
  EXPECT_TRUE(c.is_cached("a/b/c", "deep.gguf"));
  // The hub's folder name joins the parts of the id with two dashes, while the cache keeps them as
  // nested directories.
  EXPECT_TRUE(fs::exists(hub_repo("models--a--b--c") / "blobs" / sha256(content)));
}

TEST_F(ModelCacheTest, RefusedNamesTouchNothing) {
  // The first five cases pair a bad repository id with a good file name, the last four the
  // reverse. Parent steps, single dots, absolute paths, empty parts and empty names are all
  // refused.
  struct Case {
    std::string repo, file, error;
  } cases[] = {
      {"../outside", "f", R"(failed to download model: invalid repository id "../outside")"},
      {"/etc", "passwd", R"(failed to download model: invalid repository id "/etc")"},
      {"a/../c", "f", R"(failed to download model: invalid repository id "a/../c")"},
      {"a//b", "f", R"(failed to download model: invalid repository id "a//b")"},
      {"", "f", R"(failed to download model: invalid repository id "")"},
      {"owner/name", "../../../escape", R"(failed to download model: invalid file name "../../../escape")"},
      {"owner/name", "/etc/passwd", R"(failed to download model: invalid file name "/etc/passwd")"},
      {"owner/name", "dir/./f", R"(failed to download model: invalid file name "dir/./f")"},
      {"owner/name", "", R"(failed to download model: invalid file name "")"},
  };
  auto c = cache();
  for (const auto& t : cases) {
    auto refused = download(c, t.repo, t.file);
    ASSERT_FALSE(refused) << t.repo << " " << t.file;
    EXPECT_EQ(refused.error().display(), t.error);
    // The lookup takes the same names without an error and answers false.
    EXPECT_FALSE(c.is_cached(t.repo, t.file));
  }
  // The names are checked before any directory is made or request sent, so a refusal leaves no
  // trace on disk or on the server.
  EXPECT_FALSE(fs::exists(c.cache_dir()));
  EXPECT_FALSE(fs::exists(home_.path() / "hf"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelCacheTest, BadHubAnswersLeaveNoCachedFile) {
  const std::string content = "real content";
  struct Case {
    const char* what;
    travik::Json route;
    std::string error;
  } cases[] = {
      {"commit that is not 40 hex digits", hub_route("/r/resolve/main/f", content, "e1", "../../escape"),
       "failed to download model: Header x-repo-commit is invalid"},
      {"etag that is a path", hub_route("/r/resolve/main/f", content, "../../../../evil"),
       "failed to download model: Header etag is invalid"},
      {"content that does not match its SHA-256", hub_route("/r/resolve/main/f", content, sha256("other")),
       "failed to download model: I/O error content of f does not match its SHA-256 " + sha256("other")},
      {"missing file",
       {{"path", "/r/resolve/main/f"}, {"status", 404}, {"body", "no"}},
       "failed to download model: request error: HTTP status 404 for "},
  };
  for (const auto& t : cases) {
    // Clears the previous case's route, which has the same path and could otherwise answer for
    // this one.
    server_.reset();
    server_.add_route(t.route);
    auto c = cache();
    auto failed = download(c, "r", "f");
    ASSERT_FALSE(failed) << t.what;
    // Compared as a prefix, because the HTTP error goes on with text that is not fixed here.
    EXPECT_TRUE(failed.error().display().starts_with(t.error)) << t.what << ": " << failed.error().display();
    EXPECT_FALSE(c.is_cached("r", "f")) << t.what;
    EXPECT_FALSE(fs::exists(home_.path() / "hf" / "evil")) << t.what;
  }
  auto blobs = hub_repo("models--r") / "blobs";
  // Content that failed its checksum must not be stored under that hash, or a later download could
  // take the blob as complete.
  EXPECT_FALSE(fs::exists(blobs / sha256("other")));
}

TEST_F(ModelCacheTest, AFailedRangeResumesWhereItStopped) {
  // A little more than one range, so the transfer needs exactly two.
  std::string content(HubClient::kRangeBytes + 12345, '\0');
  // The bytes change with their position, repeating every 256, so a range written at a wrong
  // offset would normally show in the comparison.
  for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>(k * 7);
  const std::string path = "/big/resolve/main/model.bin";
  auto good = hub_route(path, content, sha256(content));
  auto first_two = good;
  // Routes are used in the order they were added, each for its number of times: requests 1 and 2
  // succeed, request 3 gets the 500, and the later ones go to the last route.
  first_two["times"] = 2;  // metadata and the first range
  server_.add_route(first_two);
  server_.add_route({{"path", path}, {"status", 500}, {"body", "boom"}, {"times", 1}});
  server_.add_route(good);
  auto c = cache();

  // The server error ends this call without another try; the first range stays on disk for the
  // next call.
  auto failed = download(c, "big", "model.bin");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(c.is_cached("big", "model.bin"));

  auto progress = std::make_shared<Recorder>();
  auto resumed = download(c, "big", "model.bin", progress);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(read_file(*resumed), content);
  auto reports = progress->reports();
  // A lower bound, because the number of pieces in which the second range arrives is not fixed.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports[0], std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(content.size())));
  // The bytes kept from the failed call are reported at once as progress, before new ones arrive.
  EXPECT_EQ(reports[1], std::make_pair(HubClient::kRangeBytes, std::optional<std::uint64_t>(content.size())));
  EXPECT_EQ(reports.back().first, content.size());
  auto requests = server_.requests_to(path);
  ASSERT_EQ(requests.size(), 5u);  // metadata, range 1, failed range 2; metadata, range 2
  bool saw = false;
  // The last request must begin right after the kept range and end at the last byte, size - 1.
  for (const auto& h : requests[4]["headers"])
    if (h[0] == "range") saw = h[1] == fmt::format("bytes={}-{}", HubClient::kRangeBytes, content.size() - 1);
  EXPECT_TRUE(saw);
}

TEST_F(ModelCacheTest, ACancelledDownloadReleasesItsLocks) {
  const std::string content = "slow content";
  const std::string path = "/slow/resolve/main/f";
  auto metadata = hub_route(path, content, "tag-slow");
  // The first download uses up this route and the stalled one, with one request each; the
  // unlimited route below is left for the second download.
  metadata["times"] = 1;
  auto stalled = hub_route(path, content, "tag-slow");
  stalled["times"] = 1;
  stalled["delay"] = 5;
  server_.add_route(metadata);
  server_.add_route(stalled);
  server_.add_route(hub_route(path, content, "tag-slow"));
  auto c = cache();

  std::promise<bool> ended;
  auto task =
      runtime::spawn(c.download("slow", "f", nullptr), [&](auto outcome) { ended.set_value(!outcome || !*outcome); });
  // Cancel once the stalled range request has reached the server.
  for (int k = 0; k < 500 && server_.requests_to(path).size() < 2; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 500 waits of 10 ms, so this tells a request that never came from
  // a cancellation that did not work.
  ASSERT_EQ(server_.requests_to(path).size(), 2u);
  task.cancel();
  auto done = ended.get_future();
  // The time limit turns a cancellation that is ignored into a failure here instead of an endless
  // wait.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  EXPECT_TRUE(done.get());  // ended by cancellation, thrown or as an error value
  EXPECT_FALSE(c.is_cached("slow", "f"));

  const auto started = std::chrono::steady_clock::now();
  // This call needs the same blob lock. Were it still held, the fixture's instant pauses would use
  // up the tries and the download would fail.
  auto again = download(c, "slow", "f");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read_file(*again), content);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));  // no lock left to wait for
}

TEST_F(ModelCacheTest, ABlobLockedElsewhereFailsTheDownload) {
  server_.add_route(hub_route("/locked/resolve/main/f", "x", "tag-locked"));
  const auto blobs = hub_repo("models--locked") / "blobs";
  // The lock is taken before any download has run, so the directory for it has to be made here.
  fs::create_directories(blobs);
  const auto lock_path = blobs / "tag-locked.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this lock also blocks the cache's own
  // descriptor within the same process.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto failed = download(cache(), "locked", "f");
  ::close(fd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "failed to download model: Lock acquisition failed: " + lock_path.string());
  // Six tries, a second apart.
  EXPECT_EQ(lock_pauses(), std::vector<std::chrono::milliseconds>(5, std::chrono::seconds(1)));
}

TEST_F(ModelCacheTest, ABlobLockReleasedBetweenTriesLetsTheDownloadThrough) {
  server_.add_route(hub_route("/freed/resolve/main/f", "freed bytes", "tag-freed"));
  const auto blobs = hub_repo("models--freed") / "blobs";
  fs::create_directories(blobs);
  const auto lock_path = blobs / "tag-freed.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // The other holder lets go during the second wait.
  HubSettings hub;
  // The settings are built by hand because the fixture's hook records pauses and cannot release
  // the lock.
  hub.endpoint = server_.origin();
  hub.hub_home = home_.path() / "hf";
  int waits = 0;
  // Capturing locals by reference works because download() blocks until the coroutine has ended.
  hub.lock_retry_pause = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
    // Closing the descriptor drops the lock, so tries 1 and 2 fail and try 3, after this pause,
    // gets it.
    if (++waits == 2) ::close(fd);
    co_return;
  };
  auto path = download(ModelCache::with_dir(root_.path() / "models").with_hub(hub), "freed", "f");
  // Closes the descriptor when the hook did not get that far, so it is closed exactly once either
  // way.
  if (waits < 2) ::close(fd);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(read_file(*path), "freed bytes");
  EXPECT_EQ(waits, 2);
}

TEST_F(ModelCacheTest, TheTokenGoesOnlyToTheHub) {
  fs::create_directories(home_.path() / "hf");
  // The spaces and the newline around the token must be trimmed: the header expected below has
  // none.
  std::ofstream(home_.path() / "hf" / "token") << "  secret-token\n";
  const std::string content = "cdn bytes";
  // The hub answers with a redirect to another origin (same server, other host name).
  const std::string cdn = fmt::format("http://localhost:{}/cdn/blob", server_.port());
  // Commit and etag come with the redirect itself. The route it leads to sends neither, so the
  // client has to read them before following it.
  server_.add_route({{"path", "/o/m/resolve/main/f"},
                     {"status", 302},
                     {"headers", travik::Json::array({travik::Json::array({"Location", cdn}),
                                                      travik::Json::array({"x-repo-commit", kCommit}),
                                                      travik::Json::array({"x-linked-etag", "\"tag-1\""})})}});
  server_.add_route({{"path", "/cdn/blob"}, {"ranges", true}, {"body", content}});
  auto c = cache();
  auto path = download(c, "o/m", "f");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(read_file(*path), content);
  auto authorization = [](const travik::Json& request) {
    for (const auto& h : request["headers"])
      if (h[0] == "authorization") return h[1].get<std::string>();
    return std::string();
  };
  auto hub = server_.requests_to("/o/m/resolve/main/f");
  ASSERT_FALSE(hub.empty());
  for (const auto& r : hub) EXPECT_EQ(authorization(r), "Bearer secret-token");
  auto cdn_requests = server_.requests_to("/cdn/blob");
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(cdn_requests.empty());
  for (const auto& r : cdn_requests) EXPECT_EQ(authorization(r), "");
}

TEST_F(ModelCacheTest, HubEndpointAndHomeFromTheEnvironment) {
  {
    ScopedEnv env;
    // A null value unsets the variable, which brings in the default endpoint; the hub home then
    // follows from HOME.
    env.set("HF_ENDPOINT", nullptr).set("HOME", "/home/someone");
    auto settings = HubSettings::from_environment();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->endpoint, "https://huggingface.co");
    EXPECT_EQ(settings->hub_home, fs::path("/home/someone/.cache/huggingface"));
  }
  ScopedEnv env;
  // The trailing slash must not double the one that starts the path, or the route below would not
  // match.
  const std::string endpoint = server_.origin() + "/";
  env.set("HF_ENDPOINT", endpoint.c_str()).set("HOME", home_.path().c_str());
  server_.add_route(hub_route("/e/resolve/main/f", "via env", "tag-env"));
  // No hub settings are given here, so the download reads them from the environment.
  auto path = download(ModelCache::with_dir(root_.path() / "models"), "e", "f");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(read_file(*path), "via env");
  EXPECT_TRUE(fs::exists(home_.path() / ".cache" / "huggingface" / "hub" / "models--e" / "blobs" / "tag-env"));

  env.set("HF_ENDPOINT", "ftp://elsewhere");
  // A different root, since the file is already cached under the first one and a hit would return
  // before the endpoint matters.
  auto refused = download(ModelCache::with_dir(root_.path() / "other"), "e", "f");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), R"(failed to download model: invalid hub endpoint "ftp://elsewhere")");
}

TEST(ModelCacheRoot, DefaultRootFromTheEnvironment) {
  // Null stands for an unset variable. TRAVIK_CACHE_DIR comes first and wins even when empty,
  // which gives the relative root "models". XDG_CACHE_HOME is next but counts only as an absolute
  // path: "relative" is passed over for /h/.cache.
  struct Case {
    const char* travik;
    const char* xdg;
    const char* home;
    std::string root;
  } cases[] = {
      {"/data/c", "/x", "/h", "/data/c/models"},           {"", "/x", "/h", "models"},
      {nullptr, "/x", "/h", "/x/travik/models"},           {nullptr, "relative", "/h", "/h/.cache/travik/models"},
      {nullptr, nullptr, "/h", "/h/.cache/travik/models"},
  };
  for (const auto& t : cases) {
    ScopedEnv env;
    // All three are set or unset for each case, so the machine's own environment cannot change the
    // result.
    env.set("TRAVIK_CACHE_DIR", t.travik).set("XDG_CACHE_HOME", t.xdg).set("HOME", t.home);
    auto cache = ModelCache::create();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->cache_dir(), fs::path(t.root));
  }
  // These errors are built directly, so the check covers their wording and not the conditions that
  // raise them.
  EXPECT_EQ(ModelCacheError::cache_dir("could not determine home cache directory; set TRAVIK_CACHE_DIR to override")
                .display(),
            "cache directory error: could not determine home cache directory; set TRAVIK_CACHE_DIR to override");
  EXPECT_EQ(ModelCacheError::unsupported("x").display(), "model cache operation not supported on this target: x");
}

}  // namespace
}  // namespace travik::models
