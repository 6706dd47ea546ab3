// DiffusionScheduler and DiffusionOptions. The options check only the Python type of each value; the
// scheduler default (EulerA) is stored here, the size, step and guidance defaults are the provider's.
#include "python/bridge/errors.h"
#include "python/local/shell_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>

#include "base/debug_text.h"
#include "python/bridge/arg_as.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/record_class.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace core_shells = travik::local::shells;

namespace {

// Gives Python a scheduler enum and a mutable, keyword-only record of image-generation options.
// Leaving an argument out, or passing None, leaves its field unset, except for the scheduler,
// where the constructor turns None into EulerA. Afterwards each field can be reassigned through
// its property, and there the scheduler must be a real enum member. The enum is registered before
// the record that refers to it.
constexpr std::array<const char*, 4> kSchedulerNames = {"Euler", "EulerA", "Dpm", "Ddim"};

const char* const kSchedulerDoc =
    "Noise schedulers of the diffusion process. They trade generation speed against output quality; EulerA is a "
    "good default for most uses.";

const char* const kDiffusionOptionsDoc =
    "DiffusionOptions(*, model_id=None, device=None, width=None, height=None, num_inference_steps=None, "
    "guidance_scale=None, scheduler=None, cache_dir=None)\n--\n\n"
    "Options of the local diffusion image-generation backend. Unset values take the provider's defaults: a "
    "512 x 512 image, 20 inference steps, guidance scale 7.5 and the scheduler EulerA.\n\n"
    "Example::\n\n"
    "    options = DiffusionOptions(model_id=\"stabilityai/stable-diffusion-2-1\", width=768, height=768)\n"
    "    provider = DiffusionProvider(options=options)";

using SchedulerClass = bridge::EnumClass<&PyDiffusionScheduler::value>;

// The strict converter: it takes a DiffusionScheduler instance and nothing else, so None or the
// text "Ddim" is refused. The property setter uses it directly.
travik::local::DiffusionScheduler arg_scheduler(nb::handle value, const char* name) {
  return bridge::arg_instance<PyDiffusionScheduler>(value, name).value;
}

// Keeps an unset size apart from a zero one: 0 prints as Some(0), no value as None.
std::string debug_opt_u32(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

void register_scheduler(nb::module_& m) {
  SchedulerClass cls(m, "DiffusionScheduler", kSchedulerDoc, kSchedulerNames);
  // Members have no hash, so Python code cannot use them as dict keys or put them in a set.
  cls.def_int().def_repr_and_str().def_equality(bridge::EnumEquality::kIndexLenient).def_no_hash();
  cls.refuse_construction();
  bridge::refuse_pickle(cls);
  bridge::finish_class(cls);
  cls.add_members();
}

// The constructor's `scheduler`: None for the default, EulerA.
travik::local::DiffusionScheduler scheduler_or_default(nb::handle value, const char* name) {
  // None has to be caught before the strict converter sees it, since that would reject it.
  return value.is_none() ? travik::local::DiffusionScheduler::EulerA : arg_scheduler(value, name);
}

void register_options(nb::module_& m) {
  using R = core_shells::DiffusionOptions;
  bridge::RecordClass<PyDiffusionOptions> cls(m, "DiffusionOptions", kDiffusionOptionsDoc);
  // The member list and the nb::arg list match by position; the scheduler is seventh in both. A
  // new option has to go into the same place in each, and into the signature in the docstring.
  cls.init<&R::model_id, &R::device, &R::width, &R::height, &R::num_inference_steps, &R::guidance_scale,
           bridge::Converted<&R::scheduler, &scheduler_or_default>{}, &R::cache_dir>(
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("width").none() = nb::none(), nb::arg("height").none() = nb::none(),
      nb::arg("num_inference_steps").none() = nb::none(), nb::arg("guidance_scale").none() = nb::none(),
      nb::arg("scheduler").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  // The scheduler needs a hand-written property because Python sees an enum member while the
  // record stores the bare value. Assigning None to it is an error, although the constructor
  // accepts None; there is no way to reset it to the default except by assigning EulerA.
  cls.field_rw<&R::model_id>("model_id")
      .field_rw<&R::device>("device")
      .field_rw<&R::width>("width")
      .field_rw<&R::height>("height")
      .field_rw<&R::num_inference_steps>("num_inference_steps")
      .field_rw<&R::guidance_scale>("guidance_scale")
      .property(
          "scheduler", [](const R& r) { return diffusion_scheduler_to_py(r.scheduler); },
          [](R& r, nb::handle value, const char* name) { r.scheduler = arg_scheduler(value, name); })
      .field_rw<&R::cache_dir>("cache_dir");
  // Shows three of the eight fields. With only width=768 set, the sizes read width=Some(768),
  // height=None.
  cls.repr([](const R& r) {
    return fmt::format("DiffusionOptions(model_id={}, width={}, height={})", debug_optional(r.model_id),
                       debug_opt_u32(r.width), debug_opt_u32(r.height));
  });
  cls.refuse_pickle();
}

}  // namespace

// Sits outside the unnamed namespace so that other files can call it. The members it returns exist
// only after register_scheduler has run.
nb::object diffusion_scheduler_to_py(travik::local::DiffusionScheduler scheduler) {
  return SchedulerClass::member(scheduler);
}

void register_diffusion_options(nb::module_& m) {
  register_scheduler(m);
  register_options(m);
}

}  // namespace travik::python::local
