// Local-file content store with large files: a streamed put and a streamed fetch in 4 KB chunks, next to
// the floor of a plain 4 KB read/write loop over the same file (what shutil.copyfileobj does), and the
// peak memory a streamed fetch adds (it must stay flat whatever the file's size).
//
// The file is 256 MB; TRAVIK_CONTENT_BENCH_MB sets another size (1024 for 1 GB). It lives under
// TMPDIR (or /tmp) and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/runtime/runtime.h"
#include "content/stores/local_file_store.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace {

namespace fs = std::filesystem;
using namespace travik;
using namespace travik::content;

constexpr std::size_t kChunk = 4096;

std::uint64_t bench_bytes() {
  const char* mb = std::getenv("TRAVIK_CONTENT_BENCH_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 256) << 20;
}

struct Fixture {
  fs::path dir;
  fs::path source;
  std::shared_ptr<stores::LocalFileContentStore> store;
  std::uint64_t size = 0;

  Fixture() {
    dir = fs::temp_directory_path() / ("travik-content-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    source = dir / "source.bin";
    size = bench_bytes();
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size()) out.write(block.data(), block.size());
    store = *stores::LocalFileContentStore::create(dir / "store");
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// A stream over a file read in 4 KB chunks, as a caller would feed a put.
class FileReader final : public ByteStream::Source {
 public:
  explicit FileReader(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override { ::close(fd_); }
  asio::awaitable<std::optional<llm::LlmResult<ContentChunk>>> next() override {
    ContentChunk chunk(kChunk, '\0');
    ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got <= 0) co_return std::nullopt;
    chunk.resize(static_cast<std::size_t>(got));
    co_return llm::LlmResult<ContentChunk>(std::move(chunk));
  }

 private:
  int fd_;
};

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

void BM_LocalFilePutStream(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto handle = runtime::block_on(
        f.store->put(ContentBody::stream(ByteStream(std::make_unique<FileReader>(f.source))), ContentHint{}));
    if (!handle || handle->byte_size != f.size) state.SkipWithError("put failed");
    state.PauseTiming();
    (void)runtime::block_on(f.store->remove(*handle));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

asio::awaitable<std::uint64_t> drain(ByteStream stream) {
  std::uint64_t total = 0;
  while (auto item = co_await stream.next()) {
    if (!*item || (*item)->size() > kChunk) co_return 0;
    total += (*item)->size();
  }
  co_return total;
}

void BM_LocalFileFetchStream(benchmark::State& state) {
  auto& f = fixture();
  auto handle = *runtime::block_on(f.store->put(ContentBody::local_path(f.source), ContentHint{}));
  long before = status_kb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak-RSS mark
  for (auto _ : state) {
    auto stream = runtime::block_on(f.store->fetch_stream(handle));
    if (!stream || runtime::block_on(drain(std::move(*stream))) != f.size) state.SkipWithError("fetch failed");
  }
  long peak = status_kb("VmHWM:");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["rss_before_MB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_growth_MB"] = static_cast<double>(peak - before) / 1024.0;
  state.counters["file_MB"] = static_cast<double>(f.size >> 20);
}

// The floor: a plain 4 KB read/write copy of the file, and a plain 4 KB read of it.
void BM_PlainCopy4K(benchmark::State& state) {
  auto& f = fixture();
  auto target = f.dir / "copy.bin";
  for (auto _ : state) {
    int in = ::open(f.source.c_str(), O_RDONLY);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buffer[kChunk];
    for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;)
      if (::write(out, buffer, static_cast<std::size_t>(got)) != got) state.SkipWithError("write failed");
    ::close(in);
    ::close(out);
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_PlainRead4K(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    int in = ::open(f.source.c_str(), O_RDONLY);
    char buffer[kChunk];
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) total += static_cast<std::uint64_t>(got);
    ::close(in);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

BENCHMARK(BM_PlainCopy4K)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalFilePutStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead4K)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalFileFetchStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
