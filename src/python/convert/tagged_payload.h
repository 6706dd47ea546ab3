#pragma once
// Type-tagged payloads: how an object whose class defines `__travik_serialize__` and `__travik_deserialize__`
// survives a workflow snapshot as a session reference.
//
// The payload's layout is the engine's (workflow/tagged_payload.h): here the type tag is "module.qualname" and
// the body exactly the bytes `__travik_serialize__` returned.

#include "base/result.h"
#include "python/bridge/py_ref.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>

namespace travik::python::convert {

namespace nb = nanobind;

// A payload that could not be written or read back.
struct TaggedPayloadError {
  std::string type_tag;  // "<unknown>" when the payload's tag could not be read
  std::string cause;

  [[nodiscard]] std::string display() const;
};

// A hooked object with its serialized body. Shared between threads; nothing in it changes after construction,
// and it may be dropped on any thread.
class PySessionRefSerializable {
 public:
  PySessionRefSerializable(std::string body, nb::object object, std::string_view type_tag)
      : body_(std::move(body)), object_(bridge::PyRef::steal(std::move(object))), type_tag_(type_tag) {}

  [[nodiscard]] const std::string& body() const noexcept { return body_; }
  // A new reference to the live object; interpreter lock held.
  [[nodiscard]] nb::object object() const { return object_.object(); }
  // The pooled tag text, valid for the life of the process. No interpreter lock needed.
  [[nodiscard]] std::string_view travik_type_tag() const noexcept { return type_tag_; }
  // The payload bytes. No interpreter lock needed.
  [[nodiscard]] Result<std::string, TaggedPayloadError> serialize() const;

 private:
  std::string body_;
  bridge::PyRef object_;
  std::string_view type_tag_;
};

// Builds the value for `object` (interpreter lock held): interns the type tag, then calls the object's
// `__travik_serialize__`. Throws nb::python_error with the hook's own exception, or a TypeError when the hook's
// result is not bytes, a bytearray or another sequence of integers 0..255 (a str is refused).
[[nodiscard]] std::shared_ptr<const PySessionRefSerializable> serialize_with_type_tag(nb::handle object);

// Reads a payload back. Callable on any thread: takes the interpreter lock itself (re-entrantly) after checking
// the layout. The tag must name a class whose module is already imported (nothing is imported here) and that
// defines `__travik_deserialize__`, which is called with the body as `bytes`.
[[nodiscard]] Result<std::shared_ptr<const PySessionRefSerializable>, TaggedPayloadError> deserialize_with_type_tag(
    std::string_view payload);

// The permanent pooled copy of a tag text. Thread-safe; the pool only grows.
[[nodiscard]] std::string_view intern_type_tag(std::string_view tag);

}  // namespace travik::python::convert
