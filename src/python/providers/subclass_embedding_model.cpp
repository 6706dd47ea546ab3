// The adapter that lets native code call an embedding model implemented in Python.
#include "python/providers/subclass_embedding_model.h"

#include <nanobind/stl/string.h>

#include <utility>

#include "llm/embedding_response.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/python_method_call.h"
#include "python/convert/py_decoder.h"
#include "python/providers/embedding_response.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// On the task's thread, lock held: builds the list of texts, calls the object's `embed` and finds the loop.
bridge::CallOutcome<bridge::StartedCall> start_call(const bridge::PyRef& object,
                                                    const std::vector<std::string>& texts) {
  // Declared first so that it is destroyed last: the list, the strings and the caught exception
  // below all need the lock when they drop their references.
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  try {
    nb::list items;
    // The size is passed along with the pointer, so a text with a NUL character inside reaches
    // Python whole.
    for (const std::string& text : texts) items.append(nb::str(text.data(), text.size()));
    // The lookup and the call wait inside a lambda, so call_for_coroutine decides when they run.
    // Since `embed` is looked up by name on the object, the subclass's override is what gets
    // called.
    auto embed = [&] { return object.get().attr("embed")(items); };
    return bridge::call_for_coroutine(embed, "subclass embed()", true, {.described = true, .any_awaitable = true});
  } catch (nb::python_error& e) {
    // The exception is turned into text here, while the lock is still held, so that the native
    // side gets a plain failure value instead of a C++ exception.
    return std::unexpected(
        bridge::CallFailure{bridge::CallStep::kSetup, bridge::describe_exception(e.value()), nullptr});
  }
}

// What a subclass returned: an EmbeddingResponse object, or a mapping or dataclass of its fields.
std::expected<llm::EmbeddingResponse, std::string> decode(nb::handle result) {
  // A real response object skips the reader. Its record is copied, so the Python object stays
  // intact and later changes to it do not reach the caller.
  if (const llm::EmbeddingResponse* response = embedding_response_of(result)) return *response;
  auto read = convert::read_py<llm::EmbeddingResponse>(result);
  if (read) return std::move(*read);
  return std::unexpected(bridge::exception_text(
      PyExc_ValueError,
      "subclass embed() must return EmbeddingResponse or a compatible dict: " + read.error().display()));
}

// Maps the step at which the call failed to the wording of one provider error. For example,
// kRaised with the text "ValueError: bad" gives "subclass embed() raised: ValueError: bad".
llm::TravikError subclass_error(const bridge::CallFailure& failure) {
  auto text = [&]() -> std::string {
    switch (failure.step) {
      case bridge::CallStep::kSetup: return "dispatch setup failed: " + failure.text;
      case bridge::CallStep::kNotCoroutine:
        return "dispatch setup failed: " +
               bridge::exception_text(PyExc_TypeError, "subclass embed() must be an async def returning a coroutine: " +
                                                           failure.text + " object is not awaitable");
      case bridge::CallStep::kRaised: return "subclass embed() raised: " + failure.text;
      case bridge::CallStep::kUnreadable: return "failed to decode subclass embed() result: " + failure.text;
    }
    // Reached only for a step value that none of the cases names. The switch has no default, so a
    // compiler can warn when a new step is added.
    return failure.text;
  };
  return llm::TravikError::provider("subclass", text());
}

// Holds everything native callers may ask for without the lock: the id and the dimensions are
// plain copies, and only embed goes into Python.
class PySubclassEmbeddingModel final : public llm::EmbeddingModel {
 public:
  PySubclassEmbeddingModel(std::string model_id, bridge::PyRef object, std::size_t dimensions)
      : model_id_(std::move(model_id)), object_(std::move(object)), dimensions_(dimensions) {}

  std::string model_id() const override { return model_id_; }
  std::size_t dimensions() const override { return dimensions_; }

  // The texts are taken by value, so the coroutine owns them however long it is suspended.
  // start_call runs before the first co_await and gives the lock back on return; the lock is
  // therefore never carried across a suspension, after which another thread might resume the
  // coroutine.
  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    auto started = start_call(object_, texts);
    if (!started) co_return std::unexpected(subclass_error(started.error()));
    // The started call is moved in because it can be awaited only once. decode is applied to
    // whatever the Python coroutine returns, and its error text comes back as a failure like the
    // others.
    auto result = co_await bridge::await_call<llm::EmbeddingResponse>(
        std::move(*started), decode, bridge::CallRoute::kCall, bridge::RaisedText::kDescribed);
    if (!result) co_return std::unexpected(subclass_error(result.error()));
    co_return std::move(*result);
  }

 private:
  std::string model_id_;
  bridge::PyRef object_;
  std::size_t dimensions_;
};

}  // namespace

std::shared_ptr<llm::EmbeddingModel> make_subclass_embedding_model(std::string model_id, std::size_t dimensions,
                                                                   nb::handle object) {
  return std::make_shared<PySubclassEmbeddingModel>(std::move(model_id), bridge::PyRef(object), dimensions);
}

// The adapter class is hidden in the unnamed namespace, so other files cannot make this check
// themselves. The class is final, hence a successful cast means exactly this adapter.
bool is_subclass_embedding_model(const llm::EmbeddingModel& model) noexcept {
  return dynamic_cast<const PySubclassEmbeddingModel*>(&model) != nullptr;
}

}  // namespace travik::python::providers
