#include "libmox/src/vc_protocol.h"

#include <algorithm>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_log.h"
#include "libqvrtc/src/common/byte_io.h"

namespace {

constexpr uint8_t kRelayMagic = '$';
constexpr uint8_t kRelayValueTag = 1;
// The head's 16-bit length field counts the body: one attribute's head and
// value must fit it.
constexpr size_t kMaxRelayText = 65535 - mox::kAttributeHeadSize;

void StartRelay(std::string& out, uint8_t type, unsigned sequence) {
  uint8_t head[kVcRelayHeadSize] = {kRelayMagic, type};
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(head + 4, sequence);
  out.assign(reinterpret_cast<const char*>(head), sizeof(head));
}

void FinishRelay(std::string& out) {
  mox::PatchUint16(out, 2, static_cast<uint16_t>(out.size() - kVcRelayHeadSize));
}

}  // namespace

CVcProtocol& CVcProtocol::Instance() {
  static CVcProtocol instance;
  return instance;
}

bool CVcProtocol::WriteAttribute(std::string& out, unsigned char tag, const unsigned char* value,
                                 unsigned length) {
  return mox::WriteAttribute(out, tag, value, length);
}

void CVcProtocol::SerializeMoxVcFIRResponse(std::string& out, const VcAttribute& /*attribute*/,
                                            unsigned sequence) {
  StartRelay(out, kVcRelayKeyFrameAnswer, sequence);
  mox::WriteIntAttribute(out, kRelayValueTag, 0, 4);
  FinishRelay(out);
}

bool CVcProtocol::SerializeMoxVcUserDefinedReq(std::string& out, const std::string& text,
                                               unsigned sequence) {
  if (text.size() > kMaxRelayText) {
    MOX_LOGE("custom message of %zu bytes does not fit a relay message", text.size());
    out.clear();
    return false;
  }
  StartRelay(out, kVcRelayCustomMessage, sequence);
  mox::WriteAttribute(out, kRelayValueTag, text);
  FinishRelay(out);
  return true;
}

int VcParseDirectiveTransfer::ParseVcMessage(const char* data, unsigned length,
                                             VcAttribute& attribute) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (bytes == nullptr || length < kVcRelayHeadSize) return 0;
  if (bytes[0] != kRelayMagic) {
    MOX_LOGW("relay_message invalid, head is not $ panck erase length: %d", length);
    return 0;
  }
  const uint16_t body_length = qvrtc::ByteReader<uint16_t>::ReadBigEndian(bytes + 2);
  attribute.m_uTransferType = bytes[1];
  attribute.m_uSequence = qvrtc::ByteReader<uint32_t>::ReadBigEndian(bytes + 4);
  MOX_LOGI("ParseVcMessage length: %d sequence: %d type: %d", body_length, attribute.m_uSequence,
           attribute.m_uTransferType);
  if (body_length == 0) return 0;
  // A head that announces more than arrived is read as far as the bytes go.
  const size_t body = std::min<size_t>(body_length, length - kVcRelayHeadSize);
  mox::AttributeReader reader(bytes + kVcRelayHeadSize, body);
  mox::Attribute a;
  while (reader.Next(&a)) {
    MOX_LOGD("read attri type: %d", a.tag);
    if (a.tag != kRelayValueTag) continue;
    if (attribute.m_uTransferType == kVcRelayCustomMessage) {
      attribute.m_strCustomPayload.assign(reinterpret_cast<const char*>(a.value), a.length);
    } else {
      attribute.m_uReqStreamType = static_cast<uint32_t>(mox::ParseInteger(a.value, a.length));
      MOX_LOGD("read attri value: %d", attribute.m_uReqStreamType);
    }
  }
  if (!reader.complete()) MOX_LOGE("read attri null");
  return reader.count() > 0 ? 1 : 0;
}
