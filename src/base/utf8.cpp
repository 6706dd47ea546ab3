#include "base/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace travik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The end of the run of ASCII bytes that starts at `from`. Bodies are nearly all ASCII, so whole blocks of 32 bytes
// go first, four words under one test; then eight bytes at a time, then one by one.
std::size_t ascii_run_end(std::string_view bytes, std::size_t from) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = bytes.data();
  std::size_t i = from;
  for (; i + 32 <= bytes.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, data + i, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if ((word & kHighBits) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// Decodes `bytes` onto `out` and returns how many bytes it consumed: all of them when `at_end`, otherwise
// all but an incomplete sequence at the end, which may still be completed by later bytes.
std::size_t decode_lossy(std::string_view bytes, std::string& out, bool at_end) {
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      const std::size_t end = ascii_run_end(bytes, i);
      out.append(bytes.data() + i, end - i);
      i = end;
      continue;
    }
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead == 0xE0) need = 2, low = 0xA0;
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) need = 2;
    else if (lead == 0xED) need = 2, high = 0x9F;
    else if (lead == 0xF0) need = 3, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
    else if (lead == 0xF4) need = 3, high = 0x8F;
    else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken <= need && i + taken < bytes.size()) {
      unsigned char c = byte(i + taken);
      bool ok = taken == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++taken;
    }
    if (taken == need + 1) {
      out.append(bytes.substr(i, taken));
    } else if (i + taken == bytes.size() && !at_end) {
      return i;  // a valid prefix cut off by the end of the piece
    } else {
      out += kReplacement;  // the valid prefix of a broken sequence is one replacement
    }
    i += taken;
  }
  return i;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      i = ascii_run_end(bytes, i);
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
      len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_lossy(bytes, out, true);
  return out;
}

void Utf8Decoder::decode(std::string_view piece, std::string& out) {
  if (pending_size_ > 0) {
    // Finish the kept-back sequence from the first bytes of this piece; three more always settle it.
    char joined[6];
    std::size_t from_piece = std::min<std::size_t>(piece.size(), 3);
    std::copy_n(pending_, pending_size_, joined);
    std::copy_n(piece.data(), from_piece, joined + pending_size_);
    std::string_view head(joined, pending_size_ + from_piece);
    std::size_t used = decode_lossy(head, out, false);
    if (used < pending_size_) {  // still incomplete: the piece was too short to settle it
      std::copy_n(head.data(), head.size(), pending_);
      pending_size_ = static_cast<std::uint8_t>(head.size());
      return;
    }
    piece.remove_prefix(used - pending_size_);
    pending_size_ = 0;
  }
  std::size_t used = decode_lossy(piece, out, false);
  std::string_view rest = piece.substr(used);
  std::copy_n(rest.data(), rest.size(), pending_);
  pending_size_ = static_cast<std::uint8_t>(rest.size());
}

void Utf8Decoder::finish(std::string& out) {
  if (pending_size_ > 0) out += kReplacement;
  pending_size_ = 0;
}

}  // namespace travik
