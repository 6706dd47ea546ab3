/*
 * Turns safetensors bytes, from a mapped file or a buffer in memory, into an index of named
 * tensors, and copies the floating ones out as 32-bit floats. Both ways in fill a Storage and hand
 * it to index(), which checks the header and each tensor entry before a SafetensorsFile exists.
 * read_f32() relies on those checks and goes straight from an entry's offsets to memory. The
 * finished object shares ownership of the Storage, so the bytes outlive the call that opened them.
 */
#include "local/bert/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

static_assert(std::endian::native == std::endian::little, "tensor data is read in place as little-endian");

namespace travik::local::bert {

// Backs the bytes in one of two ways: data points into mapping after open(), or into owned after
// from_bytes(). Copying is deleted because two copies would unmap the same range twice.
struct SafetensorsFile::Storage {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  void* mapping = nullptr;  // munmap'ed on destruction when set
  std::vector<std::byte> owned;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    // The size doubles as the length given to mmap, so it must not change while a mapping is held.
    if (mapping != nullptr) munmap(mapping, size);
  }
};

namespace {

// Bytes per element; 0 marks an unknown dtype, which index() turns into an error.
std::size_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

std::uint64_t read_le64(const std::byte* p) {
  std::uint64_t value = 0;
  // Starts at the most significant byte, p[7], and shifts each lower one in: 2A 01 followed by six
  // zero bytes gives 0x012A, or 298.
  for (int i = 7; i >= 0; --i) value = (value << 8U) | std::to_integer<std::uint64_t>(p[i]);
  return value;
}

std::uint16_t read_le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8U));
}

// A JSON number that is a non-negative integer fitting size_t.
bool as_size(const nlohmann::json& value, std::size_t& out) {
  // The second test accepts a signed value that is not negative. A number written as 1.0 or 1e3
  // parses as floating point and is refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) return false;
  const std::uint64_t number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::size_t>::max()) return false;
  out = static_cast<std::size_t>(number);
  return true;
}

}  // namespace

// Splits the half into sign, 5-bit exponent and 10-bit mantissa and rebuilds them in float's
// layout. The exponent bias goes from 15 to 127 and the mantissa moves up 13 bits, so each finite
// half converts exactly, without rounding.
float f16_to_f32(std::uint16_t half) {
  const std::uint32_t sign = (static_cast<std::uint32_t>(half) & 0x8000U) << 16U;
  const std::uint32_t exponent = (half >> 10U) & 0x1FU;
  std::uint32_t mantissa = half & 0x3FFU;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      int shift = 0;
      // Ends because the mantissa is not zero here. For 0x0001 it shifts 10 times, the exponent
      // field becomes 127 - 15 - 10 + 1 = 103, and the result is 2^-24.
      while ((mantissa & 0x400U) == 0) {
        mantissa <<= 1U;
        ++shift;
      }
      // Drops the leading one, which a normal float implies and does not store.
      mantissa &= 0x3FFU;
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - shift + 1) << 23U) | (mantissa << 13U);
    }
  } else if (exponent == 0x1F) {
    // A zero mantissa stays an infinity, and a nonzero one stays a NaN.
    bits = sign | 0x7F800000U | (mantissa << 13U);
  } else {
    // For 0x3C00 the exponent 15 becomes 127, which gives 1.0.
    bits = sign | ((exponent + 127 - 15) << 23U) | (mantissa << 13U);
  }
  return std::bit_cast<float>(bits);
}

// A bfloat16 is the upper half of a float, so a shift is enough: 0x3F80 becomes 0x3F800000, or
// 1.0.
float bf16_to_f32(std::uint16_t value) { return std::bit_cast<float>(static_cast<std::uint32_t>(value) << 16U); }

Result<SafetensorsFile, std::string> SafetensorsFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is not a regular file", path.string()));
  }
  auto storage = std::make_shared<Storage>();
  storage->size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null data pointer and is turned away
  // by the length check in index().
  if (storage->size > 0) {
    void* mapping = mmap(nullptr, storage->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      // Saved first, because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot map {}: {}", path.string(), std::strerror(error)));
    }
    storage->mapping = mapping;
    storage->data = static_cast<const std::byte*>(mapping);
  }
  ::close(fd);
  // The mapping stays valid after its descriptor is closed.
  return index(std::move(storage));
}

Result<SafetensorsFile, std::string> SafetensorsFile::from_bytes(std::vector<std::byte> bytes) {
  auto storage = std::make_shared<Storage>();
  // The buffer moves in before its address is taken, so data points at the bytes this Storage
  // owns.
  storage->owned = std::move(bytes);
  storage->data = storage->owned.data();
  storage->size = storage->owned.size();
  return index(std::move(storage));
}

Result<SafetensorsFile, std::string> SafetensorsFile::index(std::shared_ptr<const Storage> storage) {
  const std::size_t size = storage->size;
  if (size < 8) return std::unexpected(fmt::format("file too short for a safetensors header ({} bytes)", size));
  const std::uint64_t header_length = read_le64(storage->data);
  if (header_length > kMaxHeaderBytes) {
    return std::unexpected(fmt::format("safetensors header length {} is too large", header_length));
  }
  // The size is at least 8 here, so the subtraction cannot wrap.
  if (header_length > size - 8) {
    return std::unexpected(
        fmt::format("safetensors header length {} runs past the end of the file ({} bytes)", header_length, size));
  }
  const auto* header_start = reinterpret_cast<const char*>(storage->data + 8);
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // test catches.
  nlohmann::json header = nlohmann::json::parse(header_start, header_start + header_length, nullptr, false);
  if (header.is_discarded() || !header.is_object()) {
    return std::unexpected(std::string("safetensors header is not a JSON object"));
  }
  const std::size_t data_size = size - 8 - static_cast<std::size_t>(header_length);
  std::map<std::string, TensorInfo> tensors;
  for (const auto& [name, entry] : header.items()) {
    // This reserved key holds free-form text about the file, not a tensor.
    if (name == "__metadata__") continue;
    auto bad = [&name](std::string_view why) { return std::unexpected(fmt::format("tensor \"{}\": {}", name, why)); };
    if (!entry.is_object()) return bad("entry is not an object");
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string()) return bad("missing dtype");
    if (shape == entry.end() || !shape->is_array()) return bad("missing shape");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) return bad("missing data_offsets");
    TensorInfo info;
    info.dtype = dtype->get<std::string>();
    const std::size_t element = dtype_size(info.dtype);
    if (element == 0) return bad(fmt::format("unknown dtype {}", info.dtype));
    std::size_t count = 1;
    for (const auto& dim : *shape) {
      std::size_t extent = 0;
      if (!as_size(dim, extent)) return bad("shape holds a value that is not a size");
      // Dividing first finds an overflow before the multiplication can wrap, and a zero extent
      // skips the division. An empty shape leaves count at 1, a scalar.
      if (extent != 0 && count > std::numeric_limits<std::size_t>::max() / extent) return bad("shape overflows");
      count *= extent;
      info.shape.push_back(extent);
    }
    if (!as_size((*offsets)[0], info.begin) || !as_size((*offsets)[1], info.end)) {
      return bad("data_offsets are not sizes");
    }
    if (info.begin > info.end || info.end > data_size) {
      return bad(fmt::format("data_offsets [{}, {}] lie outside the {} data bytes", info.begin, info.end, data_size));
    }
    // The byte range must match the shape exactly: F32 with shape [2, 3] needs 6 * 4 = 24 bytes.
    // The begin and end order was checked above, so their difference cannot wrap.
    if (count > std::numeric_limits<std::size_t>::max() / element || count * element != info.end - info.begin) {
      return bad(fmt::format("data_offsets cover {} bytes, the shape needs {} elements of {}", info.end - info.begin,
                             count, element));
    }
    tensors.emplace(name, std::move(info));
  }
  const std::size_t data_start = 8 + static_cast<std::size_t>(header_length);
  return SafetensorsFile(std::move(storage), data_start, std::move(tensors));
}

const TensorInfo* SafetensorsFile::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

Result<std::vector<float>, std::string> SafetensorsFile::read_f32(const std::string& name) const {
  const TensorInfo* info = find(name);
  if (info == nullptr) return std::unexpected(fmt::format("cannot find tensor {}", name));
  // No bounds check is needed here, since index() has already held the range against the data
  // section.
  const std::byte* bytes = storage_->data + data_start_ + info->begin;
  const std::size_t length = info->end - info->begin;
  std::vector<float> out;
  if (info->dtype == "F32") {
    out.resize(length / 4);
    // Copying avoids any need for the tensor to start at a 4-byte boundary. An empty tensor skips
    // the call, as its pointers may be null.
    if (length != 0) std::memcpy(out.data(), bytes, length);  // the format is little-endian, as this machine
  } else if (info->dtype == "F16" || info->dtype == "BF16") {
    out.resize(length / 2);
    const bool half = info->dtype == "F16";
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint16_t raw = read_le16(bytes + 2 * i);
      out[i] = half ? f16_to_f32(raw) : bf16_to_f32(raw);
    }
  } else {
    return std::unexpected(fmt::format("tensor {} has dtype {}, not a floating type", name, info->dtype));
  }
  return out;
}

}  // namespace travik::local::bert
