#pragma once
// BoxedJson: a Json value held by pointer, so a record can have a JSON-valued member while its header
// includes only json/fwd.h. Copies are deep. An empty box is JSON null.

#include <memory>

#include "base/json/fwd.h"

namespace travik {

class BoxedJson {
 public:
  BoxedJson() noexcept;          // null
  BoxedJson(const Json& value);  // NOLINT(google-explicit-constructor): a box stands for its value
  BoxedJson(Json&& value);       // NOLINT(google-explicit-constructor)
  BoxedJson(const BoxedJson& other);
  // The default constructor and moves are defined out of line: an inline one needs the complete Json
  // type wherever a record holding a box is built or moved (the member's destructor is potentially
  // invoked by the constructor).
  BoxedJson(BoxedJson&& other) noexcept;
  BoxedJson& operator=(const BoxedJson& other);
  BoxedJson& operator=(BoxedJson&& other) noexcept;
  ~BoxedJson();

  const Json& get() const;  // JSON null when empty
  Json& get();              // makes a null value to fill when empty
  bool is_null() const;

  friend bool operator==(const BoxedJson& a, const BoxedJson& b);

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace travik
