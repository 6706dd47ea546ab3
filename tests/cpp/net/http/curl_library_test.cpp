// Loading libcurl's support library (bad paths are in support_library_test.cpp): the test binary links the library, so
// the table is in reach without a path and libcurl is set up once.
#include <gtest/gtest.h>

#include <string>

#include "net/http/curl_library.h"

namespace travik::net::http {
namespace {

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
