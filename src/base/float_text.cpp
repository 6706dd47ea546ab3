#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace travik {
namespace {

// Shortest round-trip digits of a finite, non-zero magnitude: digits without a point, and the
// decimal exponent of the first digit (value = 0.d1d2d3... * 10^(point)). std::to_chars picks the
// shortest digit string closest to the exact value, the same choice as Ryu.
struct Digits {
  char digits[32];
  int length = 0;
  int point = 0;  // position of the decimal point relative to the first digit ("kk")
};

template <class F>
Digits shortest_digits(F magnitude) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  Digits out;
  const char* cursor = buffer;
  for (; cursor < end && *cursor != 'e'; ++cursor) {
    if (*cursor != '.') out.digits[out.length++] = *cursor;
  }
  // "e-07" / "e+16"; from_chars takes no '+'.
  const char* exponent_text = cursor + 1;
  if (exponent_text < end && *exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, end, exponent);
  out.point = exponent + 1;
  return out;
}

void append_exponent_form(std::string& out, const Digits& d) {
  out.push_back(d.digits[0]);
  if (d.length > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.length - 1);
  }
  out.push_back('e');
  out.append(std::to_string(d.point - 1));
}

// Decimal layout with at least `min_fraction` fraction digits (0 or 1).
void append_decimal_form(std::string& out, const Digits& d, int min_fraction) {
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits, d.length);
  } else if (d.point >= d.length) {
    out.append(d.digits, d.length);
    out.append(static_cast<std::size_t>(d.point - d.length), '0');
    if (min_fraction > 0) out.append(".0");
  } else {
    out.append(d.digits, d.point);
    out.push_back('.');
    out.append(d.digits + d.point, d.length - d.point);
  }
}

bool append_special(std::string& out, double value, int min_fraction) {
  if (std::isnan(value)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return true;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    if (min_fraction > 0) out.append(".0");
    return true;
  }
  return false;
}

template <class F>
std::string debug_text_of(F value) {
  std::string out;
  if (append_special(out, static_cast<double>(value), 1)) return out;
  if (value < 0) out.push_back('-');
  F magnitude = std::fabs(value);
  Digits d = shortest_digits(magnitude);
  if (magnitude >= static_cast<F>(1e-4) && magnitude < static_cast<F>(1e16)) {
    append_decimal_form(out, d, 1);
  } else {
    append_exponent_form(out, d);
  }
  return out;
}

template <class F>
std::string display_text_of(F value) {
  std::string out;
  if (append_special(out, static_cast<double>(value), 0)) return out;
  if (value < 0) out.push_back('-');
  append_decimal_form(out, shortest_digits(std::fabs(value)), 0);
  return out;
}

}  // namespace

void append_json_float(std::string& out, double value) {
  if (append_special(out, value, 1)) return;
  if (value < 0) out.push_back('-');
  Digits d = shortest_digits(std::fabs(value));
  // Ryu's layout: plain decimals while the point falls within 16 digits of the start (and no more
  // than 5 zeros after "0."), exponent form beyond.
  const int k = d.point - d.length;
  if ((k >= 0 && d.point <= 16) || (d.point > 0 && d.point <= 16) || (d.point > -5 && d.point <= 0)) {
    append_decimal_form(out, d, 1);
  } else {
    append_exponent_form(out, d);
  }
}

std::string json_float_text(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

std::string debug_float_text(double value) { return debug_text_of(value); }
std::string debug_float_text(float value) { return debug_text_of(value); }
std::string display_float_text(double value) { return display_text_of(value); }
std::string display_float_text(float value) { return display_text_of(value); }

}  // namespace travik
