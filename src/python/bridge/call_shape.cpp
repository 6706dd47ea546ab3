/*
 * Explains a failed call by replaying Python's argument binding against a parsed signature.
 * parse_call_shape splits the parameter list at its top-level commas and turns the pieces into
 * flags and parameters. After a failure, explain_call confirms which error is pending, sets it
 * aside and lets binding_fault work from the argument count and keyword names alone; argument
 * values are not looked at. A fault found becomes a new TypeError, otherwise the pending error
 * goes back unchanged.
 */
#include "python/bridge/call_shape.h"

#include <algorithm>

#include <fmt/format.h>

#include <cstddef>
#include <optional>

namespace travik::python::bridge {

namespace {

// The top-level pieces of "(a, b='x, y', *, c)", trimmed.
std::vector<std::string_view> split_parameters(std::string_view list) {
  std::vector<std::string_view> out;
  // The first and last characters are dropped unchecked as the parentheses, so a shorter text has
  // nothing inside to split.
  if (list.size() < 2) return out;
  std::string_view inner = list.substr(1, list.size() - 2);
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  auto push = [&](std::size_t end) {
    std::string_view piece = inner.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    // Empty pieces are dropped, so "()" yields no parameters and a trailing comma adds none.
    if (!piece.empty()) out.push_back(piece);
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote != 0) {
      // Skips the escaped character, so a \' inside a default does not end the string early.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      push(i);
      start = i + 1;
    }
  }
  // No comma follows the last piece, so it is pushed here.
  push(inner.size());
  return out;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

std::string missing(const CallShape& shape, const std::vector<std::string_view>& names, const char* kind) {
  return fmt::format("{} missing {} required {} argument{}: {}", shape.display_name, names.size(), kind,
                     names.size() == 1 ? "" : "s", quoted_names(names));
}

// The parser's text for arguments that do not bind to `shape`, or nothing when they bind.
std::optional<std::string> binding_fault(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  // required_positional is the position of the last positional parameter without a default, not a
  // count of such parameters. For "(a, b=1, *, c)" the capacity is 2 and the required number 1, so
  // three positional arguments give "takes from 1 to 2 positional arguments but 3 were given".
  std::size_t positional_capacity = 0, required_positional = 0;
  for (const auto& p : shape.parameters) {
    if (p.keyword_only) break;
    ++positional_capacity;
    if (!p.has_default) required_positional = positional_capacity;
  }
  const auto given = static_cast<std::size_t>(nargs);
  if (!shape.var_positional && given > positional_capacity) {
    const char* verb = given == 1 ? "was" : "were";
    if (required_positional != positional_capacity) {
      return fmt::format("{} takes from {} to {} positional arguments but {} {} given", shape.display_name,
                         required_positional, positional_capacity, given, verb);
    }
    return fmt::format("{} takes {} positional arguments but {} {} given", shape.display_name, positional_capacity,
                       given, verb);
  }
  std::vector<bool> bound(shape.parameters.size(), false);
  // With *args, `given` may exceed the capacity; the surplus binds to no named parameter and must
  // not mark the keyword-only ones that follow.
  for (std::size_t i = 0; i < given && i < positional_capacity; ++i) bound[i] = true;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    // The Python error this leaves set is cleared by explain_call, which then keeps the original
    // one.
    if (name == nullptr) return std::nullopt;
    std::optional<std::size_t> index;
    // Positional-only names are passed over, so such a keyword falls into **kwargs when there is
    // one and is otherwise unexpected.
    for (std::size_t i = 0; i < shape.parameters.size(); ++i)
      if (!shape.parameters[i].positional_only && shape.parameters[i].name == name) index = i;
    if (!index) {
      if (shape.var_keyword) continue;
      return fmt::format("{} got an unexpected keyword argument '{}'", shape.display_name, name);
    }
    // For "(a)" called as f(1, a=2), the positional argument has already bound index 0, so the
    // keyword is a second value.
    if (bound[*index]) return fmt::format("{} got multiple values for argument '{}'", shape.display_name, name);
    bound[*index] = true;
  }
  // Missing positional parameters are reported first; missing keyword-only ones are named only
  // when no positional one is missing.
  std::vector<std::string_view> positional, keyword_only;
  for (std::size_t i = 0; i < shape.parameters.size(); ++i) {
    const auto& p = shape.parameters[i];
    if (bound[i] || p.has_default) continue;
    (p.keyword_only ? keyword_only : positional).push_back(p.name);
  }
  if (!positional.empty()) return missing(shape, positional, "positional");
  if (!keyword_only.empty()) return missing(shape, keyword_only, "keyword");
  return std::nullopt;
}

bool is_overload_failure() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the error indicator, so that PyObject_Str can run; the error is put back
  // before returning.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  bool matches = false;
  if (PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    // `utf8` points into `text`, so the search must finish before the reference is dropped.
    matches =
        utf8 != nullptr && std::string_view(utf8).find("incompatible function arguments") != std::string_view::npos;
    Py_DECREF(text);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return matches;
}

}  // namespace

CallShape parse_call_shape(std::string display_name, std::string_view parameter_list, bool skip_first) {
  CallShape shape;
  shape.display_name = std::move(display_name);
  shape.skips_receiver = skip_first;
  auto pieces = split_parameters(parameter_list);
  bool keyword_only = false;
  for (std::size_t i = skip_first && !pieces.empty() ? 1 : 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // "/" applies backwards, to the parameters already collected.
    if (piece == "/") {
      for (auto& p : shape.parameters) p.positional_only = true;
    } else if (piece == "*") {
      keyword_only = true;
    } else if (piece.starts_with("**")) {
      shape.var_keyword = true;
    } else if (piece.starts_with("*")) {
      shape.var_positional = true;
      keyword_only = true;
    } else {
      CallShape::Parameter p;
      // In "b: int = 1" the colon at 1 comes before the equals sign at 7, so the name is "b". With
      // neither present both are npos and the whole piece is the name.
      const std::size_t equals = piece.find('=');
      p.has_default = equals != std::string_view::npos;
      std::string_view name = piece.substr(0, std::min(equals, piece.find(':')));
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      p.name = std::string(name);
      p.keyword_only = keyword_only;
      shape.parameters.push_back(std::move(p));
    }
  }
  return shape;
}

void explain_call(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  if (!is_overload_failure()) return;
  if (shape.skips_receiver) {
    // Without a positional argument there is no receiver to drop, and the count would turn
    // negative.
    if (nargs == 0) return;
    ++args;
    --nargs;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  auto fault = binding_fault(shape, args, nargs, kwnames);
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  if (!fault) {
    // Restoring hands the three references back to the interpreter; on the other path they must be
    // released here.
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_TypeError, fault->c_str());
}

}  // namespace travik::python::bridge
