// Reading answer values the way the platform's JSON mapper does: never throwing, whatever
// type a key holds.
#ifndef QV_SDK_SERVICE_SDK_QRTC_JSON_VALUE_H_
#define QV_SDK_SERVICE_SDK_QRTC_JSON_VALUE_H_

#include <json/json.h>
#include <stdint.h>

#include <optional>
#include <string>

namespace qrtc_json {

// The member of an object, or null for a missing key or a value that is no object.
const Json::Value& Member(const Json::Value& object, const char* key);
// A number truncated and clamped to 64 bits; a text's leading integer (as integerValue reads
// it: blanks, a sign, digits, clamped); true 1; anything else 0.
int64_t IntegerValue(const Json::Value& v);
int32_t Int32Value(const Json::Value& v);
bool BoolValue(const Json::Value& v);
// A text as it is; a number as its decimal text; anything else nil.
std::optional<std::string> TextValue(const Json::Value& v);
// Compact JSON with every space and line feed removed, also inside texts (the report form).
std::string CompactText(const Json::Value& v);

}  // namespace qrtc_json

#endif  // QV_SDK_SERVICE_SDK_QRTC_JSON_VALUE_H_
