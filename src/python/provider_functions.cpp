// Module functions about providers: key variables, context windows, provider HTTP error tails.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "llm/error.h"
#include "python/bridge/args.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python {

void register_provider_functions(nb::module_& m) {
  m.def(
      "format_provider_http_tail",
      [](nb::handle raw_body, nb::handle detail, nb::handle request_id) {
        // Converted one by one: the first bad argument in order is the one reported.
        auto body = bridge::arg_str(raw_body, "raw_body");
        auto detail_text = bridge::arg_opt_str(detail, "detail");
        auto id = bridge::arg_opt_str(request_id, "request_id");
        return llm::format_provider_http_tail(body, detail_text, id);
      },
      nb::arg("raw_body"), nb::kw_only(), nb::arg("detail").none() = nb::none(),
      nb::arg("request_id").none() = nb::none(),
      nb::sig("def format_provider_http_tail(raw_body, *, detail=None, request_id=None)"),
      "The tail of a provider HTTP error's message: `detail` when given, else the first 200 characters\n"
      "of `raw_body`, followed by \" (request-id=...)\" when `request_id` is given.");
}

}  // namespace travik::python
