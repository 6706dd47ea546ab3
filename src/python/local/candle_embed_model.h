#pragma once
// What a CandleEmbedModel Python object holds.

#include <memory>

#include "local/bert/candle_embed.h"

namespace travik::python::local {

struct PyCandleEmbedModel {
  std::shared_ptr<travik::local::bert::CandleEmbedModel> model;
};

}  // namespace travik::python::local
