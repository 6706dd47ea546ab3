/*
 * A Result built from a plain value dereferences to it; fail supplies the error.
 */
#include "base/result.h"

#include <gtest/gtest.h>
#include <string>

TEST(Result, CarriesValueOrError) {
  travik::Result<int, std::string> ok = 3;
  travik::Result<int, std::string> bad = travik::fail(std::string("no"));
  EXPECT_EQ(*ok, 3);
  EXPECT_EQ(bad.error(), "no");
}
