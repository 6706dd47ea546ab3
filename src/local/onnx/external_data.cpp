// The ONNX protobuf walk: only the messages that can hold tensors are entered (model, graph, function,
// node, attribute, sparse tensor, tensor); every other field is skipped by its wire length.
#include "local/onnx/external_data.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace travik::local::onnx {

namespace {

// Walks a serialized ONNX model without building it and vets each external-data location it
// reaches. check_onnx_file reads the bytes and hands them to check_onnx_bytes, which starts one
// recursive walk at the model message. child_kind decides which length-delimited fields lead to a
// tensor, and the rest are stepped over. A tensor's facts are collected during its own walk and
// checked once that walk ends. The first error is passed straight up, so a single bad tensor
// rejects the model.
enum class Kind { Model, Graph, Function, Node, Attribute, Sparse, Tensor, Entry, Other };

// Which sub-messages of each kind are walked into.
Kind child_kind(Kind parent, std::uint64_t field) {
  // A field number means something only together with its parent: 5 is a tensor under Graph and
  // Attribute but an attribute under Node. Attributes can hold graphs again, which makes the walk
  // recursive.
  switch (parent) {
    case Kind::Model:
      if (field == 7) return Kind::Graph;
      if (field == 25) return Kind::Function;
      break;
    case Kind::Graph:
      if (field == 1) return Kind::Node;
      if (field == 5) return Kind::Tensor;
      if (field == 15) return Kind::Sparse;
      break;
    case Kind::Function:
      if (field == 7) return Kind::Node;
      break;
    case Kind::Node:
      if (field == 5) return Kind::Attribute;
      break;
    case Kind::Attribute:
      if (field == 5 || field == 10) return Kind::Tensor;
      if (field == 6 || field == 11) return Kind::Graph;
      if (field == 22 || field == 23) return Kind::Sparse;
      break;
    case Kind::Sparse:
      if (field == 1 || field == 2) return Kind::Tensor;
      break;
    case Kind::Tensor:
      if (field == 13) return Kind::Entry;
      break;
    default: break;
  }
  return Kind::Other;
}

// Bounds the recursion, so that nested messages cannot exhaust the stack. The model itself is
// depth 0, so a message at depth 64 is still walked and one at 65 is an error.
constexpr int kMaxDepth = 64;

// Holds only views of the caller's data: both the bytes and the directory path must outlive the
// walk.
struct Walker {
  std::string_view bytes;
  const std::filesystem::path& model_dir;

  std::string at(std::size_t offset, std::string_view what) const {
    return fmt::format("malformed ONNX file: {} at byte {}", what, offset);
  }

  // Reads a base-128 varint, low seven bits first, and moves `pos` past it. Bytes 0xAC 0x02 give
  // 44 + (2 << 7) = 300. `pos` never passes `end`, which the callers' `end - pos` subtractions
  // rely on.
  Result<std::uint64_t, std::string> varint(std::size_t& pos, std::size_t end) const {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= end) return fail(at(pos, "truncated varint"));
      const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return fail(at(pos, "varint longer than 10 bytes"));
  }

  // An unset optional means the tensor had no such entry; without a location there is nothing to
  // check.
  struct TensorFacts {
    std::string name;
    std::optional<std::string> location;
    std::optional<std::string> offset;
    std::optional<std::string> length;
  };

  // Walks the message in [begin, end). `tensor` collects a tensor's facts; `entry` an external-data pair.
  Result<void, std::string> walk(Kind kind, std::size_t begin, std::size_t end, int depth, TensorFacts* tensor,
                                 std::pair<std::string, std::string>* entry) const {
    if (depth > kMaxDepth) return fail(at(begin, "messages nested too deeply"));
    std::size_t pos = begin;
    while (pos < end) {
      const std::size_t field_start = pos;
      auto key = varint(pos, end);
      if (!key) return fail(key.error());
      // The key packs the field number above a three-bit wire type: 0x3A is 58, so field 58 >> 3 =
      // 7 with wire type 2, the graph of a model.
      const std::uint64_t field = *key >> 3;
      switch (*key & 7) {
        case 0: {
          auto v = varint(pos, end);
          if (!v) return fail(v.error());
          break;
        }
        case 1:
          if (end - pos < 8) return fail(at(field_start, "truncated fixed64 field"));
          pos += 8;
          break;
        case 5:
          if (end - pos < 4) return fail(at(field_start, "truncated fixed32 field"));
          pos += 4;
          break;
        case 2: {
          auto len = varint(pos, end);
          if (!len) return fail(len.error());
          // Compared with the bytes left before anything is added to `pos`, so a huge length
          // cannot wrap around and pass.
          if (*len > end - pos) return fail(at(field_start, "field length runs past the end of its message"));
          const std::size_t child_begin = pos;
          const std::size_t child_end = pos + static_cast<std::size_t>(*len);
          // Moved past the child before it is looked at, so every `break` below resumes at the
          // next field.
          pos = child_end;
          const std::string_view text = bytes.substr(child_begin, child_end - child_begin);
          if (kind == Kind::Entry && entry) {
            if (field == 1) entry->first = std::string(text);
            if (field == 2) entry->second = std::string(text);
            break;
          }
          if (kind == Kind::Tensor && tensor && field == 8) {
            tensor->name = std::string(text);
            break;
          }
          const Kind child = child_kind(kind, field);
          if (child == Kind::Other) break;
          if (child == Kind::Tensor) {
            TensorFacts facts;
            auto walked = walk(child, child_begin, child_end, depth + 1, &facts, nullptr);
            if (!walked) return walked;
            // Checked only after the whole tensor is walked, because its name, location, offset
            // and length may come in any order.
            auto checked = check(facts);
            if (!checked) return checked;
          } else if (child == Kind::Entry) {
            std::pair<std::string, std::string> pair;
            auto walked = walk(child, child_begin, child_end, depth + 1, nullptr, &pair);
            if (!walked) return walked;
            // A repeated key overwrites the earlier value, and other keys are ignored.
            if (tensor) {
              if (pair.first == "location") tensor->location = pair.second;
              if (pair.first == "offset") tensor->offset = pair.second;
              if (pair.first == "length") tensor->length = pair.second;
            }
          } else {
            auto walked = walk(child, child_begin, child_end, depth + 1, nullptr, nullptr);
            if (!walked) return walked;
          }
          break;
        }
        default: return fail(at(field_start, fmt::format("unsupported wire type {}", *key & 7)));
      }
    }
    return {};
  }

  // An absent text counts as 0, but a present one must be entirely decimal digits that fit 64
  // bits: "4096" passes, while "", "-1", "12x" and an overflowing number give nullopt.
  static std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::uint64_t{0};
    std::uint64_t value = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last || text->empty()) return std::nullopt;
    return value;
  }

  // Tests the text of the location before touching the file system, then the byte range against
  // the real file size.
  Result<void, std::string> check(const TensorFacts& facts) const {
    if (!facts.location) return {};
    const std::string& location = *facts.location;
    const std::filesystem::path relative(location);
    auto refuse = [&](std::string_view why) {
      return fail(fmt::format("external data of tensor \"{}\" refused: location \"{}\" {}", facts.name, location, why));
    };
    if (location.empty()) return refuse("is empty");
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
      return refuse("is an absolute path");
    }
    // On POSIX a backslash is an ordinary character, so "..\x" would be one component and slip
    // past the ".." test below; a NUL would cut the path short when it reaches a system call.
    if (location.find('\0') != std::string::npos || location.find('\\') != std::string::npos) {
      return refuse("holds a backslash or NUL");
    }
    for (const auto& part : relative) {
      // Whole components are compared, so a name such as "a..b" is still accepted.
      if (part == "..") return refuse("leaves the model's directory");
    }
    const std::filesystem::path file = model_dir / relative;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) return refuse(fmt::format("names no readable file beside the model ({})", ec.message()));
    const auto offset = number(facts.offset);
    const auto length = number(facts.length);
    if (!offset || !length) return refuse("has an offset or length that is not a number");
    // The offset is tested first so that `size - *offset` cannot wrap. In a 100-byte file, offset
    // 40 with length 60 fits and length 61 does not. Without a length only the offset is tested.
    if (*offset > size || (facts.length && *length > size - *offset)) {
      return refuse(fmt::format("names bytes {}+{} of a {}-byte file", *offset, *length, size));
    }
    return {};
  }
};

}  // namespace

// Empty bytes pass, since the walk finds no field to object to; check_onnx_file rejects an empty
// file itself.
Result<void, std::string> check_onnx_bytes(std::string_view bytes, const std::filesystem::path& model_dir) {
  Walker walker{bytes, model_dir};
  return walker.walk(Kind::Model, 0, bytes.size(), 0, nullptr, nullptr);
}

// Reads the whole model into memory first. For a bare file name the parent path is empty, so
// locations resolve against the working directory.
Result<void, std::string> check_onnx_file(const std::filesystem::path& model) {
  std::ifstream in(model, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", model.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("cannot read {}", model.string()));
  if (bytes.empty()) return fail(fmt::format("{} is empty", model.string()));
  return check_onnx_bytes(bytes, model.parent_path());
}

}  // namespace travik::local::onnx
