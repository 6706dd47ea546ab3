// Writing a snapshot as MessagePack: one pass into one buffer, every header in its shortest form.
#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>

#include "workflow/snapshot_internal.h"
#include "workflow/snapshot_msgpack_format.h"

namespace travik::workflow {

namespace {
namespace mp = msgpack;

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  void be(std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void header(std::size_t n, std::uint8_t fix, std::uint8_t fix_limit, std::uint8_t m8, std::uint8_t m16,
              std::uint8_t m32) {
    if (n <= fix_limit && fix != 0) {
      byte(static_cast<std::uint8_t>(fix | n));
    } else if (n <= 0xff && m8 != 0) {
      byte(m8);
      be(n, 1);
    } else if (n <= 0xffff) {
      byte(m16);
      be(n, 2);
    } else {
      byte(m32);
      be(n, 4);
    }
  }
  void str(std::string_view text) {
    header(text.size(), mp::kFixStr, 31, mp::kStr8, mp::kStr16, mp::kStr32);
    out_.insert(out_.end(), text.begin(), text.end());
  }
  void bin(const std::uint8_t* data, std::size_t size) {
    header(size, 0, 0, mp::kBin8, mp::kBin16, mp::kBin32);
    out_.insert(out_.end(), data, data + size);
  }
  void array(std::size_t n) { header(n, mp::kFixArray, 15, 0, mp::kArray16, mp::kArray32); }
  void map(std::size_t n) { header(n, mp::kFixMap, 15, 0, mp::kMap16, mp::kMap32); }
  void uint(std::uint64_t v) {
    if (v <= 0x7f) byte(static_cast<std::uint8_t>(v));
    else if (v <= 0xff) byte(mp::kUint8), be(v, 1);
    else if (v <= 0xffff) byte(mp::kUint16), be(v, 2);
    else if (v <= 0xffffffffULL) byte(mp::kUint32), be(v, 4);
    else byte(mp::kUint64), be(v, 8);
  }
  void sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32) byte(static_cast<std::uint8_t>(bits));
    else if (v >= -128) byte(mp::kInt8), be(bits, 1);
    else if (v >= -32768) byte(mp::kInt16), be(bits, 2);
    else if (v >= -2147483648LL) byte(mp::kInt32), be(bits, 4);
    else byte(mp::kInt64), be(bits, 8);
  }
  void f64(double v) {
    byte(mp::kFloat64);
    be(std::bit_cast<std::uint64_t>(v), 8);
  }
  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: byte(mp::kNil); break;
      case Json::value_t::boolean: byte(v.get<bool>() ? mp::kTrue : mp::kFalse); break;
      case Json::value_t::number_unsigned: uint(v.get<std::uint64_t>()); break;
      case Json::value_t::number_integer: sint(v.get<std::int64_t>()); break;
      case Json::value_t::number_float: f64(v.get<double>()); break;
      case Json::value_t::string: str(v.get_ref<const std::string&>()); break;
      case Json::value_t::array:
        array(v.size());
        for (const auto& element : v) value(element);
        break;
      case Json::value_t::object:
        map(v.size());
        for (const auto& [name, member] : v.items()) {
          str(name);
          value(member);
        }
        break;
      default: byte(mp::kNil); break;
    }
  }

 private:
  std::vector<std::uint8_t>& out_;
};
}  // namespace

Result<std::vector<std::uint8_t>, WorkflowError> WorkflowSnapshot::to_msgpack() const {
  if (snapshot_internal::deepest_level(*this, 0) > static_cast<std::size_t>(kMsgpackMaxDepth)) {
    return fail(
        WorkflowError::binary_serialization("depth limit exceeded: the snapshot nests deeper than its reader accepts"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(8);
  Writer w(out);
  w.map(8);
  w.str("version");
  w.uint(version);
  w.str("workflow_name");
  w.str(workflow_name);
  w.str("run_id");
  w.bin(run_id.bytes().data(), 16);
  w.str("timestamp");
  w.str(format_rfc3339(timestamp));
  w.str("context_state");
  w.map(context_state.size());
  for (const auto& [key, value] : context_state) {
    w.str(key);
    w.map(1);
    switch (value.kind) {
      case StateValue::Kind::Json:
        w.str("Json");
        w.value(value.json.get());
        break;
      case StateValue::Kind::Bytes:
        w.str("Bytes");
        w.bin(value.bytes.data(), value.bytes.size());
        break;
      case StateValue::Kind::Native:
        w.str("Native");
        w.bin(value.bytes.data(), value.bytes.size());
        break;
    }
  }
  w.str("collected_events");
  w.map(collected_events.size());
  for (const auto& [key, list] : collected_events) {
    w.str(key);
    w.array(list.size());
    for (const auto& value : list) w.value(value);
  }
  w.str("pending_events");
  w.array(pending_events.size());
  for (const auto& event : pending_events) {
    w.map(3);
    w.str("event_type");
    w.str(event.event_type);
    w.str("data");
    w.value(event.data.get());
    w.str("source_step");
    if (event.source_step) w.str(*event.source_step);
    else w.byte(mp::kNil);
  }
  w.str("metadata");
  w.map(metadata.size());
  for (const auto& [key, value] : metadata) {
    w.str(key);
    w.value(value);
  }
  return out;
}

}  // namespace travik::workflow
