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
const std::filesystem::path& source_dir();

}  // namespace travik::testing
