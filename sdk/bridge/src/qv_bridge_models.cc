/*
 * Turns the bridge's model objects and JSON text into QVValue trees, a small variant type with
 * null, integer, double, string, array and dictionary kinds. Each model lists its fields through
 * properties(), using helpers that mark missing optionals and reduce secrets to a length.
 * QVMOXUtility::dicFromObject() walks such a list, going down into nested objects, and drops what
 * is marked missing. dictionaryWithJsonString() builds the same kind of tree from parsed text, and
 * describe() writes a tree out as one line.
 */
#include "bridge/qv_bridge_models.h"

#include <json/json.h>
#include <stdio.h>
#include <syslog.h>

#include <sstream>

#include "platform/display_layer.h"

namespace {

QVProperty Num(const char* name, int64_t v) { return {name, QVValue::Int(v)}; }

QVProperty Text(const char* name, const std::optional<std::string>& v) {
  // A missing string is marked not present and so disappears from the dictionary, while a string
  // that is set but empty stays in it as a value.
  QVProperty p{name, v ? QVValue::String(*v) : QVValue::Null()};
  p.present = v.has_value();
  return p;
}

// A secret is logged as its length only.
QVProperty Length(const char* name, size_t length, bool present) {
  // A password of 12 characters shows up as the number 12. One that is set but empty shows as 0,
  // while one that is missing is left out, so the two cases stay distinct.
  QVProperty p{name, QVValue::Int(static_cast<int64_t>(length))};
  p.present = present;
  return p;
}

// A byte buffer is an object without declared properties of its own.
QVProperty Bytes(const char* name, const std::optional<std::vector<uint8_t>>& v) {
  // The content is not exposed: a buffer that is set appears as an empty dictionary whatever its
  // size, and a missing one is left out.
  QVProperty p{name, QVValue::Dict({})};
  p.present = v.has_value();
  return p;
}

QVValue FromJson(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue:
      return QVValue::Int(v.asInt64());
    case Json::uintValue:
      // QVValue has a single integer kind, signed and 64 bits wide, so unsigned numbers are cast
      // into it.
      return QVValue::Int(static_cast<int64_t>(v.asUInt64()));
    case Json::realValue:
      return QVValue::Double(v.asDouble());
    case Json::stringValue:
      return QVValue::String(v.asString());
    case Json::booleanValue:
      // There is no boolean kind: true becomes 1 and false 0, and afterwards they cannot be told
      // from numbers.
      return QVValue::Int(v.asBool() ? 1 : 0);
    case Json::arrayValue: {
      std::vector<QVValue> out;
      for (const auto& e : v) out.push_back(FromJson(e));
      return QVValue::Array(std::move(out));
    }
    case Json::objectValue: {
      std::vector<std::pair<std::string, QVValue>> out;
      // JsonCpp returns member names sorted, so the order of the text is lost: {"b":1,"a":2}
      // yields a before b.
      for (const auto& key : v.getMemberNames()) out.emplace_back(key, FromJson(v[key]));
      return QVValue::Dict(std::move(out));
    }
    default:
      return QVValue::Null();
  }
}

// Appends to one stream while recursing, so nested values need no temporary strings. The output
// resembles JSON, but strings are written without escaping and doubles with the stream's default
// six significant digits, so 3.14159265 prints as 3.14159. Use it for reading, not for storing
// values.
void Describe(const QVValue& v, std::ostringstream& out) {
  switch (v.kind) {
    case QVValue::Kind::kNull:
      out << "null";
      break;
    case QVValue::Kind::kInt:
      out << v.i;
      break;
    case QVValue::Kind::kDouble:
      out << v.d;
      break;
    case QVValue::Kind::kString:
      out << '"' << v.s << '"';
      break;
    case QVValue::Kind::kArray: {
      out << '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out << ',';
        Describe(v.array[i], out);
      }
      out << ']';
      break;
    }
    case QVValue::Kind::kDict: {
      out << '{';
      for (size_t i = 0; i < v.dict.size(); ++i) {
        if (i) out << ',';
        out << '"' << v.dict[i].first << "\":";
        Describe(v.dict[i].second, out);
      }
      out << '}';
      break;
    }
  }
}

}  // namespace

// Defined out of class, where QVValue is complete: it holds vectors of itself, and copying or
// destroying those needs the full type.
QVValue::QVValue() = default;
QVValue::QVValue(const QVValue&) = default;
QVValue::QVValue(QVValue&&) noexcept = default;
QVValue& QVValue::operator=(const QVValue&) = default;
QVValue& QVValue::operator=(QVValue&&) noexcept = default;
QVValue::~QVValue() = default;

// Like the other factories, it sets the kind and the one field that belongs to it. The remaining
// fields keep their defaults, so readers must check kind before they use a field.
QVValue QVValue::Int(int64_t v) {
  QVValue r;
  r.kind = Kind::kInt;
  r.i = v;
  return r;
}

QVValue QVValue::Double(double v) {
  QVValue r;
  r.kind = Kind::kDouble;
  r.d = v;
  return r;
}

QVValue QVValue::String(std::string v) {
  QVValue r;
  r.kind = Kind::kString;
  r.s = std::move(v);
  return r;
}

QVValue QVValue::Array(std::vector<QVValue> v) {
  QVValue r;
  r.kind = Kind::kArray;
  r.array = std::move(v);
  return r;
}

// Keeps the pairs in the order given and does not remove duplicate keys.
QVValue QVValue::Dict(std::vector<std::pair<std::string, QVValue>> v) {
  QVValue r;
  r.kind = Kind::kDict;
  r.dict = std::move(v);
  return r;
}

const QVValue* QVValue::find(const std::string& key) const {
  // A linear search in which the first of several equal keys wins. A value built as another kind
  // has an empty dict and gives null. The pointer refers into this value, so it must not outlive
  // it or a change to dict.
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string QVValue::describe() const {
  std::ostringstream out;
  Describe(*this, out);
  return out.str();
}

// The names become the dictionary keys and the order here is the output order, so renaming an
// entry changes what readers of the dictionary see. A new secret field belongs in Length(),
// because Text() would copy its content.
std::vector<QVProperty> QVRTCJoinParam::properties() const {
  return {
      Text("m_szAppId", m_szAppId),
      Text("m_szCustomRoomId", m_szCustomRoomId),
      Num("m_iRoomId", m_iRoomId),
      Num("m_uClientId", m_uClientId),
      Text("m_szCustomId", m_szCustomId),
      Num("m_iAuthType", m_iAuthType),
      Length("m_szPassword", m_szPassword ? m_szPassword->size() : 0, m_szPassword.has_value()),
      Num("m_iCltType", m_iCltType),
      Text("m_szVcAddr", m_szVcAddr),
      Num("m_iVcPort", m_iVcPort),
      Text("m_szStsAddr", m_szStsAddr),
      Num("m_iStsPort", m_iStsPort),
      Num("m_iPublicKeyVersion", m_iPublicKeyVersion),
      Length("m_szPublicKey", m_szPublicKey ? m_szPublicKey->size() : 0, m_szPublicKey.has_value()),
      Text("m_szExtensionParas", m_szExtensionParas)};
}

// The token is given by length, like the password above; the identifiers and addresses are given
// in full.
std::vector<QVProperty> QVMOXParam::properties() const {
  return {
      Num("m_iCltRole", m_iCltRole),
      Num("m_iStreamType", m_iStreamType),
      Num("m_iCltType", m_iCltType),
      Text("m_szVcAddr", m_szVcAddr),
      Num("m_iVcPort", m_iVcPort),
      Text("m_szStsAddr", m_szStsAddr),
      Num("m_iStsPort", m_iStsPort),
      Num("m_iRoomId", m_iRoomId),
      Num("m_iClientId", m_iClientId),
      Text("m_szSelfId", m_szSelfId),
      Num("m_iReason", m_iReason),
      Num("m_iAuthType", m_iAuthType),
      Length("m_szAuthToken", m_szAuthToken ? m_szAuthToken->size() : 0, m_szAuthToken.has_value()),
      Num("m_iOtherCltType", m_iOtherCltType),
      Text("m_szOterId", m_szOterId),
      Num("m_iChannel", m_iChannel),
      Num("m_iDevStreamType", m_iDevStreamType),
      Text("m_szExtensionParas", m_szExtensionParas)};
}

std::vector<QVProperty> QVMOXDevInfo::properties() const {
  return {Num("m_iChannel", m_iChannel), Num("m_iDevStreamType", m_iDevStreamType),
          Text("serial", serial),
          Length("m_szAuthToken", m_szAuthToken ? m_szAuthToken->size() : 0,
                 m_szAuthToken.has_value())};
}

std::vector<QVProperty> QVRTCParticipantsInfo::properties() const {
  return {Num("m_iCltType", m_iCltType),    Num("audioState", audioState),
          Num("videoState", videoState),    Num("shareState", shareState),
          Num("upNetState", upNetState),    Num("downNetState", downNetState),
          Num("m_uRoomId", m_uRoomId),      Num("m_uClientId", m_uClientId),
          Text("m_sCustomId", m_sCustomId), Text("m_szUserName", m_szUserName)};
}

std::vector<QVProperty> QVRTCParticipantVolume::properties() const {
  return {Num("m_uClientId", m_uClientId), Num("m_sVolume", m_sVolume),
          Text("m_sCustomId", m_sCustomId)};
}

std::vector<QVProperty> QVRTCParticipantVolumeInfo::properties() const {
  QVProperty list{"clientVolumeList", {}};
  // This flag sends dicFromObject() to objects instead of value. The flag is tested first there,
  // so a list without entries still appears as an empty array. One entry gives totalVolume plus an
  // array with one dictionary.
  list.isObjectArray = true;
  for (const auto& v : clientVolumeList) list.objects.push_back(v);
  return {Num("totalVolume", totalVolume), list};
}

std::vector<QVProperty> QVRTCParticipantCustomMsg::properties() const {
  return {Num("m_uClientId", m_uClientId), Bytes("data", data)};
}

std::vector<QVProperty> QVRTCStatistic::properties() const {
  // The information is already a QVValue, so it is copied in as it is; the flag below keeps a
  // missing one out of the result instead of showing it as null.
  QVProperty info{"statisticInfo", statisticInfo ? *statisticInfo : QVValue::Null()};
  info.present = statisticInfo.has_value();
  return {Num("type", type), info};
}

std::vector<QVProperty> QVRTCLocalStatistics::properties() const {
  return {Num("videoSentBitrate", videoSentBitrate),
          Num("videoSentFrameRate", videoSentFrameRate),
          Num("videoPacketLossRate", videoPacketLossRate),
          Num("videoStreamType", videoStreamType),
          Num("videoPacketCount", videoPacketCount),
          Num("videoCompensateLossRate", videoCompensateLossRate),
          Num("audioSentBitrate", audioSentBitrate),
          Num("audioPacketLossRate", audioPacketLossRate),
          Num("audioPacketCount", audioPacketCount)};
}

std::vector<QVProperty> QVRTCRemoteStatistics::properties() const {
  return {Num("videoClientId", videoClientId),
          Num("videoReceivedBitrate", videoReceivedBitrate),
          Num("videoReceivedFrameRate", videoReceivedFrameRate),
          Num("videoPacketLossRate", videoPacketLossRate),
          Num("videoTotalFrozenTime", videoTotalFrozenTime),
          Num("videoFrozenRate", videoFrozenRate),
          Num("streamType", streamType),
          Num("videoPacketCount", videoPacketCount),
          Num("videoUncompensateLoss", videoUncompensateLoss),
          Num("audioClientId", audioClientId),
          Num("audioReceivedBitrate", audioReceivedBitrate),
          Num("audioPacketLossRate", audioPacketLossRate),
          Num("audioTotalFrozenTime", audioTotalFrozenTime),
          Num("audioFrozenRate", audioFrozenRate),
          Num("audioPacketCount", audioPacketCount),
          Num("audioPlcPacketCount", audioPlcPacketCount),
          Num("audioUncompensateLoss", audioUncompensateLoss),
          Num("audioTotalTime", audioTotalTime)};
}

std::vector<QVProperty> QVRTCVideoSize::properties() const {
  return {Num("width", width), Num("height", height)};
}

std::vector<QVProperty> QVRTCSpeedTestParams::properties() const {
  return {
      Num("m_iStsPort", m_iStsPort),
      Num("m_iPublicKeyVersion", m_iPublicKeyVersion),
      Num("m_expectedUpBandwidth", m_expectedUpBandwidth),
      Num("m_expectedDownBandwidth", m_expectedDownBandwidth),
      Num("testInterval", testInterval),
      Text("m_szStsAddr", m_szStsAddr),
      Length("m_szPublicKey", m_szPublicKey ? m_szPublicKey->size() : 0, m_szPublicKey.has_value()),
      Length("m_szPassword", m_szPassword ? m_szPassword->size() : 0, m_szPassword.has_value()),
      Text("m_szExtensionParas", m_szExtensionParas)};
}

std::vector<QVProperty> QVRTCSpeedTestResult::properties() const {
  // Written as 1 or 0, matching the way FromJson() represents booleans.
  return {Num("success", success ? 1 : 0),
          Num("quality", quality),
          Num("upLostRate", upLostRate),
          Num("downLostRate", downLostRate),
          Num("rtt", rtt),
          Num("availableUpBandwidth", availableUpBandwidth),
          Num("availableDownBandwidth", availableDownBandwidth),
          Num("stsConnect", stsConnect)};
}

// The layer is created along with the view, not on first use.
QVVideoTalkView::QVVideoTalkView() : layer_(platform::SampleBufferDisplayLayer::Create()) {}

QVValue QVMOXUtility::dicFromObject(const QVObject* object) {
  // Also covers null entries in an object array, which become null values and keep their place in
  // the list.
  if (object == nullptr) return QVValue::Null();
  std::vector<std::pair<std::string, QVValue>> out;
  // properties() returns a fresh list by value, so the values can be moved out below without
  // touching the object. Objects must not refer back to one another in a circle, as the recursion
  // has no other end.
  for (QVProperty& p : object->properties()) {
    // The order of the tests matters: object lists and nested objects keep their data outside
    // value, so they are handled before present and value are looked at.
    if (p.isObjectArray) {
      std::vector<QVValue> items;
      for (const auto& o : p.objects) items.push_back(dicFromObject(o));
      out.emplace_back(p.name, QVValue::Array(std::move(items)));
    } else if (p.object) {
      out.emplace_back(p.name, dicFromObject(p.object));
    } else if (!p.present) {
      continue;
    } else if (p.value.kind == QVValue::Kind::kArray || p.value.kind == QVValue::Kind::kDict) {
      // Containers go through the converter, which rebuilds them level by level; plain values are
      // moved over as they are.
      out.emplace_back(p.name, arrayOrDicWithObject(p.value));
    } else {
      out.emplace_back(p.name, std::move(p.value));
    }
  }
  return QVValue::Dict(std::move(out));
}

// Rebuilds an array or dictionary as a deep copy with the same order and keys. Given a plain value
// it returns null, so passing the integer 5 does not give 5 back.
QVValue QVMOXUtility::arrayOrDicWithObject(const QVValue& value) {
  if (value.kind == QVValue::Kind::kArray) {
    std::vector<QVValue> out;
    for (const auto& e : value.array) {
      // Plain elements are copied directly, because the recursive call would turn them into null:
      // [1,[2]] stays [1,[2]], not [null,[null]].
      const bool nested = e.kind == QVValue::Kind::kArray || e.kind == QVValue::Kind::kDict;
      out.push_back(nested ? arrayOrDicWithObject(e) : e);
    }
    return QVValue::Array(std::move(out));
  }
  if (value.kind == QVValue::Kind::kDict) {
    std::vector<std::pair<std::string, QVValue>> out;
    for (const auto& [k, e] : value.dict) {
      const bool nested = e.kind == QVValue::Kind::kArray || e.kind == QVValue::Kind::kDict;
      out.emplace_back(k, nested ? arrayOrDicWithObject(e) : e);
    }
    return QVValue::Dict(std::move(out));
  }
  return QVValue::Null();
}

std::optional<QVValue> QVMOXUtility::dictionaryWithJsonString(
    const std::optional<std::string>& text) {
  // A missing text and a failed parse both give nullopt. The text null parses well and gives a
  // null QVValue, so callers can tell it from a failure.
  if (!text) return std::nullopt;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string error;
  if (!reader->parse(text->data(), text->data() + text->size(), &root, &error)) {
    syslog(LOG_WARNING, "json解析失败：%s", error.c_str());
    return std::nullopt;
  }
  // The root need not be an object: the text [1,2] gives an array value, so callers that expect a
  // dictionary must check kind or use find(), which returns null there.
  return FromJson(root);
}
