// The adapter that lets native code call an embedding model implemented in Python.
#include "python/providers/subclass_embedding_model.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "llm/embedding_response.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/convert/py_decoder.h"
#include "python/providers/embedding_response.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

llm::TravikError subclass_error(std::string message) {
  return llm::TravikError::provider("subclass", std::move(message));
}

struct Dispatch {
  std::optional<bridge::CallerLoop> caller;
  bridge::PyRef args;  // (coroutine,)
  std::string error;
};

Dispatch start_call(const bridge::PyRef& object, const std::vector<std::string>& texts) {
  Dispatch dispatch;
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  nb::object returned;
  try {
    nb::list items;
    for (const std::string& text : texts) items.append(nb::str(text.data(), text.size()));
    try {
      returned = object.get().attr("embed")(items);
    } catch (nb::python_error& e) {
      dispatch.error =
          bridge::exception_text(PyExc_RuntimeError, "subclass embed() raised before yielding a coroutine: " +
                                                         bridge::describe_exception(e.value()));
      return dispatch;
    }
    dispatch.caller = bridge::CallerLoop::for_native_task();
  } catch (nb::python_error& e) {
    dispatch.error = bridge::describe_exception(e.value());
    return dispatch;
  }
  static nb::object* isawaitable = new nb::object(nb::module_::import_("inspect").attr("isawaitable"));
  if (!nb::cast<bool>((*isawaitable)(returned))) {
    dispatch.error = bridge::exception_text(
        PyExc_TypeError, "subclass embed() must be an async def returning a coroutine: " +
                             std::string(Py_TYPE(returned.ptr())->tp_name) + " object is not awaitable");
    return dispatch;
  }
  dispatch.args = bridge::PyRef::steal(nb::make_tuple(returned));
  return dispatch;
}

// What a subclass returned: an EmbeddingResponse object, or a mapping or dataclass of its fields.
std::expected<llm::EmbeddingResponse, std::string> decode(nb::handle result) {
  if (const llm::EmbeddingResponse* response = embedding_response_of(result)) return *response;
  auto read = convert::read_py<llm::EmbeddingResponse>(result);
  if (read) return std::move(*read);
  return std::unexpected(bridge::exception_text(
      PyExc_ValueError,
      "subclass embed() must return EmbeddingResponse or a compatible dict: " + read.error().display()));
}

class PySubclassEmbeddingModel final : public llm::EmbeddingModel {
 public:
  PySubclassEmbeddingModel(std::string model_id, bridge::PyRef object, std::size_t dimensions)
      : model_id_(std::move(model_id)), object_(std::move(object)), dimensions_(dimensions) {}

  std::string model_id() const override { return model_id_; }
  std::size_t dimensions() const override { return dimensions_; }

  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    Dispatch dispatch = start_call(object_, texts);
    if (!dispatch.error.empty()) co_return std::unexpected(subclass_error("dispatch setup failed: " + dispatch.error));
    using Decoded = std::expected<llm::EmbeddingResponse, std::string>;
    bridge::PyRef callable;
    {
      nb::gil_scoped_acquire gil;
      callable = bridge::PyRef(bridge::pass_through());
    }
    auto result = co_await bridge::call_python<Decoded>(std::move(*dispatch.caller), std::move(callable),
                                                        std::move(dispatch.args), decode);
    if (!result) co_return std::unexpected(subclass_error("subclass embed() raised: " + result.error()));
    if (!*result) {
      co_return std::unexpected(subclass_error("failed to decode subclass embed() result: " + result->error()));
    }
    co_return std::move(**result);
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

}  // namespace travik::python::providers
