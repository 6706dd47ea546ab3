#pragma once
// The MessagePack markers (the whole format; the checkpoint and snapshot codecs use a subset). Multi-byte
// lengths and numbers are big-endian.

#include <cstdint>

namespace travik::msgpack {

inline constexpr std::uint8_t kFixMap = 0x80;    // + n, n <= 15
inline constexpr std::uint8_t kFixArray = 0x90;  // + n, n <= 15
inline constexpr std::uint8_t kFixStr = 0xA0;    // + n, n <= 31
inline constexpr std::uint8_t kNil = 0xC0;
inline constexpr std::uint8_t kReserved = 0xC1;  // never used
inline constexpr std::uint8_t kFalse = 0xC2;
inline constexpr std::uint8_t kTrue = 0xC3;
inline constexpr std::uint8_t kBin8 = 0xC4;
inline constexpr std::uint8_t kBin16 = 0xC5;
inline constexpr std::uint8_t kBin32 = 0xC6;
inline constexpr std::uint8_t kExt8 = 0xC7;
inline constexpr std::uint8_t kExt16 = 0xC8;
inline constexpr std::uint8_t kExt32 = 0xC9;
inline constexpr std::uint8_t kFloat32 = 0xCA;
inline constexpr std::uint8_t kFloat64 = 0xCB;
inline constexpr std::uint8_t kUint8 = 0xCC;
inline constexpr std::uint8_t kUint16 = 0xCD;
inline constexpr std::uint8_t kUint32 = 0xCE;
inline constexpr std::uint8_t kUint64 = 0xCF;
inline constexpr std::uint8_t kInt8 = 0xD0;
inline constexpr std::uint8_t kInt16 = 0xD1;
inline constexpr std::uint8_t kInt32 = 0xD2;
inline constexpr std::uint8_t kInt64 = 0xD3;
inline constexpr std::uint8_t kFixExt1 = 0xD4;  // through 0xD8 (fixext 16)
inline constexpr std::uint8_t kFixExt16 = 0xD8;
inline constexpr std::uint8_t kStr8 = 0xD9;
inline constexpr std::uint8_t kStr16 = 0xDA;
inline constexpr std::uint8_t kStr32 = 0xDB;
inline constexpr std::uint8_t kArray16 = 0xDC;
inline constexpr std::uint8_t kArray32 = 0xDD;
inline constexpr std::uint8_t kMap16 = 0xDE;
inline constexpr std::uint8_t kMap32 = 0xDF;
inline constexpr std::uint8_t kNegFixIntMin = 0xE0;

}  // namespace travik::msgpack
