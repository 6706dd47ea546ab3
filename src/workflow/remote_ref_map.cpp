// Reader of the remote-reference map's JSON form.
#include "workflow/remote_ref_map.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/record.h"

namespace travik::workflow {
namespace {

// Decodes a JSON object of UUID keys and descriptors straight from a decoder, without building a
// JSON tree. The text entry point makes the decoder, runs the map reader and then checks the end
// of the input; each map value goes through read_descriptor, which hands its fields to read_field
// by index. The first error stops the reading.
constexpr std::string_view kDescriptor = "struct RemoteRefDescriptor";
constexpr std::array<std::string_view, 3> kRefFields = {"origin_node_id", "type_tag", "created_at_epoch_ms"};

// The index is the position in kRefFields, so the cases must follow that array's order; default
// handles index 2.
json::Status read_field(json::Decoder& d, std::size_t index, RemoteRefDescriptor& out) {
  switch (index) {
    case 0: return d.read_string("a string", out.origin_node_id);
    case 1: return d.read_string("a string", out.type_tag);
    default: return d.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out.created_at_epoch_ms);
  }
}

json::Status read_descriptor(json::Decoder& d, RemoteRefDescriptor& out) {
  static constexpr std::array<bool, 3> kRequired{true, true, true};
  auto read_one = [&out](std::size_t index, json::Decoder& value) { return read_field(value, index, out); };
  return json::read_fields(d, kDescriptor, kRefFields, kRequired, kRefFields.size(), read_one);
}

}  // namespace

json::Status read_remote_ref_map(json::Decoder& d, RemoteRefMap& out) {
  if (auto st = d.begin_map("a map"); !st) return st;
  // Running the loop in a lambda lets its early returns, errors included, all pass through end_map
  // below.
  json::Status inside = [&]() -> json::Status {
    for (;;) {
      std::string_view name;
      bool has = false;
      if (auto st = d.next_key(name, has); !st) return st;
      if (!has) return {};
      auto key = Uuid::parse(name);
      if (!key) return fail(json::custom("UUID parsing failed: " + key.error()));
      RemoteRefDescriptor descriptor;
      if (auto st = read_descriptor(d, descriptor); !st) return st;
      out.insert_or_assign(*key, std::move(descriptor));
    }
  }();
  return d.end_map(std::move(inside));
}

Result<RemoteRefMap, json::JsonError> remote_ref_map_from_json(std::string_view text) {
  auto decoder = json::make_text_decoder(text);
  RemoteRefMap out;
  // Entries read before an error are dropped with the local map, so the caller gets a whole map or
  // none.
  if (auto st = read_remote_ref_map(*decoder, out); !st) return fail(std::move(st.error()));
  if (auto st = decoder->finish(); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace travik::workflow
