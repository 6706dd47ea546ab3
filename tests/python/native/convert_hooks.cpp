// Test hooks for the value conversion, type-tagged payloads and deferred reference release, with an in-memory
// session registry standing in for a workflow run's.
#include "python/convert/json_value.h"
#include "base/json/node_allocator.h"
#include "python/bridge/py_ref.h"
#include "python/convert/session_registry.h"
#include "python/convert/tagged_payload.h"
#include "testing_registry.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <thread>
#include <utility>

namespace travik::testing {
namespace {

namespace nb = nanobind;
using namespace travik::python::bridge;
using namespace travik::python::convert;

// Every inserted value lives in entries_; a serializable one is also kept in sidecar_ under the
// same key, so it can be found without looking into the variant. remote_ is separate and is filled
// by a hook, not by insertion.
class FakeRegistry final : public SessionRegistry {
 public:
  explicit FakeRegistry(std::size_t capacity) : capacity_(capacity) {}

  Result<SessionRefKey, std::string> insert(nb::object object) override { return add(std::move(object)); }
  Result<SessionRefKey, std::string> insert_serializable(
      std::shared_ptr<const PySessionRefSerializable> value) override {
    return add(std::move(value));
  }
  // Returns a copy of the entry, so the caller's value outlives a later clear. Copying a live
  // Python object changes its reference count, which needs the interpreter lock.
  std::optional<RegistryValue> get(const SessionRefKey& key) override {
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  // Null covers two cases: a key that is unknown, and a key whose entry is not serializable.
  std::shared_ptr<const PySessionRefSerializable> get_serializable(const SessionRefKey& key) override {
    auto found = sidecar_.find(key);
    return found == sidecar_.end() ? nullptr : found->second;
  }
  std::optional<std::string> get_remote_origin(const SessionRefKey& key) override {
    auto found = remote_.find(key);
    if (found == remote_.end()) return std::nullopt;
    return found->second;
  }

  // The maps are public so that the hooks can set up states that insertion cannot produce, such as
  // a remote origin without an entry.
  std::map<SessionRefKey, RegistryValue> entries_;
  std::map<SessionRefKey, std::shared_ptr<const PySessionRefSerializable>> sidecar_;
  std::map<SessionRefKey, std::string> remote_;

 private:
  Result<SessionRefKey, std::string> add(RegistryValue value) {
    // The limit is checked before anything is stored, so a refused insert changes nothing. With
    // capacity 2 the third insert fails; with capacity 0 the first one does.
    if (entries_.size() >= capacity_) {
      return fail(fmt::format(
          "session ref registry capacity exceeded ({} entries) — too many live references in this workflow run",
          capacity_));
    }
    SessionRefKey key;
    for (auto& byte : key) byte = static_cast<std::uint8_t>(random_());
    // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB in byte
    // 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    key[6] = (key[6] & 0x0F) | 0x40;
    key[8] = (key[8] & 0x3F) | 0x80;
    // This must come before the move into entries_, which empties value. Copying the shared
    // pointer makes both maps refer to one object.
    if (auto* serializable = std::get_if<std::shared_ptr<const PySessionRefSerializable>>(&value)) {
      sidecar_[key] = *serializable;
    }
    entries_[key] = std::move(value);
    return key;
  }

  std::size_t capacity_;
  // Seeded anew for each registry, so tests must use the keys they are given and not expect fixed
  // ones.
  std::mt19937_64 random_{std::random_device{}()};
};

// Returns the slot itself by reference, so the install and uninstall hooks can replace its
// content. It is empty until a registry is installed.
std::shared_ptr<FakeRegistry>& active_registry() {
  static std::shared_ptr<FakeRegistry> registry;
  return registry;
}

// Hands out a share of the registry, so a caller that is still using it keeps it alive after the
// slot is reset.
std::shared_ptr<SessionRegistry> locate_fake_registry() { return active_registry(); }

// The reference takes no share: it is good until the slot is replaced or reset, so use it within
// one hook call.
FakeRegistry& registry_or_raise() {
  if (!active_registry()) throw nb::value_error("no fake registry installed");
  return *active_registry();
}

SessionRefKey key_or_raise(const std::string& text) {
  auto key = parse_session_ref_key(text);
  if (!key) throw nb::value_error(key.error().c_str());
  return *key;
}

// The length is passed explicitly, so zero bytes inside a payload do not cut it short.
nb::bytes to_bytes(const std::string& bytes) { return nb::bytes(bytes.data(), bytes.size()); }

nb::bytes payload_of(const PySessionRefSerializable& value) {
  auto payload = value.serialize();
  if (!payload) throw nb::value_error(payload.error().display().c_str());
  return to_bytes(*payload);
}

// Turns the parser's exception into a ValueError, as the hooks do for other bad input.
Json parse_text(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    throw nb::value_error(error.what());
  }
}

void register_hooks(nb::module_& m) {
  // nanobind refuses None for a plain handle argument unless the argument says otherwise.
  const auto value = nb::arg("value").none();
  m.def("roundtrip", [](nb::handle object) { return json_to_py_with_refs(py_to_json_with_refs(object)); }, value);
  // dump() without arguments writes compact text: {"a": [1, 2]} becomes {"a":[1,2]}.
  m.def("to_json_text", [](nb::handle object) { return py_to_json_with_refs(object).dump(); }, value);
  m.def("to_plain_json_text", [](nb::handle object) { return py_to_plain_json(object).dump(); }, value);
  m.def("dict_to_json_text", [](nb::handle dict) { return py_dict_to_json_with_refs(dict).dump(); }, value);
  m.def("dict_to_plain_json_text", [](nb::handle dict) { return py_dict_to_plain_json(dict).dump(); }, value);
  m.def("from_json_text", [](const std::string& text) { return json_to_py_with_refs(parse_text(text)); });
  // The tree read twice, then handed over: reading must leave it whole, and taking it must give the same values.
  m.def("from_json_text_read_then_taken", [](const std::string& text) {
    Json tree = parse_text(text);
    const Json& kept = tree;
    nb::object first = json_to_plain_py(kept);
    nb::object second = json_to_py_with_refs(kept);
    // The move must come last: kept refers to the same tree, so neither name may be read after it.
    nb::object taken = json_to_py_with_refs(std::move(tree));
    return nb::make_tuple(first, second, taken);
  });
  m.def("type_name_of", [](nb::handle type) { return type_name_of(type); }, value);
  // Chunks of this module's JSON node pool carved so far: a tree taken apart must give every node back.
  m.def("json_pool_chunks", [] { return travik::json_nodes::chunks_carved(); });

  m.def("write_tagged", [](nb::handle object) { return payload_of(*serialize_with_type_tag(object)); }, value);
  m.def("read_tagged", [](nb::bytes payload) {
    std::string_view bytes(payload.c_str(), payload.size());
    // Read on a native thread without the interpreter lock, as the engine does.
    Result<std::shared_ptr<const PySessionRefSerializable>, TaggedPayloadError> result;
    {
      // The lock is released before the thread starts and until it is joined. If this thread kept
      // it while waiting, a reader that needed the lock would never finish. bytes stays valid
      // because payload is held for the whole call.
      nb::gil_scoped_release release;
      std::thread reader([&] { result = deserialize_with_type_tag(bytes); });
      reader.join();
    }
    if (!result) throw nb::value_error(result.error().display().c_str());
    return nb::make_tuple((*result)->object(), std::string((*result)->travik_type_tag()), to_bytes((*result)->body()));
  });
  m.def("tag_is_pooled", [](nb::handle object) {
    auto first = serialize_with_type_tag(object);
    auto second = serialize_with_type_tag(object);
    // Compares addresses, not text: equal tags in separate buffers give false. first and second
    // are both alive here, so one buffer cannot be reused for the other. The last check interns a
    // fresh copy of the text, which must lead to the same buffer.
    return first->travik_type_tag().data() == second->travik_type_tag().data() &&
           intern_type_tag(std::string(first->travik_type_tag())).data() == first->travik_type_tag().data();
  });

  m.def("drop_off_thread", [](nb::handle object) {
    // The reference is taken while the lock is still held. The unique_ptr then moves it into the
    // thread, so that its destructor runs there, without the lock.
    auto ref = std::make_unique<PyRef>(object);
    nb::gil_scoped_release release;
    std::thread([owned = std::move(ref)]() mutable { owned.reset(); }).join();
  });

  m.def(
      "install_registry",
      [](std::size_t capacity) {
        // The registry is in place before the locator that returns it. Installing again starts
        // with an empty registry, and earlier keys are unknown to it.
        active_registry() = std::make_shared<FakeRegistry>(capacity);
        install_session_registry_locator(locate_fake_registry);
      },
      nb::arg("capacity") = 10000);
  m.def("uninstall_registry", [] {
    // The reverse order of installing: the locator is withdrawn first, so no lookup goes through
    // it to an empty slot.
    install_session_registry_locator(nullptr);
    active_registry().reset();
  });
  m.def("registry_clear", [] {
    auto& registry = registry_or_raise();
    // entries_ and sidecar_ are cleared together, or get_serializable would still answer for keys
    // that get no longer knows. Remote origins stay.
    registry.entries_.clear();
    registry.sidecar_.clear();
  });
  m.def("registry_size", [] { return registry_or_raise().entries_.size(); });
  m.def("registry_add_remote", [](const std::string& key, const std::string& origin) {
    // Records just the origin; it adds no entry and does not change registry_size.
    registry_or_raise().remote_[key_or_raise(key)] = origin;
  });
  m.def("registry_add_cross_runtime",
        [](const std::string& key) { registry_or_raise().entries_[key_or_raise(key)] = CrossRuntimeEntry{}; });
  // The stored payload of a serializable entry, or None for a live object.
  m.def("registry_payload", [](const std::string& key) -> nb::object {
    auto found = registry_or_raise().sidecar_.find(key_or_raise(key));
    // A key that was never stored also gives None.
    if (found == registry_or_raise().sidecar_.end()) return nb::none();
    return payload_of(*found->second);
  });
}

const Registrar convert_registrar(register_hooks);

}  // namespace
}  // namespace travik::testing
