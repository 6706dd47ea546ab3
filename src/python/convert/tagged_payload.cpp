// Writing and reading type-tagged payloads, and the process-wide type tag pool.
#include "python/bridge/errors.h"
#include "python/convert/tagged_payload.h"

#include "python/convert/json_value.h"
#include "python/bridge/exception_text.h"
#include "workflow/tagged_payload.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace travik::python::convert {
namespace {

constexpr std::string_view kUnknown = "<unknown>";
constexpr const char* kSerializeHook = "__travik_serialize__";
constexpr const char* kDeserializeHook = "__travik_deserialize__";

struct TagPool {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::mutex mutex;
  // Node-based: a stored string never moves, so views of it stay valid as the set grows.
  std::unordered_set<std::string, Hash, std::equal_to<>> tags;
};

TagPool& tag_pool() {
  static auto* pool = new TagPool();  // never destroyed: pooled views live until the process ends
  return *pool;
}

// The text of a type attribute that is a str, else "<unknown>"; the error is discarded.
std::string type_attr_text(nb::handle type, const char* name) {
  nb::object value = nb::steal(PyObject_GetAttrString(type.ptr(), name));
  if (!value.is_valid() || !PyUnicode_Check(value.ptr())) {
    PyErr_Clear();
    return std::string(kUnknown);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::string(kUnknown);
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// bytes, bytearray, or any other non-str sequence of integers 0..255; nullopt otherwise (error cleared).
std::optional<std::string> hook_result_bytes(nb::handle result) {
  PyObject* object = result.ptr();
  if (PyBytes_Check(object)) {
    return std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  }
  if (PyByteArray_Check(object)) {
    return std::string(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
  }
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return std::nullopt;
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(object, i));
    const long value = item.is_valid() ? PyLong_AsLong(item.ptr()) : -1;
    if (PyErr_Occurred() || value < 0 || value > 255) {
      PyErr_Clear();
      return std::nullopt;
    }
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// The position and kind of the first invalid UTF-8 sequence, or nullopt for valid text.
std::optional<std::string> utf8_fault(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++pos;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", pos);
    }
    if (pos + length > text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[pos + k]);
      if ((next & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, pos);
      code = code << 6 | (next & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, pos);
    }
    pos += length;
  }
  return std::nullopt;
}

// The entry `name` of the module's own namespace. Not getattr: a module-level __getattr__ may import
// (concurrent.futures loads multiprocessing for ProcessPoolExecutor), and the data must not cause that.
// Raises the AttributeError getattr would have raised for a missing name.
nb::object namespace_entry(nb::handle module, const std::string& module_path, const std::string& name) {
  nb::object names = nb::steal(PyObject_GenericGetDict(module.ptr(), nullptr));
  if (!names.is_valid()) throw nb::python_error();
  PyObject* entry = PyDict_GetItemWithError(names.ptr(), nb::str(name.c_str(), name.size()).ptr());
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw nb::python_error();
    bridge::raise_attribute_error(fmt::format("module '{}' has no attribute '{}'", module_path, name));
  }
  return nb::borrow(entry);
}

// Resolves the tag to a loaded class and calls its hook on the body. Interpreter lock held.
Result<std::shared_ptr<const PySessionRefSerializable>, TaggedPayloadError> reconstruct(std::string_view tag,
                                                                                        std::string_view body) {
  const std::size_t dot = tag.rfind('.');
  const std::string module_path(dot == std::string_view::npos ? std::string_view() : tag.substr(0, dot));
  const std::string name(dot == std::string_view::npos ? tag : tag.substr(dot + 1));
  auto payload_error = [&](std::string cause) { return fail(TaggedPayloadError{std::string(tag), std::move(cause)}); };

  // Payloads come from snapshots and peers, so the data must not choose what gets imported: only modules the
  // application has already loaded are searched.
  nb::object module = nb::steal(PyImport_GetModule(nb::str(module_path.c_str(), module_path.size()).ptr()));
  if (!module.is_valid()) {
    PyErr_Clear();
    return payload_error(fmt::format(
        "ImportError: module '{}' is not loaded (type tags resolve only in imported modules)", module_path));
  }

  nb::object target;
  try {
    target = namespace_entry(module, module_path, name);
  } catch (nb::python_error& error) {
    return payload_error(
        fmt::format("failed to resolve `{}` while looking up {}: {}", name, tag, bridge::exception_text(error)));
  }

  try {
    if (!PyType_Check(target.ptr())) {
      bridge::raise_type_error(fmt::format("'{}' is not a class", tag));
    }
    nb::object hook = target.attr(kDeserializeHook);
    nb::object restored = hook(nb::bytes(body.data(), body.size()));
    return std::make_shared<const PySessionRefSerializable>(std::string(body), std::move(restored),
                                                            intern_type_tag(tag));
  } catch (nb::python_error& error) {
    return payload_error(
        fmt::format("{} raised while reconstructing {}: {}", kDeserializeHook, tag, bridge::exception_text(error)));
  }
}

}  // namespace

std::string TaggedPayloadError::display() const {
  return fmt::format("session ref serialization failed for type_tag {}: {}", type_tag, cause);
}

Result<std::string, TaggedPayloadError> PySessionRefSerializable::serialize() const {
  auto payload = travik::workflow::write_tagged_payload(type_tag_, body_);
  if (!payload) return fail(TaggedPayloadError{std::string(type_tag_), std::move(payload.error())});
  return std::move(*payload);
}

std::shared_ptr<const PySessionRefSerializable> serialize_with_type_tag(nb::handle object) {
  nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())));
  // Interned before the hook runs, so the tag stays pooled even when the hook fails.
  const std::string_view tag =
      intern_type_tag(fmt::format("{}.{}", type_attr_text(type, "__module__"), type_attr_text(type, "__qualname__")));

  nb::object result = nb::steal(PyObject_CallMethod(object.ptr(), kSerializeHook, nullptr));
  if (!result.is_valid()) throw nb::python_error();

  std::optional<std::string> body = hook_result_bytes(result);
  if (!body) {
    const std::string type_name = type_name_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr()))));
    bridge::raise_type_error(fmt::format("{} on {} must return bytes, got {}", kSerializeHook, tag, type_name));
  }
  return std::make_shared<const PySessionRefSerializable>(std::move(*body), nb::borrow(object), tag);
}

Result<std::shared_ptr<const PySessionRefSerializable>, TaggedPayloadError> deserialize_with_type_tag(
    std::string_view payload) {
  auto unknown_tag_error = [](std::string cause) {
    return fail(TaggedPayloadError{std::string(kUnknown), std::move(cause)});
  };
  auto parts = travik::workflow::read_tagged_payload(payload);
  if (!parts) return unknown_tag_error(std::move(parts.error()));
  if (auto fault = utf8_fault(parts->tag)) return unknown_tag_error(std::move(*fault));

  nb::gil_scoped_acquire gil;
  return reconstruct(parts->tag, parts->body);
}

std::string_view intern_type_tag(std::string_view tag) {
  auto& pool = tag_pool();
  std::lock_guard lock(pool.mutex);
  auto found = pool.tags.find(tag);
  if (found == pool.tags.end()) found = pool.tags.emplace(tag).first;
  return *found;
}

}  // namespace travik::python::convert
