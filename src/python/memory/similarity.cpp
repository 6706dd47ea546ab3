// The five similarity and SimHash text functions: plain synchronous calls on the calling thread.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/debug_text.h"
#include "memory/hash/simhash.h"
#include "memory/memory.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/py_text.h"
#include "python/bridge/typed_call.h"
#include "python/memory/records.h"

namespace travik::python::memory {

namespace nb = nanobind;
namespace core_hash = travik::memory::hash;
using core_hash::u128;

namespace {

// A Python int of 0 to 2^128 - 1: ValueError when negative (the interpreter's), OverflowError above.
u128 int_to_u128(nb::handle value, const char* name) {
  // Accepts whatever implements __index__, not just int, and gives a real int for the steps below.
  // A float has no __index__ and is refused.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) {
    // The interpreter's own exception is dropped first, since the error raised next names the
    // argument. This also replaces an exception thrown inside a custom __index__.
    PyErr_Clear();
    bridge::raise_argument_error(
        name, fmt::format("'{}' object cannot be interpreted as an integer", Py_TYPE(value.ptr())->tp_name));
  }
  // The sign has to be tested before the size, because bit_length ignores it: -5 has a bit length
  // of 3 and would pass the check below.
  if (PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT) == 1) {
    bridge::raise_value_error("can't convert negative int to unsigned");
  }
  // The size is measured on the Python int, before anything is narrowed to a C type. 2^128 - 1 has
  // 128 bits and passes; 2^128 has 129 and is refused.
  const std::int64_t bits = PyLong_AsLongLong(nb::steal(PyObject_CallMethod(index.ptr(), "bit_length", nullptr)).ptr());
  if (bits > 128) {
    bridge::raise_overflow_error("Python int larger than 128 bits");
  }
  // The value is split into two 64-bit halves. After the range check the shifted half fits 64
  // bits, but the lower half must be masked, because PyLong_AsUnsignedLongLong fails on a larger
  // int instead of truncating it.
  nb::object high = nb::steal(PyNumber_Rshift(index.ptr(), nb::int_(64).ptr()));
  nb::object mask = nb::steal(PyLong_FromUnsignedLongLong(~0ULL));
  nb::object low = nb::steal(PyNumber_And(index.ptr(), mask.ptr()));
  // The cast comes before the shift, as shifting a 64-bit value by 64 is undefined in C++. For
  // 2^64 + 5 the halves are 1 and 5, which join to the same number.
  return (static_cast<u128>(PyLong_AsUnsignedLongLong(high.ptr())) << 64) | PyLong_AsUnsignedLongLong(low.ptr());
}

// The inverse of int_to_u128: both halves become Python ints and are joined there, where the shift
// by 64 loses nothing. The shifted half has 64 zero bits at the bottom, so the OR acts as an
// addition.
nb::object u128_to_int(u128 value) {
  nb::object high = nb::steal(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(value >> 64)));
  nb::object low = nb::steal(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(value)));
  nb::object shifted = nb::steal(PyNumber_Lshift(high.ptr(), nb::int_(64).ptr()));
  return nb::steal(PyNumber_Or(shifted.ptr(), low.ptr()));
}

// Shared by simhash_from_hex and both arguments of compute_embedding_simhash_similarity, so they
// accept the same texts and fail with the same message. An argument that is not a str is left to
// arg_str; only a str that does not parse gets the ValueError here.
u128 read_simhash_hex(nb::handle value, const char* name) {
  const std::string text = bridge::arg_str(value, name);
  auto parsed = core_hash::parse_simhash_hex(text);
  if (!parsed) {
    bridge::raise_value_error(fmt::format("invalid 128-bit hex SimHash: {}", debug_quoted(text)));
  }
  return *parsed;
}

}  // namespace

void register_similarity_functions(nb::module_& m) {
  // The Via wrapper names the converter that reads the argument, so the lambda receives a finished
  // u128. With none() on the argument, nanobind does not reject None itself, and int_to_u128 can
  // report it by argument name.
  bridge::def_function(
      m, "simhash_to_hex",
      [](bridge::Via<&int_to_u128> value) { return bridge::py_str(core_hash::simhash_hex(*value)); },
      nb::arg("value").none(), nb::sig("def simhash_to_hex(value)"),
      "Encode a 128-bit `SimHash` integer as a zero-padded 32-char hex string.\n\n"
      "Returns a zero-padded 32-character lowercase hex string.\n\n"
      "Raises:\n    OverflowError: if the value does not fit in 128 bits.");
  bridge::def_function(
      m, "simhash_from_hex", [](bridge::Via<&read_simhash_hex> hex_str) { return u128_to_int(*hex_str); },
      nb::arg("hex_str").none(), nb::sig("def simhash_from_hex(hex_str)"),
      "Parse a hex-encoded 128-bit `SimHash` back into an integer.\n\n"
      "Python ints are arbitrary-precision, so the full 128-bit value is returned without truncation.\n\n"
      "Args:\n    hex_str: A 32-char hex-encoded SimHash.\n\n"
      "Raises:\n    ValueError: if the text is not a valid 128-bit hex string.");
  bridge::def_function(
      m, "compute_elid_similarity",
      [](const std::string& a, const std::string& b) {
        auto similarity = travik::memory::compute_elid_similarity(a, b);
        // raise_memory_error does not return, so the dereference below is reached only with a
        // value.
        if (!similarity) raise_memory_error(similarity.error());
        return *similarity;
      },
      nb::arg("a").none(), nb::arg("b").none(), nb::sig("def compute_elid_similarity(a, b)"),
      "Compute similarity between two ELID strings.\n\n"
      "Decodes both ELIDs and computes the Hamming distance between their Mini128 payloads, normalised\n"
      "into [0.0, 1.0].\n\n"
      "Raises:\n    MemoryError: if a string is not a valid Mini128 ELID.");
  // Takes ints, as StoredEntry gives text_simhash, whereas the embedding variant below takes hex
  // strings like simhash_hex. Values read from two entries can thus be passed on unchanged.
  bridge::def_function(
      m, "compute_text_simhash_similarity",
      [](std::uint64_t a, std::uint64_t b) { return core_hash::text_simhash_similarity(a, b); }, nb::arg("a").none(),
      nb::arg("b").none(), nb::sig("def compute_text_simhash_similarity(a, b)"),
      "Compute similarity between two 64-bit text `SimHashes`.\n\n"
      "Uses the Hamming distance normalised over 64 bits; 1.0 means identical hashes.");
  bridge::def_function(
      m, "compute_embedding_simhash_similarity",
      [](bridge::Via<&read_simhash_hex> a, bridge::Via<&read_simhash_hex> b) {
        return core_hash::simhash_similarity(*a, *b);
      },
      nb::arg("a").none(), nb::arg("b").none(), nb::sig("def compute_embedding_simhash_similarity(a, b)"),
      "Compute similarity between two 128-bit embedding `SimHashes`.\n\n"
      "Each input is a 32-char hex string matching the `simhash_hex` field of `StoredEntry`. Uses the\n"
      "Hamming distance normalised over 128 bits.\n\n"
      "Raises:\n    ValueError: if an argument is not a valid 128-bit hex string.");
}

}  // namespace travik::python::memory
