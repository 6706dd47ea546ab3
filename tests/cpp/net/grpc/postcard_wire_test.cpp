// The peer message's own wire codec against the bytes protobuf writes and reads for
// `message { bytes postcard_payload = 1; }` (the Python interop tests check it against grpcio's protobuf too).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "net/grpc/library/postcard_wire.h"

namespace travik::net::grpc {
namespace {

using namespace std::string_literals;

std::string encoded(std::string_view payload) {
  std::string out(wire::encoded_size(payload), '\0');
  wire::encode_to(payload, out.data());
  return out;
}

TEST(PostcardWire, EncodesAsProtobufDoes) {
  EXPECT_EQ(encoded(""), "");  // proto3 leaves an empty field out
  EXPECT_EQ(encoded("ab"),
            "\x0a\x02"
            "ab"s);
  const std::string long_payload(300, 'x');  // a two-byte length
  EXPECT_EQ(encoded(long_payload), "\x0a\xac\x02"s + long_payload);
  EXPECT_EQ(encoded("\0\x01"s), "\x0a\x02\0\x01"s);
}

TEST(PostcardWire, ReadsWhatProtobufReads) {
  struct Case {
    std::string bytes;
    std::string payload;
  };
  const Case cases[] = {
      {"", ""},
      {"\x0a\x00"s, ""},
      {"\x0a\x03"
       "abc"s,
       "abc"},
      {"\x0a\xac\x02"s + std::string(300, 'y'), std::string(300, 'y')},
      // The last field 1 wins.
      {"\x0a\x01"
       "a\x0a\x01"
       "b"s,
       "b"},
      // Other fields of every wire type are skipped, before and after.
      {"\x10\x96\x01\x19"
       "12345678\x25"
       "1234\x12\x02zz\x0a\x02ok\x32\x00"s,
       "ok"},
      // Field 1 of another wire type is an unknown field, not the payload.
      {"\x08\x05\x0a\x01p"s, "p"},
      // A group, with a nested one, up to its end tag.
      {"\x1b\x08\x01\x23\x24\x1c\x0a\x01g"s, "g"},
      // A tag written with more bytes than it needs.
      {"\x8a\x00\x01q"s, "q"},
  };
  for (const auto& [bytes, payload] : cases) {
    std::string read = "stale";
    EXPECT_TRUE(wire::decode(bytes, read)) << ::testing::PrintToString(bytes);
    EXPECT_EQ(read, payload) << ::testing::PrintToString(bytes);
  }
  std::string round;
  ASSERT_TRUE(wire::decode(encoded("round trip"), round));
  EXPECT_EQ(round, "round trip");
}

TEST(PostcardWire, RefusesMalformedMessages) {
  const std::string malformed[] = {
      "\x0a"s,  // no length
      "\x0a\x05"
      "abc"s,                                               // shorter than its length
      "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,      // a length past the message
      "\x80"s,                                              // a tag cut short
      "\x00\x00"s,                                          // field number 0
      "\x0c"s,                                              // an end of group outside one
      "\x0b\x0a\x01x"s,                                     // a group without its end
      "\x0b\x14"s,                                          // a group ended by another field's end tag
      "\x0e\x00"s,                                          // wire type 6
      "\x0f\x00"s,                                          // wire type 7
      "\x11\x01\x02"s,                                      // a fixed64 cut short
      "\x15\x01"s,                                          // a fixed32 cut short
      "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,  // a varint of eleven bytes
      "\xff\xff\xff\xff\x7f"s,                              // a tag past 32 bits
  };
  for (const auto& bytes : malformed) {
    std::string read;
    EXPECT_FALSE(wire::decode(bytes, read)) << ::testing::PrintToString(bytes);
  }
  std::string deep;
  for (int i = 0; i < wire::MAX_GROUP_DEPTH + 1; ++i) deep += "\x0b";
  for (int i = 0; i < wire::MAX_GROUP_DEPTH + 1; ++i) deep += "\x0c";
  std::string read;
  EXPECT_FALSE(wire::decode(deep, read));  // nested past protobuf's recursion limit
  EXPECT_TRUE(wire::decode(deep.substr(1, deep.size() - 2), read));
}

}  // namespace
}  // namespace travik::net::grpc
