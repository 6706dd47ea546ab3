// Loading libcrypto's support library: a path that holds no such library is a clear error, never a crash; the test
// binary links the library, so the table is in reach without a path and its digests are libcrypto's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto_library.h"

namespace travik {
namespace {

namespace fs = std::filesystem;

// A library that is loadable but is not ours: the C++ runtime every test binary is linked with.
std::string runtime_library() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&std::abort), &info), 0);
  return info.dli_fname;
}

TEST(CryptoLibrary, PathsWithoutTheLibraryAreClearErrors) {
  std::string dir_pattern = (fs::temp_directory_path() / "travik-crypto-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_pattern.data()), nullptr);
  const fs::path dir = dir_pattern;
  const std::string not_elf = (dir / CRYPTO_LIBRARY_NAME).string();
  std::ofstream(not_elf) << "not a shared library";
  const std::string missing = (dir / "missing" / CRYPTO_LIBRARY_NAME).string();
  const std::string other = runtime_library();

  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {missing, "libcrypto support library could not be loaded (" + missing + ": "},
      {not_elf, "libcrypto support library could not be loaded (" + not_elf + ": "},
      {other, other + " is not the travik libcrypto support library (no travik_crypto_api)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = load_crypto_library(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().substr(0, c.prefix.size()), c.prefix);
  }
  fs::remove_all(dir);
}

TEST(CryptoLibrary, LinkedTableIsFoundOnceAndDigests) {
  auto first = load_crypto();
  ASSERT_TRUE(first) << first.error();
  auto second = load_crypto();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(&crypto(), *first);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  crypto().sha256_of(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  std::string hex;
  for (unsigned char byte : digest) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace travik
