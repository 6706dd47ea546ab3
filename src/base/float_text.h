#pragma once
// Float texts: the shortest digits that read back to the same value, laid out three ways.
//   json_float_text   JSON numbers and "floating point `x`" in reader messages: 1.0, 0.5, 123456.0,
//                     1e16, 1e-7, 1.5e300, -0.0 (non-finite: NaN, inf, -inf; JSON writers emit null instead).
//   debug_float_text  the debug form of __repr__ texts: like json_float_text for 1e-4 <= |x| < 1e16
//                     and zero, otherwise exponent form; f32 values use their own shortest digits (0.7).
//   display_float_text plain decimal without exponent and without a forced ".0" (1, 0.0000001).

#include <string>

namespace travik {

std::string json_float_text(double value);
// A 32-bit float is widened first: 0.7f is written 0.699999988079071.
inline std::string json_float_text_f32(float value) { return json_float_text(static_cast<double>(value)); }

std::string debug_float_text(double value);
std::string debug_float_text(float value);

std::string display_float_text(double value);
std::string display_float_text(float value);

// Appends json_float_text(value) to out without a temporary.
void append_json_float(std::string& out, double value);

}  // namespace travik
