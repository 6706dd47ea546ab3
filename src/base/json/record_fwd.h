#pragma once
// Forward declarations for record headers: a record declares `static const json::RecordSpec& json_spec();`
// with this include only, and includes "base/json/record.h" in its source file.

namespace travik::json {

class RecordSpec;
class Decoder;
class Encoder;

}  // namespace travik::json
