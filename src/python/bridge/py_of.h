#pragma once
// PyOf<Record>::type names the wrapper class whose Python objects hold a Record by value. Each family header
// specializes it beside its wrapper structs; to_py (to_py.h) turns records into objects through it:
//   namespace travik::python::bridge {
//   template <> struct PyOf<llm::TokenUsage> { using type = types::PyTokenUsage; };
//   }

namespace travik::python::bridge {

template <class Record>
struct PyOf;

template <class Record>
concept WrappedRecord = requires { typename PyOf<Record>::type; };

}  // namespace travik::python::bridge
