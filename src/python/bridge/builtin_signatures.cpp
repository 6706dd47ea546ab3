// The text-signature pass: interpreter builtins in place of nanobind's function objects.
//
// Every replaced function becomes a builtin function (PyCFunction, METH_FASTCALL | METH_KEYWORDS) whose
// internal doc is "name(args)\n--\n\ntext"; the interpreter derives `__text_signature__` "(args)" and
// `__doc__` (the text, None when empty) from it. What the interpreter gives each kind:
//   module function  __self__ the module (as for `len`), __name__ and __qualname__ "lookup_pricing",
//                    __module__ "travik" (the module name passed at creation).
//   static method    stored as staticmethod(builtin with METH_STATIC), as a type's own static methods
//                    are: __self__ None, __qualname__ "ChatMessage.user" (the builtin was created with
//                    the class, which the interpreter uses for the qualified name), __module__ "travik"
//                    (the interpreter's own static methods carry None).
//   instance method  `Class.method` is a builtin with METH_STATIC created with the class: __self__ None,
//                    __qualname__ "ChatWindow.add", __module__ "travik", text signature "($self, message)",
//                    so `inspect.signature` gives "(self, /, message)". `instance.method` is a bound
//                    method of that builtin, whose signature drops the receiver: "(message)".
// The interpreter's own instance methods are method descriptors (`str.upper`: __qualname__ "str.upper",
// __objclass__ the class, no __module__ attribute; bound, a builtin with __self__ the instance and
// __module__ None). A method descriptor checks the receiver's class before the call, with its own text
// ("descriptor 'add' for 'ChatWindow' objects doesn't apply to a 'int' object"); the binding layer checks
// receivers itself, with its own texts, so the class holds a binder instead (the shape of the
// interpreter's `instancemethod`): read from the class it gives the builtin, read from an instance a
// bound method, and called as a method (the interpreter's fast path for `instance.method(...)`, flagged
// Py_TPFLAGS_METHOD_DESCRIPTOR) it forwards the receiver and arguments as they are, without allocating.
//
// A builtin's C function is never passed the builtin itself, so it cannot find the nanobind function from
// its arguments: each builtin gets its own C function from a fixed table of template instances, and
// instance I forwards to target I with one vectorcall. Arguments, defaults, keywords and every error come
// from that forwarded call. Targets and method definitions live for the process.
//
// nanobind trampolines (NB_TRAMPOLINE) take any class attribute that is not one of nanobind's function
// objects for a Python override; the binding layer uses none, and a class that needs one must stay out of
// this pass.
#include "python/bridge/builtin_signatures.h"

#include "python/bridge/call_shape.h"

#include <nanobind/stl/string.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace nb = nanobind;

namespace travik::python::bridge {

namespace {

// Room for every function and method the module defines, with a wide margin; the pass refuses to run
// past it rather than leave names without signatures.
constexpr std::size_t kSlotCount = 2048;

struct Target {
  PyObject* callable;      // the nanobind function, owned for the life of the process
  vectorcallfunc call;     // its vectorcall entry
  const CallShape* shape;  // its parameters, to word a call that does not bind (leaked with the target)
};

// A failed forwarded call: nanobind's overload failure becomes the interpreter's argument text when the
// arguments do not bind.
PyObject* checked(const Target& target, PyObject* result, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  if (result == nullptr && target.shape != nullptr)
    explain_call(*target.shape, args, static_cast<Py_ssize_t>(nargs), kwnames);
  return result;
}

Target g_targets[kSlotCount];  // trivially destructible: builtins may outlive static destructors
std::size_t g_targets_used = 0;

// METH_FASTCALL | METH_KEYWORDS. `self` is the module for module functions and null otherwise (METH_STATIC):
// an instance method's receiver arrives as the first argument, as nanobind's methods take it.
template <std::size_t I>
PyObject* forward(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Target& target = g_targets[I];
  const auto count = static_cast<std::size_t>(nargs);
  return checked(target, target.call(target.callable, args, count, kwnames), args, count, kwnames);
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t... I>
constexpr std::array<FastCall, sizeof...(I)> make_forwarders(std::index_sequence<I...>) {
  return {&forward<I>...};
}

constexpr std::array<FastCall, kSlotCount> kForwarders = make_forwarders(std::make_index_sequence<kSlotCount>{});

// ---- The binder: what a class holds for an instance method ----

struct Binder {
  PyObject_HEAD vectorcallfunc vectorcall;  // binder_call
  PyObject* function;                       // the builtin (owned): what `Class.method` gives
  Target target;
};

// Called as a method: args[0] is the receiver. The caller's PY_VECTORCALL_ARGUMENTS_OFFSET passes on.
PyObject* binder_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Target& target = reinterpret_cast<Binder*>(self)->target;
  return checked(target, target.call(target.callable, args, nargsf, kwnames), args, PyVectorcall_NARGS(nargsf),
                 kwnames);
}

PyObject* binder_get(PyObject* self, PyObject* instance, PyObject*) {
  PyObject* function = reinterpret_cast<Binder*>(self)->function;
  if (instance == nullptr) return Py_NewRef(function);
  return PyMethod_New(function, instance);
}

// `__name__`, `__qualname__`, `__text_signature__`, ... are the builtin's.
PyObject* binder_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(reinterpret_cast<Binder*>(self)->function, name);
}

PyObject* binder_doc(PyObject* self, void*) {
  return PyObject_GetAttrString(reinterpret_cast<Binder*>(self)->function, "__doc__");
}

PyObject* binder_func(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Binder*>(self)->function); }

int binder_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<Binder*>(self)->function);
  return 0;
}

void binder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<Binder*>(self)->function);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* binder_type() {
  static PyTypeObject* type = [] {
    static PyGetSetDef getset[] = {
        {"__doc__", binder_doc, nullptr, nullptr, nullptr},
        {"__func__", binder_func, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Binder, vectorcall)), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(binder_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(binder_traverse)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(binder_get)},
        {Py_tp_getattro, reinterpret_cast<void*>(binder_getattro)},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec spec = {"travik.method_binder", sizeof(Binder), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // leaked: lives as long as the process
  }();
  if (type == nullptr) throw nb::python_error();
  return type;
}

nb::object make_binder(nb::handle function, const Target& target) {
  PyTypeObject* type = binder_type();
  auto* binder = PyObject_GC_New(Binder, type);
  if (binder == nullptr) throw nb::python_error();
  binder->vectorcall = binder_call;
  binder->function = Py_NewRef(function.ptr());
  binder->target = target;
  PyObject_GC_Track(binder);
  return nb::steal(reinterpret_cast<PyObject*>(binder));
}

// ---- Construction: calling the class ----

// nanobind constructs through the class's own vectorcall entry, which calls its `__init__` directly, not
// the attribute this pass replaces; the entry is wrapped so a call that does not bind gets the same texts.
struct Constructor {
  vectorcallfunc original;
  CallShape shape;  // the receiver excluded: the class call passes none
};

std::unordered_map<PyTypeObject*, Constructor>& constructors() {
  static auto* table = new std::unordered_map<PyTypeObject*, Constructor>();  // lives with the classes
  return *table;
}

PyObject* construct(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const auto found = constructors().find(reinterpret_cast<PyTypeObject*>(type));
  if (found == constructors().end()) {
    PyErr_SetString(PyExc_SystemError, "class call entry missing");
    return nullptr;
  }
  PyObject* result = found->second.original(type, args, nargsf, kwnames);
  if (result == nullptr) explain_call(found->second.shape, args, PyVectorcall_NARGS(nargsf), kwnames);
  return result;
}

void wrap_construction(nb::handle cls, const CallShape& init_shape) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (type->tp_vectorcall == nullptr || type->tp_vectorcall == construct) return;
  CallShape shape = init_shape;
  shape.skips_receiver = false;
  constructors().emplace(type, Constructor{type->tp_vectorcall, std::move(shape)});
  type->tp_vectorcall = construct;
}

// ---- Signature lines ----

bool is_nanobind_function(nb::handle value) {  // m.def, cls.def_static
  return std::string_view(Py_TYPE(value.ptr())->tp_name) == "nanobind.nb_func";
}

bool is_nanobind_method(nb::handle value) {  // cls.def
  return std::string_view(Py_TYPE(value.ptr())->tp_name) == "nanobind.nb_method";
}

bool is_dunder(std::string_view name) { return name.size() > 4 && name.starts_with("__") && name.ends_with("__"); }

// The first balanced "(...)" on a signature line such as "name(a, b=')') -> int"; brackets and quoted
// defaults are skipped. Empty when the line has none.
std::string_view parameter_list(std::string_view line) {
  const std::size_t open = line.find('(');
  if (open == std::string_view::npos) return {};
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && --depth == 0) {
      return line.substr(open, i - open + 1);
    }
  }
  return {};
}

bool is_identifier_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "(self, x)" -> "($self, x)": the first parameter is the receiver. Empty when there is none.
std::string mark_receiver(std::string_view params) {
  std::size_t first = 1;
  while (first < params.size() && params[first] == ' ') ++first;
  if (first >= params.size() || !is_identifier_start(params[first])) return {};
  return std::string(params.substr(0, first)) + "$" + std::string(params.substr(first));
}

// "(*, a=None)" -> "($self, *, a=None)": a receiver in front of a class's own signature.
std::string prepend_receiver(std::string_view params) {
  std::string_view inner = params.substr(1, params.size() - 2);
  while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
  return inner.empty() ? std::string("($self)") : "($self, " + std::string(inner) + ")";
}

// ---- The pass ----

enum class Kind { kFunction, kStatic, kMethod };

struct Definition {  // leaked: the builtin points at it for the life of the process
  std::string name;
  std::string doc;
  PyMethodDef def;
};

class Pass {
 public:
  explicit Pass(nb::module_& m) : module_(m), module_name_(m.attr("__name__")) {}

  void run() {
    nb::list items = nb::borrow<nb::dict>(module_.attr("__dict__")).items();  // a copy: names are rebound
    for (nb::handle item : items) {
      nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
      if (is_nanobind_function(value)) {
        nb::object replacement = module_function(value);
        if (replacement.is_valid()) set_attribute(module_, name, replacement);
      } else if (PyType_Check(value.ptr())) {
        replace_members(value);
      }
    }
  }

 private:
  nb::object module_function(nb::handle original) {
    auto known = module_functions_.find(original.ptr());  // the same function under two names
    if (known != module_functions_.end()) return known->second;
    nb::object replacement = from_nanobind(original, Kind::kFunction, module_);
    if (replacement.is_valid()) module_functions_.emplace(original.ptr(), replacement);
    return replacement;
  }

  // Members already replaced (a class reached under two names) are no longer nanobind objects.
  void replace_members(nb::handle cls) {
    nb::list items = nb::borrow<nb::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict).items();
    for (nb::handle item : items) {
      nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
      if (!PyUnicode_Check(name.ptr())) continue;
      const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), nullptr);
      if (utf8 == nullptr) throw nb::python_error();
      const std::string_view text = utf8;
      nb::object replacement;
      if (is_dunder(text)) {
        if (text == "__init__" && is_nanobind_method(value)) replacement = init(cls, value);
        // A `__new__` written by a family: a staticmethod of a nanobind function.
        if (text == "__new__" && PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
          nb::object function = value.attr("__func__");
          if (is_nanobind_function(function)) replacement = from_nanobind(function, Kind::kStatic, cls);
        }
      } else if (is_nanobind_method(value)) {
        replacement = from_nanobind(value, Kind::kMethod, cls);
      } else if (is_nanobind_function(value)) {
        replacement = from_nanobind(value, Kind::kStatic, cls);
      }
      if (replacement.is_valid()) set_attribute(cls, name, replacement);
    }
  }

  // A nanobind function with one overload whose signature line reads "name(args)".
  nb::object from_nanobind(nb::handle original, Kind kind, nb::handle owner) {
    nb::tuple overloads = nb::borrow<nb::tuple>(original.attr("__nb_signature__"));
    if (overloads.size() != 1) return {};
    const auto rendered = nb::cast<std::string>(original.attr("__doc__"));
    const std::string_view line = std::string_view(rendered).substr(0, rendered.find('\n'));
    std::string params(parameter_list(line));
    if (kind == Kind::kMethod && !params.empty()) params = mark_receiver(params);
    if (params.empty()) return {};
    nb::handle doc = overloads[0][1];
    return make(original, kind, owner, nb::cast<std::string>(original.attr("__name__")), params,
                doc.is_none() ? std::string() : nb::cast<std::string>(doc));
  }

  // `__init__` carries the class's own text signature. (`inspect.signature(Class)` then reads the class's
  // `__text_signature__`: it passes over an `__init__` that is a builtin.)
  nb::object init(nb::handle cls, nb::handle original) {
    if (nb::borrow<nb::tuple>(original.attr("__nb_signature__")).size() != 1) return {};
    nb::object signature = cls.attr("__text_signature__");
    if (!nb::isinstance<nb::str>(signature)) return {};
    const auto text = nb::cast<std::string>(signature);
    const std::string_view params = parameter_list(text);
    if (params.size() != text.size()) return {};
    const std::string receiver_params = prepend_receiver(params);
    nb::object replacement = make(original, Kind::kMethod, cls, "__init__", receiver_params, "");
    if (replacement.is_valid()) wrap_construction(cls, call_shape(Kind::kMethod, cls, "__init__", receiver_params));
    return replacement;
  }

  nb::object make(nb::handle original, Kind kind, nb::handle owner, std::string name, const std::string& params,
                  const std::string& doc) {
    vectorcallfunc call = PyVectorcall_Function(original.ptr());
    if (call == nullptr) return {};
    if (g_targets_used == kSlotCount) {
      PyErr_SetString(PyExc_RuntimeError, "too many functions for the text-signature table");
      throw nb::python_error();
    }
    const std::size_t slot = g_targets_used++;
    g_targets[slot] = Target{Py_NewRef(original.ptr()), call, new CallShape(call_shape(kind, owner, name, params))};

    auto* definition = new Definition{std::move(name), {}, {}};
    definition->doc = definition->name + params + "\n--\n\n" + doc;
    const int flags = METH_FASTCALL | METH_KEYWORDS | (kind == Kind::kFunction ? 0 : METH_STATIC);
    definition->def = PyMethodDef{definition->name.c_str(),
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kForwarders[slot])), flags,
                                  definition->doc.c_str()};

    // Module functions are bound to the module; the others are created with their class, which only names them.
    nb::handle self = kind == Kind::kFunction ? nb::handle(module_) : owner;
    nb::object function = nb::steal(PyCFunction_NewEx(&definition->def, self.ptr(), module_name_.ptr()));
    if (!function.is_valid()) throw nb::python_error();
    switch (kind) {
      case Kind::kFunction: return function;
      case Kind::kStatic: {
        PyObject* method = PyStaticMethod_New(function.ptr());
        if (method == nullptr) throw nb::python_error();
        return nb::steal(method);
      }
      case Kind::kMethod: return make_binder(function, g_targets[slot]);
    }
    return {};
  }

  // What the argument texts call the function: "step()", "ChatMessage.user()", and for a constructor
  // "Workflow.__new__()". Methods and `__new__` take their receiver first.
  CallShape call_shape(Kind kind, nb::handle owner, const std::string& name, const std::string& params) const {
    std::string display = name + "()";
    if (kind != Kind::kFunction) {
      const auto class_name = nb::cast<std::string>(owner.attr("__name__"));
      display = class_name + "." + (name == "__init__" ? std::string("__new__") : name) + "()";
    }
    return parse_call_shape(std::move(display), params, kind == Kind::kMethod || name == "__new__");
  }

  static void set_attribute(nb::handle owner, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(owner.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
  }

  nb::module_& module_;
  nb::object module_name_;
  std::unordered_map<PyObject*, nb::object> module_functions_;
};

}  // namespace

void install_builtin_signatures(nb::module_& m) { Pass(m).run(); }

}  // namespace travik::python::bridge
