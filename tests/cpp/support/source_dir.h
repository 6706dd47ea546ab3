#pragma once
// The checkout the tests read their scripts and data from, found at run time: an absolute path compiled into the
// test objects would make every clone miss the shared compiler cache for all of them.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace travik::testing {

// TRAVIK_SOURCE_DIR when set (scripts/run-gtest sets it), else the nearest folder above the test binary that holds
// tests/support/mock_http.py (build trees live inside the checkout).
inline const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = [] {
    namespace fs = std::filesystem;
    if (const char* set = std::getenv("TRAVIK_SOURCE_DIR"); set != nullptr && *set != '\0') return fs::path(set);
    std::error_code error;
    fs::path at = fs::read_symlink("/proc/self/exe", error);
    while (!error && at.has_relative_path()) {
      at = at.parent_path();
      if (fs::exists(at / "tests" / "support" / "mock_http.py", error)) return at;
    }
    throw std::runtime_error("the source checkout was not found above the test binary: set TRAVIK_SOURCE_DIR");
  }();
  return dir;
}

}  // namespace travik::testing
