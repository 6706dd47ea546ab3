/*
 * Keeps a Json value on the heap, copies it deeply, and treats a box without one as JSON null.
 */
#include "base/json/boxed_json.h"

#include <nlohmann/json.hpp>

namespace travik {

BoxedJson::BoxedJson() noexcept = default;
BoxedJson::BoxedJson(const Json& value) : value_(std::make_unique<Json>(value)) {}
BoxedJson::BoxedJson(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
BoxedJson::BoxedJson(const BoxedJson& other) : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
BoxedJson& BoxedJson::operator=(const BoxedJson& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
BoxedJson::BoxedJson(BoxedJson&& other) noexcept = default;
BoxedJson& BoxedJson::operator=(BoxedJson&& other) noexcept = default;
BoxedJson::~BoxedJson() = default;

const Json& BoxedJson::get() const {
  // Static because a reference is returned; empty boxes share this one null.
  static const Json kNull;
  return value_ ? *value_ : kNull;
}

Json& BoxedJson::get() {
  // Allocates even if the caller writes nothing; the box then holds an explicit null and is_null()
  // stays true.
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

bool BoxedJson::is_null() const { return !value_ || value_->is_null(); }

// Goes through the const get(), so an empty box equals one holding null.
bool operator==(const BoxedJson& a, const BoxedJson& b) { return a.get() == b.get(); }

}  // namespace travik
