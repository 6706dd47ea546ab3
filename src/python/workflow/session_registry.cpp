// Python classes SessionRefRegistry, RegistryKey, RemoteRefDescriptor and RefLifetime.
#include "python/workflow/session_registry.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "llm/decorators/siphash_internal.h"
#include "python/bridge/args.h"
#include "python/bridge/blocking_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/bridge/py_text.h"

namespace travik::python::workflow {
namespace {

// Exposes a run's session-reference registry to Python, together with the key, descriptor and
// lifetime values its methods take and return. A call has its key unwrapped to a Uuid, waits for
// the registry's answer, and has that answer wrapped by the object builders at the end, which
// other bindings can call too. Registry handles share one registry through a shared pointer,
// whereas key and descriptor objects hold copies, so a later change to the registry does not alter
// those already handed out. The builders need the classes registered first, because nb::cast can
// only wrap a type nanobind knows.
constexpr const char* kRegistryDoc =
    "SessionRefRegistry()\n--\n\n"
    "Python-visible handle to a workflow run's session-reference registry.\n\n"
    "The registry keeps the live in-process objects that a run's events and state refer to. Its\n"
    "querying and mutating methods are synchronous: each drives the registry's asynchronous locks to\n"
    "completion on the calling thread.";

constexpr const char* kKeyDoc =
    "RegistryKey(uuid_str)\n--\n\n"
    "Strongly typed UUID key of a session-reference registry entry.\n\n"
    "Build one from UUID text with ``RegistryKey(uuid_str)`` or mint a random one with\n"
    "``RegistryKey.new_random()``.";

constexpr const char* kDescriptorDoc =
    "RemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)\n--\n\n"
    "In-process descriptor kept in the registry's ``remote_refs`` sidecar for an entry whose object\n"
    "lives on another node. Distinct from the peer module's ``PeerRemoteRefDescriptor``, which also\n"
    "carries an envelope version.";

constexpr const char* kLifetimeDoc =
    "Lifetime policy of a session-reference registry entry.\n\n"
    "- ``UntilContextDrop``: purged when the owning ``Context`` is dropped; the default policy.\n"
    "- ``UntilExplicitDrop``: never purged automatically; call ``SessionRefRegistry.remove`` with the key.\n"
    "- ``UntilSnapshot``: purged the next time the snapshot walker runs.\n"
    "- ``UntilParentFinish``: purged only when the registry-owning ``Context`` (as a rule the parent in a\n"
    "  parent/child workflow) drops.";

// The enum class is given these names with no values beside them, so their order has to follow the
// enumerators of RefLifetime. The size is fixed at four: a fifth name fails to compile, but a
// missing one would leave a null pointer in the last slot.
constexpr std::array<const char*, 4> kLifetimeNames = {"UntilContextDrop", "UntilExplicitDrop", "UntilSnapshot",
                                                       "UntilParentFinish"};

using LifetimeClass = bridge::EnumClass<&PyRefLifetime::value>;

// Runs when a RegistryKey is constructed, so a key object holds a parsed Uuid and later registry
// calls have no text left to check.
Uuid uuid_arg(nb::handle uuid_str, const char* name) {
  auto parsed = Uuid::parse(bridge::arg_str(uuid_str, name));
  // This call must not return, since the next line dereferences `parsed` without another test. The
  // parser's own reason goes into the ValueError.
  if (!parsed) bridge::raise_value_error("invalid UUID: " + parsed.error());
  return *parsed;
}

// Takes a RegistryKey object, not UUID text; callers with text build the key first. The Uuid is
// returned by value, so the blocking call that follows does not depend on the Python object.
Uuid key_arg(nb::handle key) { return bridge::arg_instance<PyRegistryKey>(key, "key").key; }

// Hashes the raw bytes of the UUID, so two key objects with the same bytes land in the same dict
// slot even though they are separate Python objects.
std::int64_t key_hash(const Uuid& key) {
  llm::decorators::SipHasher13 hasher(0, 0);
  const auto& bytes = key.bytes();
  hasher.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto hash = static_cast<std::int64_t>(hasher.finish());
  // CPython reserves -1 as the error return of a hash slot. A digest with all 64 bits set becomes
  // -1 in the signed cast and is given as -2 instead; it then shares a hash with the digest that
  // really is -2, and equality tells those keys apart.
  return hash == -1 ? -2 : hash;
}

// A Python bool, or NumPy's boolean scalar through its own conversion.
bool owns_registry_arg(nb::handle value) {
  // Python's bool cannot be subclassed and has just two instances, so comparing the pointer with
  // Py_True settles the value.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  PyTypeObject* type = Py_TYPE(value.ptr());
  const std::string_view name = type->tp_name;
  // Matching on the type's name recognises the NumPy scalar without including or importing NumPy.
  // Two spellings are needed: NumPy 2 reports numpy.bool, earlier releases numpy.bool_.
  if (name == "numpy.bool" || name == "numpy.bool_") {
    // A type without number support has a null tp_as_number, so that pointer is tested before
    // nb_bool is read through it.
    if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
      bridge::raise_type_error(
          fmt::format("object of type '{}' does not define a '__bool__' conversion", type->tp_name));
    }
    // The slot gives 1 or 0, or -1 with a Python exception pending; python_error picks that
    // exception up and carries it to the caller.
    int truth = type->tp_as_number->nb_bool(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  return bridge::arg_bool(value, "owns_registry");
}

// Each method lambda receives the shared pointer held by the Python object. Key and flag arguments
// are converted before the registry is called, so a rejected argument leaves the registry
// untouched. Those arguments are marked none(), which lets None past nanobind's own check and
// leaves the decision to the converter.
void register_registry_class(nb::module_& m) {
  using Registry = core_workflow::SharedRegistry;
  bridge::HandleClass<&PySessionRefRegistry::registry> cls(m, "SessionRefRegistry", kRegistryDoc);
  // Each construction from Python makes a separate registry. A handle on a registry that already
  // exists comes from registry_object.
  cls.init([] { return std::make_shared<core_workflow::SessionRefRegistry>(); });
  cls.method(
      "len", [](const Registry& registry) { return bridge::block_on_context(registry->len()); },
      nb::sig("def len(self)"), "Number of currently live entries (main map).");
  cls.method(
      "is_empty", [](const Registry& registry) { return bridge::block_on_context(registry->is_empty()); },
      nb::sig("def is_empty(self)"), "Whether the registry has any live entries.");
  cls.method(
      "keys",
      [](const Registry& registry) {
        // The wait ends before the first Python object is made, so the list is built from a local
        // result and does not follow later insertions or removals.
        auto keys = bridge::block_on_context(registry->keys());
        nb::list out;
        for (const auto& key : keys) out.append(registry_key_object(key));
        return out;
      },
      nb::sig("def keys(self)"), "Snapshot every live key in the registry.");
  cls.method(
      "lifetime_of",
      [](const Registry& registry, nb::handle key) -> nb::object {
        // A key with no policy to report gives None, not an exception, so callers have to test the
        // result.
        auto lifetime = bridge::block_on_context(registry->lifetime_of(key_arg(key)));
        if (!lifetime) return nb::none();
        return lifetime_object(*lifetime);
      },
      nb::arg("key").none(), nb::sig("def lifetime_of(self, key)"), "Look up the [`RefLifetime`] policy for a key.");
  cls.method(
      "get_remote",
      [](const Registry& registry, nb::handle key) -> nb::object {
        // Every successful lookup wraps the descriptor in a new object, so two calls with one key
        // give distinct Python objects.
        auto descriptor = bridge::block_on_context(registry->get_remote(key_arg(key)));
        if (!descriptor) return nb::none();
        return remote_descriptor_object(*descriptor);
      },
      nb::arg("key").none(), nb::sig("def get_remote(self, key)"),
      "Look up an in-process remote-ref descriptor by key, if the key is stored in the\n"
      "remote-ref sidecar instead of the main map.");
  cls.method(
      "is_remote",
      [](const Registry& registry, nb::handle key) {
        return bridge::block_on_context(registry->is_remote(key_arg(key)));
      },
      nb::arg("key").none(), nb::sig("def is_remote(self, key)"),
      "Whether the key resolves to a remote-ref entry rather than a local live value.");
  cls.method(
      "remote_entries",
      [](const Registry& registry) {
        auto entries = bridge::block_on_context(registry->remote_entries());
        nb::list out;
        for (const auto& [key, descriptor] : entries) {
          out.append(nb::make_tuple(registry_key_object(key), remote_descriptor_object(descriptor)));
        }
        return out;
      },
      nb::sig("def remote_entries(self)"),
      "Snapshot every (key, descriptor) pair currently in the remote-ref sidecar.");
  cls.method(
      "remove",
      [](const Registry& registry, nb::handle key) {
        Uuid k = key_arg(key);
        // The removed object comes back here and is released with the lock held, after every registry
        // lock is free.
        core_workflow::LiveObject removed = bridge::block_on_context(registry->remove(k));
        // Python learns only whether an object was there; the object itself is not returned, and
        // `removed` lets go of it as the lambda ends.
        return removed != nullptr;
      },
      nb::arg("key").none(), nb::sig("def remove(self, key)"),
      "Remove a single entry. Returns `True` if the key was present.\n\n"
      "Also clears any matching serializable, lifetime and remote-ref sidecar entries.");
  cls.method(
      "drain", [](const Registry& registry) { return bridge::block_on_context(registry->drain()); },
      nb::sig("def drain(self)"),
      "Drain all entries (main map and every sidecar). Returns the number of entries removed\n"
      "from the main map.");
  cls.method(
      "clear_on_context_drop",
      [](const Registry& registry, nb::handle owns_registry) {
        // Converted on its own line first, because a NumPy conversion can raise and must do so
        // before anything is purged.
        bool owns = owns_registry_arg(owns_registry);
        return bridge::block_on_context(registry->clear_on_context_drop(owns));
      },
      nb::arg("owns_registry").none(), nb::sig("def clear_on_context_drop(self, owns_registry)"),
      "Purge all references whose lifetime policy says they should be dropped when the owning\n"
      "`Context` is dropped. Returns the number removed.\n\n"
      "Args:\n"
      "    owns_registry: mirrors whether the calling `Context` owns this registry (True when it does).");
  // Printing a handle waits on the registry just as len() does. The local copy of the shared
  // pointer keeps the registry alive for that wait.
  cls.def("__repr__", [](nb::handle self) {
    auto registry = decltype(cls)::of(self);
    return fmt::format("SessionRefRegistry(len={})", bridge::block_on_context(registry->len()));
  });
}

// Makes RegistryKey usable in dicts and sets. Equality comes from the defaulted operator== and the
// hash from the same Uuid; a field added to the struct would join equality by itself but not
// key_hash.
void register_key_class(nb::module_& m) {
  using Cls = bridge::RecordClass<PyRegistryKey>;
  Cls cls(m, "RegistryKey", kKeyDoc);
  cls.init<bridge::Converted<&PyRegistryKey::key, &uuid_arg>{}>(nb::arg("uuid_str").none());
  cls.def_static(
      "new_random", [] { return PyRegistryKey{Uuid::new_v4()}; }, nb::sig("def new_random()"),
      "Mint a fresh random key.");
  cls.str([](const PyRegistryKey& k) { return k.key.to_string(); });
  cls.repr([](const PyRegistryKey& k) { return fmt::format("RegistryKey({})", k.key.to_string()); });
  cls.equality();
  // Python treats a type that defines equality but no hash as unhashable, so this has to accompany
  // equality().
  cls.def("__hash__", [](nb::handle self) { return key_hash(Cls::of(self).key); });
}

void register_descriptor_class(nb::module_& m) {
  using D = core_workflow::RemoteRefDescriptor;
  bridge::RecordClass<PyRemoteRefDescriptor> cls(m, "RemoteRefDescriptor", kDescriptorDoc);
  // Member pointers and argument names are paired by position. The first two are both text, so
  // swapping them on one line only would exchange their values without a type error.
  cls.init<&D::origin_node_id, &D::type_tag, &D::created_at_epoch_ms>(
      nb::arg("origin_node_id").none(), nb::arg("type_tag").none(), nb::arg("created_at_epoch_ms").none());
  cls.field<&D::origin_node_id>("origin_node_id", "")
      .field<&D::type_tag>("type_tag", "")
      .field<&D::created_at_epoch_ms>("created_at_epoch_ms", "");
  cls.repr([](const D& d) {
    return fmt::format("RemoteRefDescriptor(origin_node_id={}, type_tag={}, created_at_epoch_ms={})",
                       debug_quoted(d.origin_node_id), debug_quoted(d.type_tag), d.created_at_epoch_ms);
  });
}

void register_lifetime_class(nb::module_& m) {
  LifetimeClass cls(m, "RefLifetime", kLifetimeDoc, kLifetimeNames);
  cls.def_standard(bridge::EnumEquality::kIndex);
  // The members are instances of this class, so the class is completed before they are created.
  bridge::finish_class(cls);
  // One shared object per member, held by the class: every access and lifetime_of give the same object.
  cls.add_members();
}

}  // namespace

// The handle becomes a co-owner of the registry and keeps it alive for as long as Python holds the
// object.
nb::object registry_object(core_workflow::SharedRegistry registry) {
  return nb::cast(PySessionRefRegistry{std::move(registry)});
}

nb::object registry_key_object(const Uuid& key) { return nb::cast(PyRegistryKey{key}); }

nb::object remote_descriptor_object(const core_workflow::RemoteRefDescriptor& record) {
  return nb::cast(PyRemoteRefDescriptor{record});
}

// Looks up a member made by register_lifetime_class, so that registration has to come first.
nb::object lifetime_object(core_workflow::RefLifetime lifetime) { return LifetimeClass::member(lifetime); }

// The registry methods use the three other classes only when called, so it is enough that all four
// are registered before Python makes its first call.
void register_session_registry(nb::module_& m) {
  register_registry_class(m);
  register_key_class(m);
  register_descriptor_class(m);
  register_lifetime_class(m);
}

}  // namespace travik::python::workflow
