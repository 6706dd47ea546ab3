// Loading libcurl's support library: a path that holds no such library is a clear error, never a crash; the test
// binary links the library, so the table is in reach without a path and libcurl is set up once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/http/curl_library.h"

namespace travik::net::http {
namespace {

namespace fs = std::filesystem;

// A library that is loadable but is not ours: the C++ runtime every test binary is linked with.
std::string runtime_library() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&std::abort), &info), 0);
  return info.dli_fname;
}

TEST(CurlLibrary, PathsWithoutTheLibraryAreClearErrors) {
  std::string dir_pattern = (fs::temp_directory_path() / "travik-curl-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_pattern.data()), nullptr);
  const fs::path dir = dir_pattern;
  const std::string not_elf = (dir / CURL_LIBRARY_NAME).string();
  std::ofstream(not_elf) << "not a shared library";
  const std::string missing = (dir / "missing" / CURL_LIBRARY_NAME).string();
  const std::string other = runtime_library();

  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {missing, "libcurl support library could not be loaded (" + missing + ": "},
      {not_elf, "libcurl support library could not be loaded (" + not_elf + ": "},
      {other, other + " is not the travik libcurl support library (no travik_curl_api)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = load_curl_library(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().substr(0, c.prefix.size()), c.prefix);
  }
  fs::remove_all(dir);
}

TEST(CurlLibrary, LinkedTableIsFoundOnceAndWorks) {
  auto first = load_curl();
  ASSERT_TRUE(first) << first.error();
  auto second = load_curl();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(&curl(), *first);
  const curl_version_info_data* info = curl().version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->version, nullptr);
}

}  // namespace
}  // namespace travik::net::http
