// A small mutation driver for the fuzz targets, for machines without libFuzzer (g++ builds): it runs the
// seed inputs, then random mutations of them (bit flips, byte changes, cuts, splices, repeats) for a time
// budget, under the sanitizers the build enables. A crash stops the run with the input written to
// fuzz-crash-<target>.bin. The targets keep libFuzzer's entry point, so clang's -fsanitize=fuzzer can build
// them unchanged.
//
// Usage: <target> [seconds] [seed files...]
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern const char* const kFuzzTargetName;
extern const std::vector<std::string>& fuzz_seeds();

namespace {

std::string current;  // the input being run, written out if it crashes

void on_crash(int signal) {
  std::string name = std::string("fuzz-crash-") + kFuzzTargetName + ".bin";
  if (FILE* out = std::fopen(name.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), out);
    std::fclose(out);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  std::string s = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 2: s.insert(at, 1, "{}[]\",:\\\n\r \x80\xff\xe2"[rng() % 15]); break;
      case 3:
        if (!s.empty()) s.erase(at, 1 + rng() % 8);
        break;
      case 4: s.resize(s.empty() ? 0 : rng() % s.size()); break;
      case 5: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) s.insert(at, other.substr(rng() % other.size(), 1 + rng() % 32));
        break;
      }
      case 6:
        if (!s.empty() && s.size() < 100000) s.insert(at, s.substr(at, 1 + rng() % 16));
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::vector<std::string> corpus = fuzz_seeds();
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (corpus.empty()) corpus.emplace_back();
  for (int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) std::signal(signal, on_crash);

  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  for (const std::string& seed : corpus) {
    current = seed;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
    ++runs;
  }
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 256; ++batch, ++runs) {
      current = mutate(corpus, rng);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
      if (runs % 4096 == 0 && corpus.size() < 4096) corpus.push_back(current);  // widen the pool a little
    }
  }
  std::printf("%s: %ld inputs, no failure\n", kFuzzTargetName, runs);
  return 0;
}
