/*
 * Turns a JSON configuration text into process-wide settings held by CMoxGoldInfo.
 * RtcConfigParseAndSave parses the text, RoomOf finds the room it names, and UInt fetches one key
 * at a time, so a bad value costs that key and not the rest. Log levels count just for the
 * caller's room; the other settings are stored whatever room is named. Some values also go
 * straight to the transport or the RTC runtime.
 */
#include "libmox/src/mox_rtc_config.h"

#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_json.h"
#include "libmox/src/mox_log.h"
#include "qvrtc.h"
#include "uvr.h"

namespace {

// Stands for a text with no usable roomId; the log-level keys then fail the room check unless the
// caller's room has this very number.
constexpr uint32_t kNoRoom = 99999999;

// The unsigned value of a present key; false (logged) for an absent, null or
// non-numeric one, where the reader's conversion would throw.
bool UInt(const MoxJson::Value& root, const char* key, uint32_t* out) {
  const MoxJson::Value& v = root[key];
  // An absent or null key is a setting left alone: no log line, and *out keeps its value.
  if (v.isNull()) return false;
  // A negative number or one above 32 bits is not convertible either, and is refused here before
  // asUInt could throw.
  if (!v.isConvertibleTo(MoxJson::uintValue) || v.isString() || v.isArray() || v.isObject()) {
    MOX_LOGE("Rtc Config %s is not a number, skipped", key);
    return false;
  }
  *out = v.asUInt();
  return true;
}

uint32_t RoomOf(const MoxJson::Value& root) {
  const MoxJson::Value& v = root["roomId"];
  // Text and whole numbers are both taken: "1234" and 1234 give 1234. Text without a leading
  // number gives 0, not kNoRoom.
  if (v.isString()) return static_cast<uint32_t>(atoi(v.asCString()));
  if (v.isIntegral()) return static_cast<uint32_t>(atoi(v.asString().c_str()));
  if (!v.isNull()) MOX_LOGE("Rtc Config roomId is not a number, skipped");
  return kNoRoom;
}

}  // namespace

void RtcConfigParseAndSave(const std::string& text, uint32_t room_id) {
  MoxJson::Value root;
  MoxJson::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = true;
  const std::unique_ptr<MoxJson::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = !text.empty() && reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  // A cut text still brings what was read before the cut.
  const bool usable = parsed || (!text.empty() && (text.front() == '{' || text.back() == '}'));
  // Key lookup needs an object, so a bare number or an array is turned away even when it parsed.
  if (!usable || !root.isObject()) {
    MOX_LOGE("Rtc Config Parse failed, msg: %s", text.c_str());
    return;
  }
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const uint32_t room = RoomOf(root);
  uint32_t v = 0;
  if (UInt(root, "loglevel", &v) && room == room_id) {
    // A level can be raised here but not lowered: with 3 stored, 2 is ignored, while 4 is stored
    // and handed to the runtime.
    if (v > gold.GetLogLevel()) {
      gold.SetLogLevel(v);
      qvrtc_set_log_callback1(static_cast<int>(v), QvrtcLog);
    }
    MOX_LOGI("Get log level: %d room: %u", gold.GetLogLevel(), room);
  }
  if (UInt(root, "uvrloglevel", &v) && room == room_id) {
    if (v > gold.GetLogLevel()) uvr_set_log_callback(static_cast<int>(v), UvrLog);
    MOX_LOGI("Get log uvr level: %d room: %u", v, room);
  }
  if (UInt(root, "udpKeepaliveInterval", &v)) {
    gold.m_cUdpKeepaliveInterval = static_cast<uint8_t>(v);
    MOX_LOGI("Get udpKeepaliveInterval: %d ", v);
  }
  if (UInt(root, "udpMsgQueNum", &v)) {
    // The window calls are made on a change alone; one number sizes both directions.
    if (v != gold.m_uUdpMsgQueueNum) {
      gold.m_uUdpMsgQueueNum = v;
      uvr_config_send_window_size(static_cast<int>(v));
      uvr_config_recv_window_size(static_cast<int>(v));
    }
    MOX_LOGI("Get udpMsgQueNum: %d ", v);
  }
  if (UInt(root, "udpKeepaliveTimeoutTimes", &v)) {
    gold.m_cUdpKeepaliveTimeoutTimes = static_cast<uint8_t>(v);
    MOX_LOGI("Get udpKeepaliveTimeoutTimes: %d ", v);
  }
  if (UInt(root, "reconnectTimeout", &v)) {
    gold.m_uReconnectTimeout = v;
    MOX_LOGI("Get reconnectTimeout: %d ", v);
  }
  // Seconds to milliseconds in 64 bits: a large value is the longest limit,
  // never a wrapped sub-second one.
  const uint64_t active_ms = uint64_t{gold.m_uReconnectTimeout} * 1000;
  // Runs for every usable text, with or without a reconnectTimeout key. 30 s gives 30000; 3000000
  // s gives 3000000000, past the int range, and is sent as 2147483647.
  uvr_config_active_timeout(
      static_cast<int>(std::min<uint64_t>(active_ms, std::numeric_limits<int32_t>::max())));
  if (UInt(root, "reconnectPeroid", &v)) {
    gold.m_uReconnectPeriod = v;
    MOX_LOGI("Get reconnectPeroid: %d ", v);
  }
  if (UInt(root, "reconnectCheckTime", &v)) {
    gold.m_uReconnectCheckTime = v;
    MOX_LOGI("Get reconnectCheckTime: %d ", v);
  }
  if (UInt(root, "IOSSilenceInterval", &v)) {
    gold.m_cSilenceInterval = static_cast<uint8_t>(v);
    MOX_LOGI("Get IOSSilenceInterval: %d ", v);
  }
  if (UInt(root, "quitWaitInterval", &v)) {
    // Zero, and values from 2147483648 up, which are negative as signed numbers, leave the stored
    // interval alone.
    if (static_cast<int32_t>(v) > 0) gold.m_uQuitWaitInterval = v;
    MOX_LOGI("Get quitWaitInterval: %d ", v);
  }
  if (UInt(root, "qvrtcRecvStampModify", &v)) {
    gold.m_bRecvStampModify = v != 0;
    MOX_LOGI("Get qvrtcRecvStampModify: %d ", v);
  }
  if (UInt(root, "udpNatFecExtraInterval", &v)) {
    gold.m_uNatFecExtraInterval = v;
    MOX_LOGI("Get udpNatFecExtraInterval: %d ", v);
  }
  if (UInt(root, "vtmUdpCheckTimeout", &v)) {
    gold.m_uVtmUdpCheckTimeout = v;
    MOX_LOGI("Get vtmUdpCheckTimeout: %d ", v);
  }
  if (UInt(root, "vtmTcpCheckTimeout", &v)) {
    gold.m_uVtmTcpCheckTimeout = v;
    MOX_LOGI("Get vtmTcpCheckTimeout: %d ", v);
  }
  // Shorter keep-alive and time-out settings apply to handles waiting now.
  gold.TimedSettingsChanged();
}
