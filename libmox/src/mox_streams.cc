/*
 * Implements the concrete media streams on top of the shared UDP stream base: sending, 1:1 and
 * conference receiving, and a pair for speed probing. Payload that a binding produces comes back
 * through OutData, which either sends it to the server or posts it to the manager as an event.
 * Encoder requests, volumes and periodic statistics leave as numbered messages whose arrays are
 * read by position. Receive streams keep one binding per client in a copy-on-write map, so readers
 * walk a snapshot without the lock. Each destructor joins the worker thread before it stops
 * bindings, because that thread still uses both.
 */
#include "libmox/src/mox_streams.h"

#include <string.h>

#include <algorithm>

#include "libmox/src/mox_audio_mixer.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"

namespace {

constexpr uint64_t k1v1IntervalUs = 1000000;

// Client id 0 stands for the screen share and is tested first, so client 0 with role type 2 still
// gives the screen share, not the small video.
int SendSubStream(uint32_t client_id, int role_type) {
  if (client_id == 0) return MOX_SUB_STREAM_SCREEN_SHARE;
  return role_type == 2 ? MOX_SUB_STREAM_SMALL_VIDEO : MOX_SUB_STREAM_MAIN_VIDEO;
}

// Turns a counter's growth over a period into a rate: 500 in 2000 ms gives 250. The product is
// taken in 64 bits because a growth above about 2.1 million times 1000 would overflow int32.
// Negative growth becomes 0, and a zero period returns the growth unscaled instead of dividing by
// zero.
int32_t PerSecond(int32_t growth, uint32_t period_ms) {
  if (growth <= 0 || period_ms == 0) return growth < 0 ? 0 : growth;
  return static_cast<int32_t>(static_cast<int64_t>(growth) * 1000 / period_ms);
}

bool IsVideoSubStream(MOX_SUB_STREAM_TYPE s) {
  return s == MOX_SUB_STREAM_MAIN_VIDEO || s == MOX_SUB_STREAM_SMALL_VIDEO ||
         s == MOX_SUB_STREAM_SCREEN_SHARE;
}

}  // namespace

// The result is the role type stored as a binding's subscription status. The -1 for other kinds is
// the same value DelRecvQos stores to unsubscribe.
int MoxRoleTypeOfSubStream(MOX_SUB_STREAM_TYPE sub_stream) {
  switch (sub_stream) {
    case MOX_SUB_STREAM_MAIN_VIDEO:
    case MOX_SUB_STREAM_AUDIO:
    case MOX_SUB_STREAM_SCREEN_SHARE:
      return 1;
    case MOX_SUB_STREAM_SMALL_VIDEO:
      return 2;
    default:
      return -1;
  }
}

// ---- send stream ----

CMoxSdStream::CMoxSdStream(const SMoxUdpInfo& info, void* user) : CMoxStreamBase(info, user) {
  // The base starts with the receive role, so a sending stream must replace it before bindings are
  // made.
  m_eQosRole = MOX_QOS_ROLE_SEND;
}

CMoxSdStream::~CMoxSdStream() {
  // The join has to happen here, while the overrides and members of this class still exist; the
  // base destructor would be too late for a thread that calls them.
  StopAndJoin();
  StopAllQos();
}

void CMoxSdStream::OutData(int data_type, int, int role_type, unsigned char* data, unsigned length,
                           unsigned client_id) {
  const EnCmdType cmd = IsRtcp(data_type) ? MOX_CMD_RTCP : MOX_CMD_RTP;
  // Only role type 2 passes through unchanged; other values are sent as 1.
  SendData(data, length, cmd, data_type, role_type == 2 ? 2 : 1, client_id);
}

void CMoxSdStream::OutQuality(int id, unsigned kind, float value, unsigned client_id) {
  MoxQualityEvent event;
  event.m_iId = id;
  event.m_uKind = kind;
  event.m_fValue = value;
  event.m_uClientId = client_id;
  PostEvent(&event);
}

void CMoxSdStream::OutEncodeAd(int role_type, unsigned char* data, unsigned length,
                               unsigned client_id) {
  // A record is two int32 values, the event and its argument, so fewer than 8 bytes cannot hold
  // one. It is copied out with memcpy because the byte pointer need not be aligned for int32.
  if (data == nullptr || length < 8) return;
  int32_t record[2];
  memcpy(record, data, sizeof(record));
  const int32_t event = record[0];
  const int32_t value = record[1];
  const int sub_stream = SendSubStream(client_id, role_type);
  switch (event) {
    case QVRTC_EVENT_VIDEO_BITRATE:
    case QVRTC_EVENT_KEY_FRAME_REQUEST: {
      // One zeroed block serves both requests: the key-frame flag at offset 4, the bitrate at 12,
      // the sub stream at 264. A key-frame request therefore leaves the bitrate 0, and a bitrate
      // change leaves the flag 0. The offsets are the layout the receiver reads, and the block
      // must hold at least 268 bytes.
      uint8_t control[kMoxEncoderControlLength] = {};
      const int32_t key = event == QVRTC_EVENT_KEY_FRAME_REQUEST ? 1 : 0;
      memcpy(control + 4, &key, 4);
      if (event == QVRTC_EVENT_VIDEO_BITRATE) memcpy(control + 12, &value, 4);
      const int32_t sub = sub_stream;
      memcpy(control + 264, &sub, 4);
      MessageEvent(kMoxEventMessage, control, sizeof(control), MOX_CLIENT_EVENT_NOTIFY, 2);
      return;
    }
    case QVRTC_EVENT_AUDIO_BITRATE: {
      // Two numbers are packed in one: 6405 splits into bitrate 64 and packet loss 5. The accepted
      // range keeps the first part within 1 to 100.
      if (value < 101 || value > 10099) return;
      const int32_t audio[2] = {value / 100, value % 100};
      MOX_LOGI("audio_abr bitrate:%d, packetlost:%d", audio[0], audio[1]);
      MessageEvent(kMoxEventMessage, audio, sizeof(audio), MOX_CLIENT_EVENT_NOTIFY, 31);
      return;
    }
    case QVRTC_EVENT_BITRATE_LEVEL: {
      if (value <= 0) return;
      const int32_t step[2] = {sub_stream, value};
      MessageEvent(kMoxEventMessage, step, sizeof(step), MOX_CLIENT_EVENT_NOTIFY, 32);
      return;
    }
    default:
      return;
  }
}

void CMoxSdStream::UpdateStatus(EnTransferType type) {
  MOX_LOGI("UpdateStatus:%d", static_cast<int>(type));
  // The status event goes out before the transfer type and does not depend on it; a failed
  // transfer also posts status 4.
  MoxUpdateStatusEvent status(4);
  PostEvent(&status);
  TransferTypeEvent(type);
}

void CMoxSdStream::StatisticVolume() {
  const uint32_t interval = CMoxGoldInfo::Instance().GetVolumeCalInterval();
  if (interval < 1) return;
  const uint64_t now = NowMs();
  // Strictly more than the interval must have passed. StatisticsDueInMs computes the wake-up from
  // the same rule, so the two must change together.
  if (now - m_lLastVolumeTime <= interval) return;
  m_lLastVolumeTime = now;
  MessageCallback(kMoxEventVoiceVolume);
}

void CMoxSdStream::StatisticNetworkQuality() {
  auto& gold = CMoxGoldInfo::Instance();
  const uint32_t interval = gold.GetNetworkQualityInterval();
  // Reports from here stop when the interval is 0 or when custom network quality is sent instead;
  // StatisticsDueInMs repeats both conditions.
  if (interval < 1 || gold.GetSendCustomNetQuality()) return;
  const uint64_t now = NowMs();
  if (now - m_lLastQualityTime <= interval) return;
  m_lLastQualityTime = now;
  MessageCallback(kMoxEventNetworkQuality);
}

void CMoxSdStream::StatisticQos() {
  uint32_t period_ms = 0;
  if (StatisticPeriodDue(&period_ms)) StatisticLocal(period_ms);
}

int64_t CMoxSdStream::StatisticsDueInMs(uint64_t now_ms) {
  // As StatisticVolume and StatisticNetworkQuality test: more than the
  // interval since the last report.
  auto after = [now_ms](uint64_t last, uint32_t interval) {
    // The extra 1 matches the strict comparison in the reports: last 1000, interval 200 and now
    // 1150 give 51 ms, since 1201 is the first time that passes. The subtraction is signed so that
    // an overdue report gives a negative value, meaning now, rather than a huge wait.
    return static_cast<int64_t>(last + interval + 1) - static_cast<int64_t>(now_ms);
  };
  int64_t due = StatisticPeriodDueInMs(now_ms);
  auto& gold = CMoxGoldInfo::Instance();
  const uint32_t volume = gold.GetVolumeCalInterval();
  if (volume >= 1) due = std::min(due, after(m_lLastVolumeTime, volume));
  const uint32_t quality = gold.GetNetworkQualityInterval();
  if (quality >= 1 && !gold.GetSendCustomNetQuality()) {
    due = std::min(due, after(m_lLastQualityTime, quality));
  }
  return due;
}

// Reports what each sending binding did in the period. The shared pointers in the table keep the
// bindings alive during the loop even if a slot is replaced meanwhile. Audio is taken from the
// main binding alone.
void CMoxSdStream::StatisticLocal(uint32_t period_ms) {
  struct Binding {
    std::shared_ptr<CMoxQos> qos;
    int32_t sub_stream;
    bool audio;
  };
  const Binding bindings[] = {{MainQos(), MOX_SUB_STREAM_MAIN_VIDEO, true},
                              {SmallQos(), MOX_SUB_STREAM_SMALL_VIDEO, false},
                              {ScreenQos(), MOX_SUB_STREAM_SCREEN_SHARE, false}};
  for (const Binding& b : bindings) {
    if (!b.qos) continue;
    MoxLocalStats stats;
    if (b.qos->GetLocalStats(stats) != 0) continue;
    // A negative value means there is nothing to report, while 0 is still sent; the receiving
    // side, in contrast, skips 0. Bitrate and frames are scaled to one second, but loss rates and
    // the packet count go out as they are.
    if (stats.m_iVideoKbits >= 0) {
      const int32_t video[6] = {PerSecond(stats.m_iVideoKbits, period_ms),
                                PerSecond(stats.m_iFrames, period_ms),
                                stats.m_iPacketLossRate,
                                stats.m_iCompensateLossRate,
                                b.sub_stream,
                                stats.m_iVideoPackets};
      MessageEvent(kMoxEventMessage, video, sizeof(video), MOX_CLIENT_EVENT_NOTIFY, 24);
    }
    if (b.audio && stats.m_iAudioKbits >= 0) {
      const int32_t audio[3] = {PerSecond(stats.m_iAudioKbits, period_ms), stats.m_iPacketLossRate,
                                stats.m_iAudioPackets};
      MessageEvent(kMoxEventMessage, audio, sizeof(audio), MOX_CLIENT_EVENT_NOTIFY, 25);
    }
  }
}

int CMoxSdStream::GetNetworkQuality(MoxNetworkQuality& quality) {
  std::shared_ptr<CMoxQos> qos = MainQos();
  return qos ? qos->GetNetworkQuality(quality) : -1;
}

int CMoxSdStream::GetClientVolume(MoxClientVolume& volume) {
  std::shared_ptr<CMoxQos> qos = MainQos();
  if (!qos) {
    MOX_LOGE("GetClientVolume m_oQos is null");
    return -1;
  }
  volume.m_uClientId = m_uClientId;
  volume.m_iVolume = qos->GetAudioVolume();
  // -1 means no binding and -2 a binding without a usable volume; in the second case the negative
  // volume has already been written to the output.
  return volume.m_iVolume < 0 ? -2 : 0;
}

// Restarts the main binding for a probe. The old one is stopped before InitQos fills the slot, and
// the slot is read again because the earlier pointer refers to the old binding. The target is
// given in both units: 2000 kbps becomes 2000000 for the transport and stays 2000 for the probe.
void CMoxSdStream::StartProbe(unsigned kbps) {
  MOX_LOGI("StartProbe bitrate:%d", static_cast<int>(kbps));
  if (std::shared_ptr<CMoxQos> old = MainQos()) {
    old->StopSourceProbe();
    old->Stop();
  }
  InitQos(MOX_QOS_TYPE_QVRTC, m_oQos, m_uClientId, 1);
  if (std::shared_ptr<CMoxQos> qos = MainQos()) {
    qos->SetSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO, kbps * 1000);
    qos->StartSourceProbe(kbps);
  }
}

void CMoxSdStream::MoxCreateSCQos() {
  MOX_LOGI("MoxCreateSCQos start");
  std::shared_ptr<CMoxQos> qos = ScreenQos();
  if (qos) {
    // MoxCloseSCQos stops the binding but leaves it in its slot, so sharing again lands here and
    // starts the same object anew. The configuration is copied first, so Init does not read from
    // the object it is changing.
    CMoxQosConfig config = qos->Config();
    qos->Init(config);
  } else {
    InitQos(MOX_QOS_TYPE_QVRTC, m_oSCQos, 0, 1);
  }
  // Applies the transport's present screen-share bitrate to the binding just started; 0 or less
  // means there is none to apply.
  const int bps = QosTransportManager::instance().GetSendBitrate(MOX_SUB_STREAM_SCREEN_SHARE);
  if (bps > 0) SetSendTransportBitrate(MOX_SUB_STREAM_SCREEN_SHARE, static_cast<unsigned>(bps));
  MOX_LOGI("MoxCreateSCQos end");
}

void CMoxSdStream::MoxCloseSCQos() {
  std::shared_ptr<CMoxQos> qos = ScreenQos();
  if (!qos) {
    MOX_LOGE("MoxCloseSCQos m_oSCQos is NULL end");
    return;
  }
  MOX_LOGI("MoxCloseSCQos start");
  qos->Stop();
  MOX_LOGI("MoxCloseSCQos end");
}

// ---- 1:1 receive stream ----

CMoxRvStream::CMoxRvStream(const SMoxUdpInfo& info, void* user)
    : CMoxStreamBase(info, user), m_pQosMap(std::make_shared<QosMap>()) {
  m_eQosRole = MOX_QOS_ROLE_RECV;
}

CMoxRvStream::~CMoxRvStream() {
  StopAndJoin();
  // The per-client bindings live in this class's map, which StopAllQos in the base does not know,
  // so both calls are needed.
  StopClientQos();
  StopAllQos();
}

// Stops the bindings through a snapshot, so m_mapMutex is not held during Stop. The entries stay
// in the map.
void CMoxRvStream::StopClientQos() {
  std::shared_ptr<QosMap> map = GetMoxQosData();
  for (const auto& [client, qos] : *map) {
    if (!qos) {
      MOX_LOGI("continue ClientSize:%lu m_eQosRole:%d", static_cast<unsigned long>(map->size()),
               m_eQosRole);
      continue;
    }
    qos->Stop();
  }
}

// The returned pointer is a snapshot: while a caller holds it, its use count makes WritableMap
// copy the map instead of changing it under the reader.
std::shared_ptr<CMoxRvStream::QosMap> CMoxRvStream::GetMoxQosData() const {
  std::lock_guard<std::mutex> lock(m_mapMutex);
  return m_pQosMap;
}

// Call with m_mapMutex held. New references are taken under that lock, so a count of 1 means no
// reader has the map and it can be changed in place. Otherwise the map is copied, sharing the
// bindings, and iterators obtained earlier still point into the old map.
CMoxRvStream::QosMap& CMoxRvStream::WritableMap() {
  if (m_pQosMap.use_count() > 1) {
    MOX_LOGI("UpdateCustomData  swap invoking!!!");
    m_pQosMap = std::make_shared<QosMap>(*m_pQosMap);
  }
  return *m_pQosMap;
}

void CMoxRvStream::Fini() {
  StopClientQos();
  CMoxStreamBase::Fini();
}

// The event carries the caller's pointer, not a copy of the bytes. A null pointer with length 0 is
// valid and is used for the stream header mark.
void CMoxRvStream::PostData(const unsigned char* data, unsigned length, uint32_t client_id,
                            MOX_CLIENT_DATA_TYPE type) {
  MoxStreamDataEvent event;
  event.m_pData = data;
  event.m_uLength = length;
  event.m_uClientId = client_id;
  event.m_eDataType = type;
  event.m_uRoomId = m_uRoomId;
  PostEvent(&event);
}

void CMoxRvStream::OutData(int data_type, int, int, unsigned char* data, unsigned length,
                           unsigned client_id) {
  if (IsRtcp(data_type)) {
    SendData(data, length, MOX_CMD_RTCP, data_type, 0, client_id);
    return;
  }
  // This test must come before IsAudioRtp: kind 7 satisfies both, and it has to be dropped here
  // rather than delivered as audio.
  if (IsFeedbackOrFec(data_type)) return;
  PostData(data, length, client_id,
           IsAudioRtp(data_type) ? MOX_CLIENT_DATA_AUDIO : MOX_CLIENT_DATA_VIDEO);
}

void CMoxRvStream::OutQuality(int id, unsigned kind, float value, unsigned client_id) {
  MoxQualityEvent event;
  event.m_iId = id;
  event.m_uKind = kind;
  event.m_fValue = value;
  event.m_uClientId = client_id;
  PostEvent(&event);
}

void CMoxRvStream::OutEncodeAd(int, unsigned char* data, unsigned length, unsigned client_id) {
  if (data == nullptr || length < 8) return;
  int32_t record[2];
  memcpy(record, data, sizeof(record));
  // Rotation is the one encoder record that matters on the receiving side; it is passed on with
  // the client it belongs to.
  if (record[0] != QVRTC_EVENT_VIDEO_ROTATION) return;
  const int32_t rotation[2] = {static_cast<int32_t>(client_id), record[1]};
  MessageEvent(kMoxEventMessage, rotation, sizeof(rotation), MOX_CLIENT_EVENT_NOTIFY, 30);
}

void CMoxRvStream::UpdateStatus(EnTransferType) {
  MoxUpdateStatusEvent status(2);
  PostEvent(&status);
}

void CMoxRvStream::StatisticQos() {
  uint32_t period_ms = 0;
  if (StatisticPeriodDue(&period_ms)) StatisticRemote(period_ms);
}

int64_t CMoxRvStream::StatisticsDueInMs(uint64_t now_ms) {
  const uint64_t last = m_lLast1v1Us == 0 ? m_lLastNatSend : m_lLast1v1Us;
  // Rounds microseconds up to whole milliseconds so the thread does not wake just before the
  // report is due. With last 5000000 and now 5999500, 501 us remain and the result is 1 ms;
  // rounding down would give 0 and a needless pass.
  const int64_t one_to_one =
      (static_cast<int64_t>(last + k1v1IntervalUs + 1) - static_cast<int64_t>(NowUs()) + 999) /
      1000;
  return std::min(StatisticPeriodDueInMs(now_ms), one_to_one);
}

void CMoxRvStream::StatisticRemote(uint32_t period_ms) {
  std::shared_ptr<QosMap> map = GetMoxQosData();
  for (const auto& [client, qos] : *map) {
    if (!qos) continue;
    MoxRemoteStats stats;
    if (qos->GetRemoteStats(stats) != 0) continue;
    // A binding with client id 0 carries the screen share, so its figures are reported under the
    // id set by SetScreenShareClientId.
    const int32_t id =
        static_cast<int32_t>(qos->ClientId() == 0 ? GetScreenShareClientId() : qos->ClientId());
    if (stats.m_iVideoKbits >= 1) {
      // Readers take these values by position, so the constant 0 in the fifth place must stay to
      // keep the later ones where they are.
      const int32_t video[9] = {id,
                                PerSecond(stats.m_iVideoKbits, period_ms),
                                PerSecond(stats.m_iFrames, period_ms),
                                stats.m_iVideoLossRate,
                                0,
                                stats.m_iVideoFreezeMs,
                                stats.m_iVideoFreezeRate,
                                stats.m_iSubStream,
                                stats.m_iVideoPackets};
      MessageEvent(kMoxEventMessage, video, sizeof(video), MOX_CLIENT_EVENT_NOTIFY, 26);
    }
    if (stats.m_iAudioKbits >= 1) {
      const int32_t audio[9] = {id,
                                PerSecond(stats.m_iAudioKbits, period_ms),
                                stats.m_iAudioLossRate,
                                stats.m_iAudioUncompensatedLossRate,
                                stats.m_iAudioFreezeMs,
                                stats.m_iAudioFreezeRate,
                                stats.m_iAudioPackets,
                                stats.m_iAudioPlc,
                                stats.m_iAudioPlayMs};
      MessageEvent(kMoxEventMessage, audio, sizeof(audio), MOX_CLIENT_EVENT_NOTIFY, 27);
    }
  }
}

void CMoxRvStream::StatisticQos1v1() {
  const uint64_t now = NowUs();
  // Zero means no report yet; the first period is then counted from the last NAT request, as
  // StatisticsDueInMs also assumes.
  if (m_lLast1v1Us == 0) m_lLast1v1Us = m_lLastNatSend;
  if (now - m_lLast1v1Us <= k1v1IntervalUs) return;
  const uint32_t period_ms = static_cast<uint32_t>((now - m_lLast1v1Us) / 1000);
  // The time moves on even when there is no main binding, so one that appears later is not
  // measured over the whole time before it.
  m_lLast1v1Us = now;
  std::shared_ptr<CMoxQos> qos = MainQos();
  if (!qos) return;
  SMoxStat audio;
  if (qos->GetStatInfo(MOX_DATA_TYPE_AUDIO, audio, period_ms) == 0) {
    MessageEvent(kMoxEventMessage, &audio, sizeof(audio), MOX_CLIENT_EVENT_NOTIFY, 7);
  }
  SMoxStat video;
  if (qos->GetStatInfo(MOX_DATA_TYPE_VIDEO, video, period_ms) == 0) {
    MessageEvent(kMoxEventMessage, &video, sizeof(video), MOX_CLIENT_EVENT_NOTIFY, 8);
  }
}

// Returns -1 only for an empty map; 0 can still mean nothing was added, as null bindings and
// negative volumes are skipped. The limit of 32 includes entries the caller's vector already held.
int CMoxRvStream::GetRemoteVolume(std::vector<MoxClientVolume>& volumes) {
  std::shared_ptr<QosMap> map = GetMoxQosData();
  if (map->empty()) return -1;
  for (const auto& [client, qos] : *map) {
    if (volumes.size() >= 32) break;
    if (!qos) continue;
    const int volume = qos->GetAudioVolume();
    if (volume >= 0) volumes.push_back({client, volume});
  }
  return 0;
}

int CMoxRvStream::GetNetworkQuality(MoxNetworkQuality& quality) {
  std::shared_ptr<QosMap> map = GetMoxQosData();
  for (const auto& [client, qos] : *map) {
    if (!qos) continue;
    MoxNetworkQuality q;
    if (qos->GetNetworkQuality(q) != 0) continue;
    // Keeps the whole record of the client with the lowest level: levels 3, 1, 2 give the record
    // with 1. The caller should pass m_iLevel as -1, otherwise its old level takes part in the
    // comparison.
    if (quality.m_iLevel == -1 || q.m_iLevel < quality.m_iLevel) {
      const int32_t level = q.m_iLevel;
      quality = q;
      quality.m_iLevel = level;
    }
  }
  return quality.m_iLevel == -1 ? -1 : 0;
}

void CMoxRvStream::SetScreenShareClientId(uint32_t id) {
  MOX_LOGI("SetScreenShareClientId old:%d, new:%d", static_cast<int>(m_uScreenShareClientId.load()),
           static_cast<int>(id));
  m_uScreenShareClientId = id;
}

void CMoxRvStream::AddRecvQos(uint32_t client_id, MOX_SUB_STREAM_TYPE sub_stream) {
  const int role_type = MoxRoleTypeOfSubStream(sub_stream);
  bool added = false;
  // Held from the lookup to the insertion so that two calls cannot both create a binding for one
  // client. The mutex is not recursive, so nothing InitQos calls on this thread may take it.
  std::lock_guard<std::mutex> lock(m_mapMutex);
  auto it = m_pQosMap->find(client_id);
  if (it == m_pQosMap->end() || !it->second) {
    // A binding made for audio has no video role yet: unsubscribing its audio
    // then leaves nothing subscribed and removes it.
    std::shared_ptr<CMoxQos> qos;
    InitQos(MOX_QOS_TYPE_QVRTC, qos, client_id,
            static_cast<unsigned>(IsVideoSubStream(sub_stream) ? role_type : -1));
    // The subscription is set before the binding enters the map, because InputData compares video
    // against it as soon as it can find the binding.
    qos->SetSubStatus(sub_stream, role_type);
    WritableMap()[client_id] = std::move(qos);
    added = true;
  } else {
    const int old = it->second->GetSubStatus(sub_stream);
    MOX_LOGI("ResetRecvQos uClientId:%d SubStreamType:%d roleType:[%d->%d]",
             static_cast<int>(client_id), static_cast<int>(sub_stream), old, role_type);
    // Subscribing again with the same role leaves the running media stream alone; a reset is
    // needed only when the role changes.
    if (old != role_type) {
      it->second->SetSubStatus(sub_stream, role_type);
      it->second->ResetMediaStream(sub_stream);
    }
  }
  MOX_LOGI("AddRecvQos uClientId:%d SubStreamType:%d roleType:%d add:%d",
           static_cast<int>(client_id), static_cast<int>(sub_stream), role_type, added ? 1 : 0);
}

void CMoxRvStream::DelRecvQos(uint32_t client_id) {
  std::shared_ptr<CMoxQos> qos;
  {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto it = m_pQosMap->find(client_id);
    if (it != m_pQosMap->end()) {
      qos = it->second;
      // Erases by key, since WritableMap may have switched to a copy in which the iterator is not
      // valid. The binding was taken out beforehand for the same reason.
      WritableMap().erase(client_id);
    }
  }
  // Stopped after the lock is released, so other threads can use the map meanwhile; the local
  // pointer keeps the binding alive until then.
  if (qos) qos->Stop();
  MOX_LOGI("DelRecvQos uClientId:%d del:%d", static_cast<int>(client_id), qos ? 1 : 0);
}

void CMoxRvStream::DelRecvQos(uint32_t client_id, MOX_SUB_STREAM_TYPE sub_stream) {
  std::shared_ptr<CMoxQos> removed;
  {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto it = m_pQosMap->find(client_id);
    if (it != m_pQosMap->end() && it->second) {
      it->second->SetSubStatus(sub_stream, -1);
      // The binding goes only with its last subscription: a client with audio and main video keeps
      // it when the video is dropped.
      if (!it->second->HaveSub()) {
        removed = it->second;
        WritableMap().erase(client_id);
      }
    }
  }
  if (removed) removed->Stop();
  MOX_LOGI("DelRecvQos uClientId:%d SubStreamType:%d del:%d", static_cast<int>(client_id),
           static_cast<int>(sub_stream), removed ? 1 : 0);
}

// ---- conference receive stream ----

CMoxCfeRvStream::CMoxCfeRvStream(const SMoxUdpInfo& info, void* user)
    : CMoxRvStream(info, user), m_pHeadSet(std::make_shared<std::set<uint32_t>>()) {}

CMoxCfeRvStream::~CMoxCfeRvStream() {
  // Conference callbacks use the head set and its mutex, which are destroyed before the base
  // destructor runs. The thread and the client bindings must therefore be finished here, although
  // the base repeats both steps.
  StopAndJoin();
  StopClientQos();
}

void CMoxCfeRvStream::ReSetQos(eMoxQosType type) {
  MOX_LOGI("ReSetQos enMoxQosType:%s Role:%s", type == MOX_QOS_TYPE_LMQ ? "LMQ" : "QVRTC", "recv");
  // Only the type is recorded; the bindings in the map are left as they are.
  m_eMoxQosType = type;
}

int CMoxCfeRvStream::InputData(unsigned char* data, unsigned length, int data_type,
                               unsigned client_id, unsigned role) {
  std::shared_ptr<QosMap> map = GetMoxQosData();
  const bool audio = data_type == QV_DATA_AUDIO_RTP || data_type == QV_DATA_AUDIO_RTCP ||
                     data_type == QV_DATA_AUDIO_FLEXFEC;
  // Data does not create a binding here; AddRecvQos does. Packets for a client without one are
  // dropped, and the result is 0 all the same.
  auto it = map->find(client_id);
  if (it == map->end()) {
    MOX_LOGD("InputData Qos not exist,uClientId:%u,StreamType:%u,MoxType:%d bAudio:%d", client_id,
             role, data_type, audio ? 1 : 0);
    return 0;
  }
  if (!it->second) {
    MOX_LOGD("InputData Qos is empty,uClientId:%u,StreamType:%u,MoxType:%d bAudio:%d", client_id,
             role, data_type, audio ? 1 : 0);
    return 0;
  }
  if (!audio) {
    const int local = it->second->GetSubStatus(MOX_SUB_STREAM_MAIN_VIDEO);
    // Video must match the subscribed role: with local role 1, a packet of role 2 is dropped, so
    // late packets of the previous quality do not mix in after a switch. Audio skips this test.
    if (static_cast<int>(role) != local) {
      MOX_LOGD("InputData streamType diff, uClientId:%u,LocalType:%d,StreamType:%u,MoxType:%d",
               client_id, local, role, data_type);
      return 0;
    }
  }
  it->second->InputData(data, length, static_cast<unsigned>(data_type));
  return 0;
}

void CMoxCfeRvStream::OutData(int data_type, int role, int, unsigned char* data, unsigned length,
                              unsigned client_id) {
  if (IsRtcp(data_type)) {
    SendData(data, length, MOX_CMD_RTCP, data_type, 0, client_id);
    return;
  }
  if (IsFeedbackOrFec(data_type)) return;
  if (IsAudioRtp(data_type)) {
    // With mixing on, audio goes to the mixer and is not posted as a client's own data; without a
    // manager or mixer it is dropped.
    if (!CMoxGoldInfo::Instance().GetAudioMix()) {
      PostData(data, length, client_id, MOX_CLIENT_DATA_AUDIO);
      return;
    }
    CMoxStreamManager* manager = Manager();
    if (manager == nullptr) {
      MOX_LOGE("pCMoxManager is NULL");
      return;
    }
    std::shared_ptr<CMoxAudioMixer> mixer = manager->GetAudioMixer();
    if (!mixer) {
      MOX_LOGE("m_pCMoxAudioMixer is NULL");
      return;
    }
    mixer->AddAudioData(client_id, data, static_cast<uint16_t>(length));
    return;
  }
  if (IsNeedSendHead(client_id)) {
    MOX_LOGI(
        "CMoxCfeRvStream::OutData MOX_CLIENT_DATA_STREAM_HEADER iDataType:%d nDataLen:%d "
        "nClientId:%d role:%d eStreamType:%d",
        data_type, static_cast<int>(length), static_cast<int>(client_id), role,
        static_cast<int>(MOX_CLIENT_DATA_STREAM_HEADER));
    // The mark is cleared before posting, so one UpdateClientId request yields one header event,
    // placed ahead of the video data that triggered it.
    UpdateClientId(client_id, true);
    PostData(nullptr, 0, client_id, MOX_CLIENT_DATA_STREAM_HEADER);
  }
  PostData(data, length, client_id, MOX_CLIENT_DATA_VIDEO);
}

bool CMoxCfeRvStream::IsNeedSendHead(uint32_t client_id) const {
  std::shared_ptr<std::set<uint32_t>> set;
  {
    std::lock_guard<std::mutex> lock(m_headMutex);
    set = m_pHeadSet;
  }
  // The lookup can run without the lock because UpdateClientId copies the set while this snapshot
  // is held.
  return set->count(client_id) != 0;
}

// With remove false, requests a stream header before the client's next video; repeated requests
// merge into one because this is a set.
void CMoxCfeRvStream::UpdateClientId(uint32_t client_id, bool remove) {
  std::lock_guard<std::mutex> lock(m_headMutex);
  if (m_pHeadSet.use_count() > 1) {
    MOX_LOGI("UpdateCustomData  swap invoking!!!");
    m_pHeadSet = std::make_shared<std::set<uint32_t>>(*m_pHeadSet);
  }
  if (remove) {
    m_pHeadSet->erase(client_id);
  } else {
    m_pHeadSet->insert(client_id);
  }
}

// ---- speed probe ----

CMoxDetectSdStream::CMoxDetectSdStream(const SMoxUdpInfo& info, void* user)
    : CMoxSdStream(info, user) {}

CMoxDetectSdStream::~CMoxDetectSdStream() { StopAndJoin(); }

CMoxDetectRvStream::CMoxDetectRvStream(const SMoxUdpInfo& info, void* user)
    : CMoxStreamBase(info, user) {
  m_eQosRole = MOX_QOS_ROLE_RECV;
}

CMoxDetectRvStream::~CMoxDetectRvStream() {
  StopAndJoin();
  StopRecvQos();
}

void CMoxDetectRvStream::StopRecvQos() {
  std::shared_ptr<CMoxQos> qos = RecvQos();
  if (!qos) return;
  MOX_LOGI("close qos start");
  qos->Stop();
  MOX_LOGI("close qos end");
}

void CMoxDetectRvStream::Fini() {
  // The probe binding is outside the three slots the base stops, so it is stopped here first.
  StopRecvQos();
  CMoxStreamBase::Fini();
}

void CMoxDetectRvStream::ReSetQos(eMoxQosType type) {
  MOX_LOGI("UnInitQos enMoxQosType:%s Role:%s", type == MOX_QOS_TYPE_LMQ ? "LMQ" : "QVRTC", "recv");
  m_eMoxQosType = type;
}

int CMoxDetectRvStream::InputData(unsigned char* data, unsigned length, int data_type,
                                  unsigned client_id, unsigned role) {
  std::shared_ptr<CMoxQos> qos = RecvQos();
  if (!qos) {
    MOX_LOGI("Create Recv-QoS uClientId:%d uStreamType:%d iMoxType:%d", static_cast<int>(client_id),
             static_cast<int>(role), data_type);
    // The binding is made on the first packet and takes that packet's client id and role; later
    // packets go to the same binding whatever ids they carry.
    InitQos(MOX_QOS_TYPE_QVRTC, m_oRecvQos, client_id, role);
    qos = RecvQos();
  }
  return qos->InputData(data, length, static_cast<unsigned>(data_type));
}

void CMoxDetectRvStream::OutData(int data_type, int, int, unsigned char* data, unsigned length,
                                 unsigned client_id) {
  // Probe media is discarded, since only its measurement matters; RTCP still goes out so that the
  // probing sender gets its feedback.
  if (IsRtcp(data_type)) SendData(data, length, MOX_CMD_RTCP, data_type, 0, client_id);
}

void CMoxDetectRvStream::UpdateStatus(EnTransferType) {
  MoxUpdateStatusEvent status(2);
  PostEvent(&status);
}

int CMoxDetectRvStream::GetNetworkQuality(MoxNetworkQuality& quality) {
  std::shared_ptr<CMoxQos> qos = RecvQos();
  return qos ? qos->GetNetworkQuality(quality) : -1;
}
