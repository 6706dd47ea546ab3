// Loading the gRPC support library: a path that holds no such library is a clear error, never a crash; the
// test binary links the library, so the transport is in reach without a path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/grpc/grpc_library.h"

namespace travik::net::grpc {
namespace {

namespace fs = std::filesystem;

// A library that is loadable but is not ours: the C++ runtime every test binary is linked with.
std::string runtime_library() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&std::abort), &info), 0);
  return info.dli_fname;
}

TEST(GrpcLibrary, PathsWithoutTheLibraryAreClearErrors) {
  std::string dir_pattern = (fs::temp_directory_path() / "travik-grpc-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_pattern.data()), nullptr);
  const fs::path dir = dir_pattern;
  const std::string not_elf = (dir / "libtravik_grpc.so").string();
  std::ofstream(not_elf) << "not a shared library";
  const std::string missing = (dir / "missing" / "libtravik_grpc.so").string();
  const std::string other = runtime_library();

  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {missing, "gRPC support library could not be loaded (" + missing + ": "},
      {not_elf, "gRPC support library could not be loaded (" + not_elf + ": "},
      {other, other + " is not the travik gRPC support library (no travik_grpc_transport)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = load_grpc_transport(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().substr(0, c.prefix.size()), c.prefix);
  }
  fs::remove_all(dir);
}

TEST(GrpcLibrary, LinkedTransportIsFoundOnce) {
  auto first = grpc_transport();
  ASSERT_TRUE(first) << first.error();
  auto second = grpc_transport();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace travik::net::grpc
