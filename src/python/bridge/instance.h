#pragma once
// Instance checks of arguments and receivers, with the binding layer's texts:
//   "'int' object is not an instance of 'ImageSource'", "'None' is not an instance of 'ImageSource'",
// wrapped as "argument 'source': ..." when the object was a named argument. Raised as TypeError.

#include <nanobind/nanobind.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace travik::python::bridge {

// `argument` may be null (a receiver): the text is then not wrapped.
[[noreturn]] void raise_not_instance(nanobind::handle object, const char* class_name, const char* argument);

// The same, the class name read from the bound `type`.
[[noreturn]] void raise_not_instance_of(nanobind::handle object, nanobind::handle type, const char* argument);

// The object's type's qualified name, or "<failed to extract type name>".
std::string qualified_type_name(nanobind::handle object);

// TypeError "'X' object is not initialized": an instance made by `X.__new__(X)` whose constructor never
// ran holds no record to read.
[[noreturn]] void raise_not_initialized(nanobind::handle object, const char* argument);

// The checks read the class name from the bound type T, so no name is spelled beside T.
template <class T>
T& arg_instance(nanobind::handle object, const char* argument) {
  if (!nanobind::isinstance<T>(object)) raise_not_instance_of(object, nanobind::type<T>(), argument);
  if (!nanobind::inst_ready(object)) raise_not_initialized(object, argument);
  return *nanobind::inst_ptr<T>(object);
}

template <class T>
T& self_instance(nanobind::handle self) {
  if (!nanobind::isinstance<T>(self)) raise_not_instance_of(self, nanobind::type<T>(), nullptr);
  if (!nanobind::inst_ready(self)) raise_not_initialized(self, nullptr);
  return *nanobind::inst_ptr<T>(self);
}

// An instance of T or of a Python subclass of it, for classes open to subclassing. A subclass whose own
// `__init__` skipped the base one holds no state yet: it gets T's default state, completed by `fresh(T&)`
// (the state Python construction gives), and is marked ready.
template <class T, class Fresh>
T& base_instance(nanobind::handle object, const char* argument, Fresh fresh) {
  if (!nanobind::isinstance<T>(object)) raise_not_instance_of(object, nanobind::type<T>(), argument);
  T* state = nanobind::inst_ptr<T>(object);
  if (!nanobind::inst_ready(object)) {
    new (state) T();
    fresh(*state);
    nanobind::inst_mark_ready(object);
  }
  return *state;
}
template <class T>
T& base_instance(nanobind::handle object, const char* argument) {
  return base_instance<T>(object, argument, [](T&) {});
}

// Refuses an object that is neither a str nor passes the interpreter's sequence check with the class text
// naming Sequence ("'set' object is not an instance of 'Sequence'"); a str is left to the caller's
// conversion, which refuses it as a text.
void require_sequence(nanobind::handle object, const char* argument);

// A sequence of texts with the class texts throughout: a str is refused as a text, a non-sequence as not a
// Sequence, an item that is not a str as not a 'str'.
std::vector<std::string> arg_text_sequence(nanobind::handle sequence, const char* argument);

// The items of a sequence that is not a str, as new references.
std::vector<nanobind::object> arg_sequence_items(nanobind::handle sequence, const char* argument);

// The items of a sequence argument (never a str), with arg_sequence_items' refusals, each alive while this lives
// and no Python code runs: an exact list or tuple is read in place, any other sequence's items are fetched first.
class SequenceItems {
 public:
  SequenceItems(nanobind::handle sequence, const char* argument);
  SequenceItems(const SequenceItems&) = delete;
  SequenceItems& operator=(const SequenceItems&) = delete;

  std::size_t size() const { return size_; }
  PyObject* const* begin() const { return items_; }
  PyObject* const* end() const { return items_ + size_; }

 private:
  std::vector<nanobind::object> fetched_;
  std::vector<PyObject*> fetched_items_;
  PyObject* const* items_ = nullptr;
  std::size_t size_ = 0;
};

// Copies of the records of such a sequence's items (`T::record`); `arg_opt_record_list` also takes None, as an
// empty list. Each record is copied while its item is held: a sequence may make its items as they are read.
template <class T>
auto arg_record_list(nanobind::handle sequence, const char* argument) {
  std::vector<std::remove_cvref_t<decltype(std::declval<const T&>().record)>> out;
  SequenceItems items(sequence, argument);
  out.reserve(items.size());
  for (PyObject* item : items) out.push_back(arg_instance<T>(item, argument).record);
  return out;
}
template <class T>
auto arg_opt_record_list(nanobind::handle sequence, const char* argument) {
  if (sequence.is_none()) return decltype(arg_record_list<T>(sequence, argument)){};
  return arg_record_list<T>(sequence, argument);
}

}  // namespace travik::python::bridge
