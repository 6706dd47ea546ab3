// ContentStore.custom: a native CustomContentStore whose callbacks call Python callables. A callable is
// called on the runtime worker and must return an awaitable (normally a coroutine), which runs on the
// event loop of the Python code that awaited the store operation, never blocking it; its result is read
// back into the native record. A callable that returns anything else fails with "{name} raised:
// CancelledError: " (the loop reports the TypeError). Every failure is a Provider error for "custom".

#include <nanobind/nanobind.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tuple>

#include "base/json/record.h"
#include "content/stores/custom_store.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/bridge/python_method_call.h"
#include "python/content/content_objects.h"
#include "python/convert/py_decoder.h"
#include "python/convert/py_encoder.h"

namespace travik::python::content {
namespace {

namespace nb = nanobind;
namespace core_content = travik::content;
using core_content::ByteStream;
using core_content::ContentBody;
using core_content::ContentHint;
using llm::ContentHandle;
using llm::ImageSource;
using llm::LlmResult;
using llm::TravikError;

TravikError custom_error(std::string message) { return TravikError::provider("custom", std::move(message)); }

// The callable, shared by every copy of a callback: an alias of the store's StoreCallables, which releases it
// (lock taken by PyRef) when its last holder goes.
using Callable = std::shared_ptr<const bridge::PyRef>;
// The loop and context an operation's callables run on; empty for a call started natively, which takes the
// loop CallerLoop::for_native_task finds.
using Caller = std::optional<bridge::CallerLoop>;

nb::object body_dict(ContentBody body) {
  nb::dict out;
  out["type"] = bridge::py_str(core_content::content_body_tag(body));
  std::visit(
      [&out](auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, ContentBody::Bytes>) {
          nb::list data;
          for (unsigned char byte : value.data) data.append(nb::int_(byte));
          out["data"] = data;
        } else if constexpr (std::is_same_v<V, ContentBody::Url>) {
          out["url"] = bridge::py_str(value.url);
        } else if constexpr (std::is_same_v<V, ContentBody::LocalPath>) {
          const std::string text = value.path.string();
          nb::object path = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
          if (!path.is_valid()) {
            PyErr_Clear();
            bridge::raise_value_error("converting ContentBody failed: path contains invalid UTF-8 characters");
          }
          out["path"] = path;
        } else if constexpr (std::is_same_v<V, ContentBody::ProviderFile>) {
          out["provider"] = bridge::py_str(llm::provider_id_name(value.provider));
          out["id"] = bridge::py_str(value.id);
        } else {
          out["stream"] = byte_stream_to_async_byte_iter(std::move(value.stream));
          out["size_hint"] = value.size_hint ? nb::object(nb::int_(*value.size_hint)) : nb::none();
        }
      },
      body.value);
  return out;
}

// Calls `callable` on `caller`'s loop with the arguments `make_args` builds (lock held), awaits its outcome
// and reads it back with `read(result, caller) -> LlmResult<T>` (lock held).
template <class T, class MakeArgs, class Read>
asio::awaitable<LlmResult<T>> invoke(const char* name, Callable callable, Caller caller, MakeArgs make_args,
                                     Read read) {
  std::optional<bridge::StartedCall> started;
  std::string dispatch_error;
  {
    nb::gil_scoped_acquire gil;
    try {
      if (!caller) caller = bridge::CallerLoop::for_native_task();
      nb::tuple call_args = make_args();
      nb::list all;
      all.append(callable->get());
      for (nb::handle item : call_args) all.append(item);
      started.emplace(*caller, bridge::PyRef(callback_caller()),
                      bridge::PyRef::steal(nb::steal(PyList_AsTuple(all.ptr()))));
    } catch (nb::python_error& e) {
      dispatch_error = bridge::exception_text(e);
    }
  }
  if (!started) co_return std::unexpected(custom_error(fmt::format("{} dispatch failed: {}", name, dispatch_error)));
  // The call's own exception comes back as a marker: it failed the dispatch rather than the awaited work.
  auto convert = [name, read = std::move(read),
                  loop = *caller](nb::handle result) -> std::expected<LlmResult<T>, std::string> {
    if (is_dispatch_failure(result)) {
      return std::unexpected(fmt::format("{} dispatch failed: {}", name,
                                         bridge::exception_object_text(dispatch_failure_exception(result))));
    }
    return read(result, loop);
  };
  auto outcome = co_await bridge::await_call<LlmResult<T>>(
      std::move(*started), std::move(convert), bridge::CallRoute::kCall, bridge::RaisedText::kFullCancelled);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().step == bridge::CallStep::kUnreadable)
    co_return std::unexpected(custom_error(outcome.error().text));
  co_return std::unexpected(custom_error(fmt::format("{} raised: {}", name, outcome.error().text)));
}

// The bytes of a callback's result; `what` names the failure.
LlmResult<std::string> read_bytes_result(nb::handle result, const char* what) {
  try {
    return read_byte_values(result);
  } catch (nb::python_error& e) {
    return std::unexpected(custom_error(fmt::format("{}: {}", what, bridge::exception_text(e))));
  }
}

LlmResult<ContentHandle> read_handle(nb::handle result, const bridge::CallerLoop&) {
  if (!nb::isinstance<PyContentHandle>(result)) {
    const std::string mismatch = result.is_none() ? std::string("'None' is not an instance of 'ContentHandle'")
                                                  : fmt::format("'{}' object is not an instance of 'ContentHandle'",
                                                                _PyType_Name(Py_TYPE(result.ptr())));
    return std::unexpected(custom_error(fmt::format("put() must return a ContentHandle: {}", mismatch)));
  }
  return nb::inst_ptr<PyContentHandle>(result)->record;
}

LlmResult<ImageSource> read_source(nb::handle result, const bridge::CallerLoop&) {
  auto value = convert::py_data_to_json(result);
  if (!value)
    return std::unexpected(
        custom_error(fmt::format("converting the result of resolve() failed: {}", value.error().message())));
  auto source = json::from_json_value<ImageSource>(*value);
  if (!source)
    return std::unexpected(
        custom_error(fmt::format("resolve() result is not a valid MediaSource: {}", source.error().message())));
  return std::move(*source);
}

LlmResult<ByteStream> read_stream(nb::handle result, const bridge::CallerLoop& loop) {
  nb::object aiter = nb::steal(PyObject_GetAttrString(result.ptr(), "__aiter__"));
  if (!aiter.is_valid()) {
    nb::python_error error;
    if (!error.matches(PyExc_AttributeError))
      return std::unexpected(
          custom_error(fmt::format("fetch_stream() result hasattr probe failed: {}", bridge::exception_text(error))));
    auto bytes = read_bytes_result(result, "fetch_stream() must return bytes or AsyncIterator[bytes]");
    if (!bytes) return std::unexpected(custom_error("fetch_stream() must return bytes or AsyncIterator[bytes]"));
    return core_content::single_chunk_stream(std::move(*bytes));
  }
  nb::object iterator = nb::steal(PyObject_CallNoArgs(aiter.ptr()));
  if (!iterator.is_valid()) {
    nb::python_error error;
    return std::unexpected(
        custom_error(fmt::format("fetch_stream() __aiter__() failed: {}", bridge::exception_text(error))));
  }
  return py_async_iter_to_byte_stream(iterator, loop);
}

// Lock held: a callback's arguments as Python objects.
nb::object py_arg(ContentBody& body) { return body_dict(std::move(body)); }
nb::object py_arg(const ContentHint& hint) { return convert::record_to_py(hint).value(); }
nb::object py_arg(const ContentHandle& handle) { return handle_object(handle); }

// A store operation that calls `callable` with its arguments and reads its outcome with `read`. The invoke() is
// made from named locals and then awaited: g++ 12 mishandles temporaries inside a co_await expression.
template <class T, class... Params, class Read>
auto callback(const char* name, Callable callable, const Caller& caller, Read read) {
  return [name, callable, caller, read](Params... params) -> asio::awaitable<LlmResult<T>> {
    auto held = std::make_shared<std::tuple<Params...>>(std::move(params)...);
    auto make_args = [held] {
      return std::apply([](auto&... param) { return nb::make_tuple(py_arg(param)...); }, *held);
    };
    Callable copy = callable;
    Caller on = caller;
    auto task = invoke<T>(name, std::move(copy), std::move(on), std::move(make_args), read);
    co_return co_await std::move(task);
  };
}

// A store of the callables: kept by its Python object, which makes a store of them per operation.
std::shared_ptr<core_content::ContentStore> build_store(const std::shared_ptr<const StoreCallables>& callables,
                                                        const Caller& caller) {
  auto of = [&callables](const bridge::PyRef StoreCallables::*member) {
    return Callable(callables, &((*callables).*member));
  };
  auto builder = core_content::stores::CustomContentStore::builder(callables->name);
  builder.put(callback<ContentHandle, ContentBody, ContentHint>("put", of(&StoreCallables::put), caller, read_handle));
  builder.resolve(callback<ImageSource, ContentHandle>("resolve", of(&StoreCallables::resolve), caller, read_source));
  builder.fetch_bytes(callback<std::string, ContentHandle>(
      "fetch_bytes", of(&StoreCallables::fetch_bytes), caller, [](nb::handle result, const bridge::CallerLoop&) {
        return read_bytes_result(result, "fetch_bytes() must return bytes");
      }));
  if (callables->fetch_stream) {
    builder.fetch_stream(
        callback<ByteStream, ContentHandle>("fetch_stream", of(&StoreCallables::fetch_stream), caller, read_stream));
  }
  if (callables->remove) {
    builder.delete_callback(
        callback<void, ContentHandle>("delete", of(&StoreCallables::remove), caller,
                                      [](nb::handle, const bridge::CallerLoop&) { return LlmResult<void>(); }));
  }
  auto store = builder.build();
  if (!store) bridge::raise_travik_error(store.error());
  return std::move(*store);
}

bridge::PyRef optional_callable(nb::handle value) { return value.is_none() ? bridge::PyRef() : bridge::PyRef(value); }

}  // namespace

void define_custom_factory(nb::class_<PyContentStore>& cls) {
  cls.def_static(
      "custom",
      [](nb::handle put, nb::handle resolve, nb::handle fetch_bytes, nb::handle fetch_stream, nb::handle remove,
         nb::handle name) {
        auto callables = std::make_shared<const StoreCallables>(StoreCallables{
            bridge::arg_opt_str(name, "name").value_or("custom"), bridge::PyRef(put), bridge::PyRef(resolve),
            bridge::PyRef(fetch_bytes), optional_callable(fetch_stream), optional_callable(remove)});
        PyContentStore made{build_store(callables, std::nullopt)};
        made.for_caller = [callables](const bridge::CallerLoop& caller) { return build_store(callables, caller); };
        made.callables = callables;
        made.own_holders = callables.use_count() - 1;  // all but this local
        return nb::cast(std::move(made));
      },
      nb::kw_only(), nb::arg("put").none(), nb::arg("resolve").none(), nb::arg("fetch_bytes").none(),
      nb::arg("fetch_stream").none() = nb::none(), nb::arg("delete").none() = nb::none(),
      nb::arg("name").none() = nb::none(),
      nb::sig("def custom(*, put, resolve, fetch_bytes, fetch_stream=None, delete=None, name=None)"),
      "A store whose operations call Python callables, each of which must return an awaitable (write them\n"
      "as ``async def``): ``put(body, hint)`` resolves to a ContentHandle, ``resolve(handle)`` to a\n"
      "media-source dict, ``fetch_bytes(handle)`` to bytes, ``fetch_stream(handle)`` to bytes or an async\n"
      "iterator of bytes, ``delete(handle)`` to anything.");
}

}  // namespace travik::python::content
