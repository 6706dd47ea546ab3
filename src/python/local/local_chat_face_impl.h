/*
 * Binds the shared chat methods to one engine's Python class, as thin lambdas that unwrap the
 * Python object and forward to the functions in detail. Calls that generate text go to the
 * wrapper's completion model, while loading and its status go to its local model. The caller must
 * have defined the constructor already, because the function ends by finishing the class.
 */
#pragma once
// The template part of local_chat_face.h: method definitions that forward to the shared non-template code.

#include <nanobind/stl/string.h>

#include "python/bridge/classes.h"
#include "python/bridge/instance.h"

namespace travik::python::local {

template <int Tag>
void define_local_chat_face(nanobind::class_<PyLocalChat<Tag>>& cls, const LocalChatTexts& texts) {
  namespace nb = nanobind;
  using Py = PyLocalChat<Tag>;
  // Copied out of texts so that the lambdas hold the plain pointer and not a reference to the
  // struct, which may be gone by the time Python calls them.
  const detail::RaiseText raise_error_text = texts.raise_error_text;
  cls.def(
      "complete",
      [raise_error_text](nb::handle self, nb::handle messages, nb::handle options) {
        // Self arrives as a bare handle, so self_instance does the type check against this tag's
        // wrapper before the model is read.
        return detail::local_complete(bridge::self_instance<Py>(self).model, messages, options, raise_error_text);
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def complete(self, messages, options=None)"), texts.complete_doc);
  cls.def(
      "stream",
      [raise_error_text](nb::handle self, nb::handle messages, nb::handle on_chunk, nb::handle options) {
        return detail::local_stream(bridge::self_instance<Py>(self).model, messages, on_chunk, options,
                                    raise_error_text);
      },
      nb::arg("messages").none(), nb::arg("on_chunk").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def stream(self, messages, on_chunk, options=None)"), texts.stream_doc);
  cls.def(
      "load",
      [raise_error_text](nb::handle self) {
        return detail::local_load(bridge::self_instance<Py>(self).local, raise_error_text);
      },
      nb::sig("def load(self)"), texts.load_doc);
  cls.def(
      "unload", [](nb::handle self) { return detail::local_unload(bridge::self_instance<Py>(self).local); },
      nb::sig("def unload(self)"), texts.unload_doc);
  cls.def(
      "is_loaded", [](nb::handle self) { return detail::local_is_loaded(bridge::self_instance<Py>(self).local); },
      nb::sig("def is_loaded(self)"), texts.is_loaded_doc);
  bridge::def_getter(
      cls, "model_id", [](nb::handle self) { return bridge::self_instance<Py>(self).model_id; }, texts.model_id_doc);
  // Only the pointer is captured, so the name's characters must live as long as the class; a
  // string literal does.
  const char* name = texts.name;
  cls.def("__repr__", [name](nb::handle self) {
    return std::string(name) + "(model_id='" + bridge::self_instance<Py>(self).model_id + "')";
  });
  // Comes last, once every method and the repr are in place.
  bridge::finish_class(cls);
}

}  // namespace travik::python::local
