/*
 * Lenient readers that turn one JSON value of whatever type into a fixed C++ type without failing,
 * plus a writer for compact text. Member gives a shared null for an absent entry, and the
 * converters map null to 0, false or no text, so lookups can be chained without checks. Int32Value
 * and BoolValue build on IntegerValue, whose results are clamped to the 64-bit range.
 */
#include "sdk/qrtc_json_value.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <cmath>

namespace qrtc_json {

// The result refers into the object or to a static null, so it must not outlive the object.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* v = object.find(key, key + strlen(key));
  return v != nullptr ? *v : kNull;
}

int64_t IntegerValue(const Json::Value& v) {
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return INT64_MAX;  // above the signed range
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (std::isnan(d)) return 0;
    // Casting a double outside the int64 range is undefined, so both ends are clamped first; the
    // upper bound is 2^63, one above INT64_MAX.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isString()) {
    const std::string s = v.asString();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      // The limit is 2^63, not INT64_MAX, so the digits of INT64_MIN still fit: after
      // 922337203685477580 an 8 is accepted and a 9 sets overflow. Reading stops at the first
      // other character, so "12ab" gives 12.
      if (magnitude > (static_cast<uint64_t>(INT64_MAX) + 1 - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
    }
    if (negative) {
      if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
      // 2^63 has no positive int64 form to negate, so this magnitude is answered directly.
      return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<int64_t>(magnitude);
    }
    if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(magnitude);
  }
  return 0;
}

int32_t Int32Value(const Json::Value& v) {
  const int64_t i = IntegerValue(v);
  if (i > INT32_MAX) return INT32_MAX;
  if (i < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(i);
}

bool BoolValue(const Json::Value& v) {
  if (v.isString()) {
    const std::string s = v.asString();
    // Only the first character decides: "true", "Yes" and "5" are true, while "0", "-1" and the
    // empty text are false.
    return !s.empty() && (s[0] == 't' || s[0] == 'T' || s[0] == 'y' || s[0] == 'Y' ||
                          (s[0] >= '1' && s[0] <= '9'));
  }
  // The second test catches fractions such as 0.5, which IntegerValue cuts to 0.
  return IntegerValue(v) != 0 || (v.isDouble() && v.asDouble() != 0);
}

std::optional<std::string> TextValue(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isBool()) return std::string(v.asBool() ? "1" : "0");
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isDouble()) {
    char buf[40];
    // 17 significant digits let a double be read back unchanged; whole doubles in the integer
    // ranges were already printed without a fraction above.
    snprintf(buf, sizeof buf, "%.17g", v.asDouble());
    return std::string(buf);
  }
  return std::nullopt;
}

std::string CompactText(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "  ";
  w["emitUTF8"] = true;
  std::string text = Json::writeString(w, v);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\n') out += c;
  // Trimmed of white space and line ends at both ends.
  while (!out.empty() && (out.back() == '\r' || out.back() == '\t')) out.pop_back();
  size_t head = 0;
  while (head < out.size() && (out[head] == '\r' || out[head] == '\t')) ++head;
  return out.substr(head);
}

}  // namespace qrtc_json
