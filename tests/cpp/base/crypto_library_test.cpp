// Loading libcrypto's support library (bad paths are in support_library_test.cpp): the test binary links the library,
// so the table is in reach without a path and its digests are libcrypto's.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto_library.h"

namespace travik {
namespace {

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
