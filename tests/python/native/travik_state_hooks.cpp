// Test hooks for the state-object walk: a context stand-in over two Python dicts, `durable` (what a snapshot
// or checkpoint carries) and `live` (the in-process live-object tier), with the record rule of Context.get.
#include <nanobind/stl/string.h>

#include <string>

#include <nlohmann/json.hpp>

#include "python/convert/json_value.h"
#include "python/workflow/travik_state.h"
#include "workflow/context.h"
#include "testing_registry.h"

namespace travik::testing {
namespace {

namespace nb = nanobind;
using python::workflow::StateObjectStore;

// Holds references to the caller's dicts, not copies, so each write is visible to the test. The
// two Python setters keep a key in one tier only, by removing it from the other.
class DictStore final : public StateObjectStore {
 public:
  DictStore(nb::dict durable, nb::dict live, nb::object context) : durable_(durable), live_(live), context_(context) {}

  void set_py_value(const std::string& key, nb::handle value) override {
    // A state object is not stored whole: the walk receives this store and files the object's
    // parts through it.
    if (python::workflow::is_travik_state(value)) {
      python::workflow::write_state_object(*this, key, value);
      return;
    }
    durable_[nb::str(key.c_str())] = value;
    // Drops an older live value under the key. The check comes first because deleting a missing
    // key would leave a KeyError set.
    if (live_.contains(key.c_str())) PyDict_DelItemString(live_.ptr(), key.c_str());
  }
  void set_live_object(const std::string& key, nb::handle value) override {
    live_[nb::str(key.c_str())] = value;
    if (durable_.contains(key.c_str())) PyDict_DelItemString(durable_.ptr(), key.c_str());
  }
  nb::object get_py_value(const std::string& key) override {
    // The record is looked up before either plain value, so a key that has one is always rebuilt
    // as a state object.
    std::string record_key = travik::workflow::state_record_key(key);
    if (durable_.contains(record_key.c_str())) {
      Json record = python::convert::py_to_plain_json(durable_[record_key.c_str()]);
      return python::workflow::read_state_object(*this, key, record);
    }
    if (durable_.contains(key.c_str())) return durable_[key.c_str()];
    if (live_.contains(key.c_str())) return live_[key.c_str()];
    // A missing key and a stored None look the same to the caller.
    return nb::none();
  }
  void set_json(const std::string& key, const Json& value) override {
    // Leaves the live tier alone; get_py_value looks in the durable one first.
    durable_[nb::str(key.c_str())] = python::convert::json_to_plain_py(value);
  }
  nb::object context_object() override { return context_; }

 private:
  nb::dict durable_;
  nb::dict live_;
  nb::object context_;
};

const Registrar travik_state_registrar([](nb::module_& m) {
  m.def("state_set", [](nb::dict durable, nb::dict live, nb::object context, const std::string& key, nb::handle value) {
    // The store lasts for this call only; whatever must survive until state_get is in the two
    // dicts.
    DictStore(durable, live, context).set_py_value(key, value);
  });
  m.def("state_get", [](nb::dict durable, nb::dict live, nb::object context, const std::string& key) {
    return DictStore(durable, live, context).get_py_value(key);
  });
});

}  // namespace
}  // namespace travik::testing
