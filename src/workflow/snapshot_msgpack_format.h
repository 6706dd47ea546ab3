#pragma once
// MessagePack markers used by the snapshot's binary form (the subset of the format it writes and reads).
//
// Layout of a snapshot: a map of 8 entries keyed by field name in declaration order; run_id as bin 8 of 16
// bytes; the timestamp as the JSON form's text; state values as one-entry maps {"Json"|"Bytes"|"Native":
// payload} with byte payloads as bin; events as maps of 3 entries. JSON values: nil, bool, the shortest
// integer form, float 64 always, str, array, and map with keys in name order. Every header is the shortest
// the format allows.

#include <cstdint>

namespace travik::workflow::msgpack {

inline constexpr std::uint8_t kNil = 0xc0;
inline constexpr std::uint8_t kReserved = 0xc1;
inline constexpr std::uint8_t kFalse = 0xc2;
inline constexpr std::uint8_t kTrue = 0xc3;
inline constexpr std::uint8_t kBin8 = 0xc4, kBin16 = 0xc5, kBin32 = 0xc6;
inline constexpr std::uint8_t kExt8 = 0xc7, kExt16 = 0xc8, kExt32 = 0xc9;
inline constexpr std::uint8_t kFloat32 = 0xca, kFloat64 = 0xcb;
inline constexpr std::uint8_t kUint8 = 0xcc, kUint16 = 0xcd, kUint32 = 0xce, kUint64 = 0xcf;
inline constexpr std::uint8_t kInt8 = 0xd0, kInt16 = 0xd1, kInt32 = 0xd2, kInt64 = 0xd3;
inline constexpr std::uint8_t kFixExt1 = 0xd4, kFixExt16 = 0xd8;
inline constexpr std::uint8_t kStr8 = 0xd9, kStr16 = 0xda, kStr32 = 0xdb;
inline constexpr std::uint8_t kArray16 = 0xdc, kArray32 = 0xdd;
inline constexpr std::uint8_t kMap16 = 0xde, kMap32 = 0xdf;
inline constexpr std::uint8_t kFixMap = 0x80, kFixArray = 0x90, kFixStr = 0xa0;

}  // namespace travik::workflow::msgpack
