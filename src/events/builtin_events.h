#pragma once
// The events the workflow engine itself uses: a run's input (StartEvent) and result (StopEvent), a
// request for human input and its answer, and DynamicEvent, whose type name is data (events defined
// in a foreign binding, such as Python event classes, travel through the engine as dynamic events).
//
// JSON forms: StartEvent {"data"}, StopEvent {"result"}, InputRequestEvent {"metadata", "prompt",
// "request_id"}, InputResponseEvent {"request_id", "response"}; a DynamicEvent is its data, unwrapped.
// StopEvent and InputRequestEvent can also be read back (the readers behind the deserializer
// registry).

#include <string>
#include <string_view>

#include "base/json/boxed_json.h"
#include "base/json/error.h"
#include "base/json/record_fwd.h"
#include "base/result.h"
#include "events/event.h"
#include "events/event_types.h"

namespace travik::events {

class StartEvent final : public EventBase<StartEvent> {
 public:
  static constexpr std::string_view kEventType = "travik::StartEvent";

  StartEvent() = default;
  explicit StartEvent(BoxedJson data) : data(std::move(data)) {}

  BoxedJson data;  // the run's input

  std::string debug_string() const override;
  std::string_view event_type() const override { return kEventType; }
  Json to_json() const override;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const StartEvent& a, const StartEvent& b) { return a.data == b.data; }
};

class StopEvent final : public EventBase<StopEvent> {
 public:
  static constexpr std::string_view kEventType = "travik::StopEvent";

  StopEvent() = default;
  explicit StopEvent(BoxedJson result) : result(std::move(result)) {}

  BoxedJson result;  // the run's result

  std::string debug_string() const override;
  std::string_view event_type() const override { return kEventType; }
  Json to_json() const override;

  // An object with "result" (other members ignored) or an array of exactly one element.
  static Result<StopEvent, json::JsonError> from_json(const Json& value);
  static const json::RecordSpec& json_spec();
  friend bool operator==(const StopEvent& a, const StopEvent& b) { return a.result == b.result; }
};

class InputRequestEvent final : public EventBase<InputRequestEvent> {
 public:
  static constexpr std::string_view kEventType = "travik::InputRequestEvent";

  InputRequestEvent() = default;
  InputRequestEvent(std::string request_id, std::string prompt, BoxedJson metadata)
      : request_id(std::move(request_id)), prompt(std::move(prompt)), metadata(std::move(metadata)) {}

  std::string request_id;
  std::string prompt;
  BoxedJson metadata;

  std::string debug_string() const override;
  std::string_view event_type() const override { return kEventType; }
  Json to_json() const override;

  // An object with all of "request_id", "prompt" and "metadata" (no defaults), or an array of exactly
  // those three values.
  static Result<InputRequestEvent, json::JsonError> from_json(const Json& value);
  static const json::RecordSpec& json_spec();
  friend bool operator==(const InputRequestEvent& a, const InputRequestEvent& b) {
    return a.request_id == b.request_id && a.prompt == b.prompt && a.metadata == b.metadata;
  }
};

class InputResponseEvent final : public EventBase<InputResponseEvent> {
 public:
  static constexpr std::string_view kEventType = "travik::InputResponseEvent";

  InputResponseEvent() = default;
  InputResponseEvent(std::string request_id, BoxedJson response)
      : request_id(std::move(request_id)), response(std::move(response)) {}

  std::string request_id;
  BoxedJson response;

  std::string debug_string() const override;
  std::string_view event_type() const override { return kEventType; }
  Json to_json() const override;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const InputResponseEvent& a, const InputResponseEvent& b) {
    return a.request_id == b.request_id && a.response == b.response;
  }
};

// An event whose type name is data. The name is interned (intern_event_type) when the event is made, so
// reading it and copying the event never look it up or copy the text again.
class DynamicEvent final : public EventBase<DynamicEvent> {
 public:
  DynamicEvent(std::string_view event_type, BoxedJson data)
      : event_type_(intern_event_type(event_type)), data_(std::move(data)) {}
  // `interned` is already a text intern_event_type returned.
  struct Interned {
    std::string_view name;
  };
  DynamicEvent(Interned interned, BoxedJson data) : event_type_(interned.name), data_(std::move(data)) {}

  const BoxedJson& data() const { return data_; }
  // Takes the data out (the event then holds null): for an owner that is done with the event.
  BoxedJson release_data() { return std::move(data_); }

  std::string debug_string() const override;
  std::string_view event_type() const override { return event_type_; }
  // A copy of data() as it stands; the type name is not part of it.
  Json to_json() const override;

  friend bool operator==(const DynamicEvent& a, const DynamicEvent& b) {
    return a.event_type_ == b.event_type_ && a.data_ == b.data_;
  }

 private:
  std::string_view event_type_;
  BoxedJson data_;
};

}  // namespace travik::events
