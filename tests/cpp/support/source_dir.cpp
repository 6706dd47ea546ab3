/*
 * Works out the checkout root on the first call and keeps it in a static, so later calls return
 * the same path.
 */
#include "support/source_dir.h"

namespace travik::testing {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = [] {
    namespace fs = std::filesystem;
    if (const char* set = std::getenv("TRAVIK_SOURCE_DIR"); set != nullptr && *set != '\0') return fs::path(set);
    std::error_code error;
    fs::path at = fs::read_symlink("/proc/self/exe", error);
    // At "/" no relative part is left, which ends the climb and leads to the throw.
    while (!error && at.has_relative_path()) {
      at = at.parent_path();
      if (fs::exists(at / "tests" / "support" / "mock_http.py", error)) return at;
    }
    throw std::runtime_error("the source checkout was not found above the test binary: set TRAVIK_SOURCE_DIR");
  }();
  return dir;
}

}  // namespace travik::testing
