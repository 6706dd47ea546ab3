// Loading the support libraries (libcurl's, libcrypto's, gRPC's): a path that holds no such library, or holds a
// library that is not ours, is a clear error naming the path, never a crash.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/crypto_library.h"
#include "net/grpc/grpc_library.h"
#include "net/http/curl_library.h"

namespace travik {
namespace {

namespace fs = std::filesystem;

// A library that is loadable but is not ours: the C++ runtime every test binary is linked with.
std::string runtime_library() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&std::abort), &info), 0);
  return info.dli_fname;
}

// The error of a load, or "" when it succeeded.
template <typename Loaded>
std::string error_of(Loaded loaded) {
  return loaded ? std::string() : loaded.error();
}

TEST(SupportLibrary, PathsWithoutTheLibraryAreClearErrors) {
  struct Library {
    const char* file;
    std::string label;
    std::string entry_point;
    std::function<std::string(const std::string&)> load;
  };
  const Library libraries[] = {
      {net::http::CURL_LIBRARY_NAME, "libcurl", "travik_curl_api",
       [](const std::string& path) { return error_of(net::http::load_curl_library(path)); }},
      {CRYPTO_LIBRARY_NAME, "libcrypto", "travik_crypto_api",
       [](const std::string& path) { return error_of(load_crypto_library(path)); }},
      {net::grpc::GRPC_LIBRARY_NAME, "gRPC", "travik_grpc_transport",
       [](const std::string& path) { return error_of(net::grpc::load_grpc_transport(path)); }},
  };
  std::string dir_pattern = (fs::temp_directory_path() / "travik-support-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_pattern.data()), nullptr);
  const fs::path dir = dir_pattern;
  const std::string other = runtime_library();
  for (const auto& library : libraries) {
    const std::string not_elf = (dir / library.file).string();
    std::ofstream(not_elf) << "not a shared library";
    const std::string missing = (dir / "missing" / library.file).string();
    const std::string cannot_load = library.label + " support library could not be loaded (";
    const std::pair<std::string, std::string> cases[] = {
        {missing, cannot_load + missing + ": "},
        {not_elf, cannot_load + not_elf + ": "},
        {other, other + " is not the travik " + library.label + " support library (no " + library.entry_point + ")"},
    };
    for (const auto& [path, prefix] : cases) {
      SCOPED_TRACE(library.label + ": " + path);
      const std::string error = library.load(path);
      EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace travik
