// The value classes that the conference bridge passes down (join, talk,
// device and speed-test parameters) and up (participants, volumes, custom
// messages, statistics, picture sizes), and QVMOXUtility, which turns any of
// them into a dictionary for logging.
#ifndef QV_SDK_BRIDGE_BRIDGE_QV_BRIDGE_MODELS_H_
#define QV_SDK_BRIDGE_BRIDGE_QV_BRIDGE_MODELS_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class SampleBufferDisplayLayer;
}

// A logged value: the null object, a number, a text, an array or a
// dictionary (keys in declaration order).
struct QVValue {
  enum class Kind { kNull, kInt, kDouble, kString, kArray, kDict };
  // Declared here, defined where the type is complete: the dictionary's
  // pairs hold this type, so its constructors cannot be worked out inside
  // the class (clang stops there).
  QVValue();
  QVValue(const QVValue&);
  QVValue(QVValue&&) noexcept;
  QVValue& operator=(const QVValue&);
  QVValue& operator=(QVValue&&) noexcept;
  ~QVValue();

  Kind kind = Kind::kNull;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<QVValue> array;
  std::vector<std::pair<std::string, QVValue>> dict;

  static QVValue Null() { return {}; }
  static QVValue Int(int64_t v);
  static QVValue Double(double v);
  static QVValue String(std::string v);
  static QVValue Array(std::vector<QVValue> v);
  static QVValue Dict(std::vector<std::pair<std::string, QVValue>> v);

  bool isNull() const { return kind == Kind::kNull; }
  // The entry of a dictionary, or null when absent.
  const QVValue* find(const std::string& key) const;
  // JSON-like text for log lines.
  std::string describe() const;
};

class QVObject;
using QVObjectPtr = std::shared_ptr<const QVObject>;

// One declared property: a number, a text (absent = nil), an object, or an
// array of objects.
struct QVProperty {
  QVProperty(std::string n, QVValue v) : name(std::move(n)), value(std::move(v)) {}
  std::string name;
  QVValue value;                     // numbers and texts, or a prepared array/dictionary
  QVObjectPtr object;                // a nested object (converted recursively)
  std::vector<QVObjectPtr> objects;  // an array of objects
  bool isObjectArray = false;
  bool present = true;  // false: nil, the key is left out
};

class QVObject {
 public:
  virtual ~QVObject() = default;
  // The properties of the object's own class, in declaration order.
  virtual std::vector<QVProperty> properties() const = 0;
};

struct QVRTCJoinParam : QVObject {
  std::optional<std::string> m_szAppId;
  std::optional<std::string> m_szCustomRoomId;
  int32_t m_iRoomId = 0;
  int32_t m_uClientId = 0;
  std::optional<std::string> m_szCustomId;
  int32_t m_iAuthType = 0;
  std::optional<std::string> m_szPassword;  // the access token
  int32_t m_iCltType = 0;
  std::optional<std::string> m_szVcAddr;
  int32_t m_iVcPort = 0;
  std::optional<std::string> m_szStsAddr;
  int32_t m_iStsPort = 0;
  int32_t m_iPublicKeyVersion = 0;
  std::optional<std::vector<uint8_t>> m_szPublicKey;
  std::optional<std::string> m_szExtensionParas;
  std::vector<QVProperty> properties() const override;
};

struct QVMOXParam : QVObject {
  int32_t m_iCltRole = 0;
  int32_t m_iStreamType = 0;
  int32_t m_iCltType = 0;
  std::optional<std::string> m_szVcAddr;
  int32_t m_iVcPort = 0;
  std::optional<std::string> m_szStsAddr;
  int32_t m_iStsPort = 0;
  int32_t m_iRoomId = 0;
  int32_t m_iClientId = 0;
  std::optional<std::string> m_szSelfId;
  int32_t m_iReason = 0;
  int32_t m_iAuthType = 0;
  std::optional<std::string> m_szAuthToken;
  int32_t m_iOtherCltType = 0;
  std::optional<std::string> m_szOterId;
  int32_t m_iChannel = 0;
  int32_t m_iDevStreamType = 0;
  std::optional<std::string> m_szExtensionParas;
  std::vector<QVProperty> properties() const override;
};

struct QVMOXDevInfo : QVObject {
  int32_t m_iChannel = 0;
  int32_t m_iDevStreamType = 0;
  std::optional<std::string> serial;
  std::optional<std::string> m_szAuthToken;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCParticipantsInfo : QVObject {
  uint8_t m_iCltType = 0;
  int8_t audioState = 0;
  int8_t videoState = 0;
  int8_t shareState = 0;
  int8_t upNetState = 0;
  int8_t downNetState = 0;
  uint32_t m_uRoomId = 0;
  uint32_t m_uClientId = 0;
  std::optional<std::string> m_sCustomId;
  std::optional<std::string> m_szUserName;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCParticipantVolume : QVObject {
  uint32_t m_uClientId = 0;
  int32_t m_sVolume = 0;
  std::optional<std::string> m_sCustomId;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCParticipantVolumeInfo : QVObject {
  uint8_t totalVolume = 0;
  std::vector<std::shared_ptr<QVRTCParticipantVolume>> clientVolumeList;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCParticipantCustomMsg : QVObject {
  uint32_t m_uClientId = 0;
  std::optional<std::vector<uint8_t>> data;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCStatistic : QVObject {
  int32_t type = 0;
  std::optional<QVValue> statisticInfo;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCLocalStatistics : QVObject {
  int32_t videoSentBitrate = 0;
  int32_t videoSentFrameRate = 0;
  int32_t videoPacketLossRate = 0;
  int32_t videoStreamType = 0;
  int32_t videoPacketCount = 0;
  int32_t videoCompensateLossRate = 0;
  int32_t audioSentBitrate = 0;
  int32_t audioPacketLossRate = 0;
  int32_t audioPacketCount = 0;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCRemoteStatistics : QVObject {
  int32_t videoClientId = 0;
  int32_t videoReceivedBitrate = 0;
  int32_t videoReceivedFrameRate = 0;
  int32_t videoPacketLossRate = 0;
  int32_t videoTotalFrozenTime = 0;
  int32_t videoFrozenRate = 0;
  int32_t streamType = 0;
  int32_t videoPacketCount = 0;
  int32_t videoUncompensateLoss = 0;
  int32_t audioClientId = 0;
  int32_t audioReceivedBitrate = 0;
  int32_t audioPacketLossRate = 0;
  int32_t audioTotalFrozenTime = 0;
  int32_t audioFrozenRate = 0;
  int32_t audioPacketCount = 0;
  int32_t audioPlcPacketCount = 0;
  int32_t audioUncompensateLoss = 0;
  int32_t audioTotalTime = 0;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCVideoSize : QVObject {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCSpeedTestParams : QVObject {
  int16_t m_iStsPort = 0;
  int32_t m_iPublicKeyVersion = 0;
  int32_t m_expectedUpBandwidth = 0;
  int32_t m_expectedDownBandwidth = 0;
  int32_t testInterval = 0;
  std::optional<std::string> m_szStsAddr;
  std::optional<std::vector<uint8_t>> m_szPublicKey;
  std::optional<std::string> m_szPassword;
  std::optional<std::string> m_szExtensionParas;
  std::vector<QVProperty> properties() const override;
};

struct QVRTCSpeedTestResult : QVObject {
  bool success = false;
  int8_t quality = 0;
  int32_t upLostRate = 0;
  int32_t downLostRate = 0;
  int32_t rtt = 0;
  int32_t availableUpBandwidth = 0;
  int32_t availableDownBandwidth = 0;
  int32_t stsConnect = 0;
  std::vector<QVProperty> properties() const override;
};

// A view whose layer is the sample-buffer display layer.
class QVVideoTalkView {
 public:
  QVVideoTalkView();
  const std::shared_ptr<platform::SampleBufferDisplayLayer>& videoLayer() const { return layer_; }
  // Background colour of the layer, as 0xRRGGBB (black once a client takes it).
  uint32_t backgroundColor() const { return background_; }
  void setBackgroundColor(uint32_t rgb) { background_ = rgb; }

 private:
  std::shared_ptr<platform::SampleBufferDisplayLayer> layer_;
  uint32_t background_ = 0xFFFFFF;
};

class QVMOXUtility {
 public:
  static QVValue dicFromObject(const QVObject* object);
  static QVValue dicFromObject(const QVObjectPtr& object) { return dicFromObject(object.get()); }
  // An array or dictionary converted element by element; anything else is
  // the null object.
  static QVValue arrayOrDicWithObject(const QVValue& value);
  // Parses a JSON text (mutable containers); nil on a parse error, logged.
  static std::optional<QVValue> dictionaryWithJsonString(const std::optional<std::string>& text);
};

#endif  // QV_SDK_BRIDGE_BRIDGE_QV_BRIDGE_MODELS_H_
