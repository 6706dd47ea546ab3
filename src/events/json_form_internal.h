#pragma once
// The JSON form of an event record through its field list. Writing these records cannot fail; if it
// ever did, that is a broken invariant, reported the way native code reports one: an exception
// carrying `panic_message` that the binding layer turns into its panic exception.

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace travik::events::detail {

template <class Record>
Json record_json(const Record& record, const char* panic_message) {
  Json out;
  auto written =
      json::write_json_value(out, [&](json::Encoder& e) { json::write_record(e, Record::json_spec(), &record); });
  if (!written) throw std::logic_error(panic_message);
  return out;
}

}  // namespace travik::events::detail
