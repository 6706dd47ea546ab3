#pragma once
// The workflow event interface. Steps accept and emit events; the engine routes each one by its
// event-type name, and receivers recover the concrete record through the type-erased view:
//
//   if (const auto* stop = events::event_cast<StopEvent>(*boxed)) use(stop->result);
//
// Events are plain values: copied with clone_boxed(), sent between threads, shared read-only. None of
// the operations fails.

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/json/fwd.h"

namespace travik::events {

// A borrowed, type-erased view of an event. Tests for and borrows the exact concrete type only: a
// view of a subclass does not match its base.
class AnyRef {
 public:
  AnyRef(const std::type_info& type, const void* object) : type_(&type), object_(object) {}

  const std::type_info& type() const { return *type_; }
  template <class T>
  bool is() const {
    return *type_ == typeid(T);
  }
  template <class T>
  const T* downcast() const {
    return is<T>() ? static_cast<const T*>(object_) : nullptr;
  }

 private:
  const std::type_info* type_;
  const void* object_;
};

class Event {
 public:
  virtual ~Event() = default;

  // The record name followed by its fields: StopEvent { result: {"ok":true} }.
  virtual std::string debug_string() const = 0;
  // The event-type name routing compares; the text lives as long as the process.
  virtual std::string_view event_type() const = 0;
  virtual AnyRef as_any() const = 0;
  virtual std::unique_ptr<Event> clone_boxed() const = 0;
  // The event's JSON form (objects keep their members sorted by name).
  virtual Json to_json() const = 0;
};

using BoxedEvent = std::unique_ptr<Event>;

// The concrete record behind `event`, or null when it is of another type.
template <class T>
const T* event_cast(const Event& event) {
  return event.as_any().template downcast<T>();
}

// Supplies as_any() and clone_boxed() for a copyable event record:
//   class MyEvent final : public EventBase<MyEvent> { ... };
template <class Derived>
class EventBase : public Event {
 public:
  AnyRef as_any() const override { return AnyRef(typeid(Derived), static_cast<const Derived*>(this)); }
  std::unique_ptr<Event> clone_boxed() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

}  // namespace travik::events
