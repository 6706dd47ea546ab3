// Loading the gRPC support library (bad paths are in support_library_test.cpp): the test binary links the library, so
// the transport is in reach without a path.
#include <gtest/gtest.h>

#include <string>

#include "net/grpc/grpc_library.h"

namespace travik::net::grpc {
namespace {

TEST(GrpcLibrary, LinkedTransportIsFoundOnce) {
  auto first = grpc_transport();
  ASSERT_TRUE(first) << first.error();
  auto second = grpc_transport();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace travik::net::grpc
