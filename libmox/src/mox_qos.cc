/*
 * Binds one media stream to a pair of runtime channels and reports on it. Init creates and
 * attaches the pair, InputData pushes packets in, and the static callbacks DataOut, EncodeAdOut
 * and QulityOut bring packets, encoder hints and quality values back through the function pointers
 * of the stored config. Stop tears the pair down and allows another Init. Bindings share a
 * process-wide manager holding the transport groups, the per-sub-stream bitrates and the last
 * video sequence numbers. InitGroup has to run before a binding can join a group, because every
 * group call returns -1 while the group id is 0.
 */
#include "libmox/src/mox_qos.h"

#include <stdint.h>
#include <string.h>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"

namespace {

// The three video kinds share one role type and one pair of packet counters in a binding, so
// callers only need to tell video from audio.
bool IsVideoSubStream(MOX_SUB_STREAM_TYPE sub_stream) {
  return sub_stream == MOX_SUB_STREAM_MAIN_VIDEO || sub_stream == MOX_SUB_STREAM_SMALL_VIDEO ||
         sub_stream == MOX_SUB_STREAM_SCREEN_SHARE;
}

// Growth of a receive counter over a period: nothing while the counter is 0,
// 0 when it went backwards.
int32_t RecvGrowth(uint32_t now, uint32_t& previous) {
  // The baseline is left alone here: with previous at 500, a reading of 0 gives 0, and a following
  // 650 still gives 150.
  if (now == 0) return 0;
  // A counter that fell back becomes the new baseline: 120 after 500 gives 0, and a later 150
  // gives 30.
  const int32_t growth = now >= previous ? static_cast<int32_t>(now - previous) : 0;
  previous = now;
  return growth;
}

int32_t Percent(uint32_t part, uint32_t whole) {
  // The product is taken in 64 bits because part * 100 passes 32 bits once part exceeds
  // 42,949,672. The result is truncated: 250 of 2000 gives 12.
  return whole == 0 ? 0 : static_cast<int32_t>(static_cast<uint64_t>(part) * 100 / whole);
}

}  // namespace

std::shared_ptr<CMoxQos> CMoxQos::Create(eMoxQosType) { return std::make_shared<CMoxQosQvrtc>(); }

// The runtime's callbacks hold a raw pointer to this object, so the channels have to be gone
// before the memory is. After an earlier Stop the call here just returns -1.
CMoxQosQvrtc::~CMoxQosQvrtc() {
  MOX_LOGI("CMoxQosQvrtc::Uninit %p", static_cast<void*>(this));
  Stop();
}

// Returns -1 while already active, -2 when the user pointer or the output callback is missing or a
// channel could not be created, and otherwise the result of the attach. The client id and video
// role type must be set beforehand, as the send side looks up its saved sequence number by them.
int CMoxQosQvrtc::Init(CMoxQosConfig& config) {
  std::lock_guard<std::mutex> life(m_lifeMutex);
  if (IsActive()) {
    MOX_LOGE("CMoxQosQvrtc::Init 1111");
    return -1;
  }
  if (config.m_pUser == nullptr || config.m_fOutData == nullptr) {
    MOX_LOGE("CMoxQosQvrtc::Init 2222");
    return -2;
  }
  // The config is copied and the role set before the active flag goes up, so a callback that sees
  // the flag also finds both filled in.
  m_oConfig = config;
  m_eRole = config.m_eRole;
  int source = -1;
  int sink = -1;
  if (m_eRole == MOX_QOS_ROLE_SEND) {
    source = qvrtc_create_source_channel();
    sink = qvrtc_create_send_channel(&CMoxQosQvrtc::DataOut, this);
    qvrtc_enable_send_fec(sink, 1);
    set_channel_event_callback(source, &CMoxQosQvrtc::EncodeAdOut, this);
    const int seq = QosTransportManager::instance().SavedVideoSeq(m_uClientId, m_iVideoRoleType);
    // A saved number of 0 is valid; only -1 means that nothing was stored for this source.
    if (source > 0 && seq >= 0) qvrtc_set_source_video_seq(source, seq);
  } else {
    // The receive and the play channel report through the same DataOut, so the user gets the
    // output of both and can tell them apart only by the data type.
    source = qvrtc_create_recv_channel(&CMoxQosQvrtc::DataOut, this);
    sink = qvrtc_create_play_channel(&CMoxQosQvrtc::DataOut, this);
    set_channel_event_callback(sink, &CMoxQosQvrtc::EncodeAdOut, this);
    const bool neteq = CMoxGoldInfo::Instance().GetAudioNeteq();
    if (!neteq) qvrtc_play_channel_disable_neteq(sink);
    MOX_LOGI("CMoxQosQvrtc::Init qvrtc_create_play_channel sink_id:%d netEqOpen:%d", sink,
             neteq ? 1 : 0);
  }
  // Stays -2 when either channel is missing, since the attach is then never tried.
  int result = -2;
  if (source > 0 && sink > 0) {
    result = qvrtc_attach(source, sink);
    if (result == 0) {
      // Ids are kept only once the attach has succeeded. Elsewhere an id above 0 is taken to mean
      // that the channel exists, so a half-built pair must not be stored.
      m_nSourceId = source;
      m_nSinkId = sink;
      qvrtc_set_qulity_callback(source, &CMoxQosQvrtc::QulityOut, this);
      qvrtc_set_qulity_callback(sink, &CMoxQosQvrtc::QulityOut, this);
      if (m_eRole == MOX_QOS_ROLE_SEND) {
        // The same id as the sink, kept a second time. The receive id stays -1 on this side and
        // the send id stays -1 on the other, which is how Stop picks the right group to detach
        // from.
        m_nSendId = sink;
      } else {
        // A receive channel joins its group right away. A send channel waits for
        // SetSendTransportBitrate, where the sub-stream that decides its priority is known.
        QosTransportManager::instance().AttachRecvChannel(source);
        m_nRecvId = source;
      }
    }
  }
  if (result != 0) {
    // Nothing would ever destroy channels whose ids are not kept.
    if (source > 0) qvrtc_destroy_channel(source);
    if (sink > 0) qvrtc_destroy_channel(sink);
  }
  m_bProbe = false;
  // Raised last: until here the callbacks return early, so nothing reaches the user while the pair
  // is being built. It is raised even when result is not 0, so Stop has to run before another Init
  // is accepted; with all ids at -1 that Stop touches no channel.
  m_bIsActive = true;
  MOX_LOGI("qvrtc::Init role:%s,clientId:%d,streamType:%d,sourceId:%d,sinkId:%d result:%d %p",
           RoleName(), static_cast<int>(m_uClientId), m_iVideoRoleType, m_nSourceId.load(),
           m_nSinkId.load(), result, static_cast<void*>(this));
  return result;
}

// The flag drops first so that callbacks and InputData turn away, then the probe ends, the channel
// leaves its group, the sequence number is saved, and the channels are destroyed last. Returns -1
// if the binding was not active.
int CMoxQosQvrtc::Stop() {
  std::lock_guard<std::mutex> life(m_lifeMutex);
  if (!m_bIsActive.exchange(false)) {
    MOX_LOGD("m_bIsActive is false");
    return -1;
  }
  if (m_bProbe) StopSourceProbe();
  auto& groups = QosTransportManager::instance();
  // The result is ignored, so a Stop after the group has already been destroyed still goes on to
  // destroy the channels.
  if (m_nSendId > 0) groups.DetachSendChannel(m_nSendId);
  if (m_nRecvId > 0) groups.DetachRecvChannel(m_nRecvId);
  if (m_nSendId > 0 && m_nSourceId > 0) {
    // The number has to be read while the source channel still exists. The next send Init with the
    // same client id and role type picks it up.
    groups.SaveVideoSeq(m_uClientId, m_iVideoRoleType, qvrtc_get_source_video_seq(m_nSourceId));
  }
  if (m_nSourceId > 0) qvrtc_destroy_channel(m_nSourceId);
  if (m_nSinkId > 0) qvrtc_destroy_channel(m_nSinkId);
  MOX_LOGI(
      "qvrtc::Stop "
      "role:%s,clientId:%d,sinkId:%d,sourceId:%d,in-video:%d,in-audio:%d,out-video:%d,out-audio:%"
      "d %p",
      RoleName(), static_cast<int>(m_uClientId), m_nSinkId.load(), m_nSourceId.load(),
      static_cast<int>(m_uInVideo.load()), static_cast<int>(m_uInAudio.load()),
      static_cast<int>(m_uOutVideo.load()), static_cast<int>(m_uOutAudio.load()),
      static_cast<void*>(this));
  // Cleared only after the log line above has printed them. The packet counters are not reset and
  // run on if this object is initialised again.
  m_nSourceId = m_nSinkId = m_nSendId = m_nRecvId = -1;
  return 0;
}

// Returns -1 when inactive and otherwise 0, whatever the runtime makes of the packet.
int CMoxQosQvrtc::InputData(unsigned char* data, unsigned length, unsigned data_type) {
  if (!IsActive()) return -1;
  // The source is the entry of the pair in both roles: the source channel when sending, the
  // receive channel when receiving.
  int target = m_nSourceId;
  if (m_eRole == MOX_QOS_ROLE_SEND &&
      (data_type == QV_DATA_RTCP || data_type == QV_DATA_AUDIO_RTCP)) {
    // RTCP handed to a sending binding concerns the send channel, which is the sink, and not the
    // source that takes the local media.
    target = m_nSinkId;
  }
  if (data_type == QV_DATA_VIDEO_RTP) {
    // The counters serve the logs only, with one debug line per 1000 packets. Types other than
    // audio and video RTP are passed on uncounted.
    if (++m_uInVideo % 1000 == 0) {
      MOX_LOGD("InputData clientId:%d in-video:%u", static_cast<int>(m_uClientId),
               m_uInVideo.load());
    }
  } else if (data_type == QV_DATA_AUDIO_RTP) {
    if (++m_uInAudio % 1000 == 0) {
      MOX_LOGD("InputData clientId:%d in-audio:%u", static_cast<int>(m_uClientId),
               m_uInAudio.load());
    }
  }
  qvrtc_input_data(target, static_cast<QvDataType>(data_type), reinterpret_cast<char*>(data),
                   static_cast<int>(length));
  return 0;
}

// Static because the runtime takes a plain function; user carries the binding given at channel
// creation. Returns -1 without a binding, -2 when it is inactive, and otherwise the length it was
// given.
int CMoxQosQvrtc::DataOut(QvDataType kind, const char* data, int length, void* user) {
  auto* self = static_cast<CMoxQosQvrtc*>(user);
  if (self == nullptr) return -1;
  if (!self->IsActive()) return -2;
  if (kind == QV_DATA_VIDEO_RTP) {
    if (++self->m_uOutVideo % 1000 == 0) {
      MOX_LOGD("DataOut clientId:%d out-video:%u", static_cast<int>(self->m_uClientId),
               self->m_uOutVideo.load());
    }
  } else if (kind == QV_DATA_AUDIO_RTP) {
    if (++self->m_uOutAudio % 1000 == 0) {
      MOX_LOGD("DataOut clientId:%d out-audio:%u", static_cast<int>(self->m_uClientId),
               self->m_uOutAudio.load());
    }
  }
  // A negative length would turn into a huge unsigned value in the cast below, so such a call is
  // not forwarded, though its length is still returned.
  if (self->m_oConfig.m_fOutData != nullptr && length >= 0) {
    self->m_oConfig.m_fOutData(kind, self->m_eRole, self->m_iVideoRoleType,
                               reinterpret_cast<unsigned char*>(const_cast<char*>(data)),
                               static_cast<unsigned>(length), self->m_uClientId,
                               self->m_oConfig.m_pUser);
  }
  return length;
}

// Turns a channel event into a record of two 32-bit integers in host byte order, the event and its
// value, and hands it over as 8 bytes. The record lives on this stack, so a receiver that needs it
// later must copy it during the call.
void CMoxQosQvrtc::EncodeAdOut(QvrtcChannelEvent event, void* value, void* user) {
  auto* self = static_cast<CMoxQosQvrtc*>(user);
  if (self == nullptr || !self->IsActive() || self->m_oConfig.m_fEncodeAd == nullptr) return;
  uint32_t word = 0;
  // Copied bytewise because the pointer is untyped and says nothing about alignment. A null value
  // leaves the word at 0.
  if (value != nullptr) memcpy(&word, value, sizeof(word));
  int32_t record[2] = {static_cast<int32_t>(event), 0};
  switch (event) {
    case QVRTC_EVENT_VIDEO_BITRATE:
      // The video bitrate is scaled by 1000, so 800 goes out as 800000, while the audio bitrate
      // below is passed unscaled.
      record[1] = static_cast<int32_t>(word * 1000);
      MOX_LOGI("EncodeAdOut ABR clientid:%d, value:%d, SinkId:%d",
               static_cast<int>(self->m_uClientId), record[1], self->m_nSinkId.load());
      break;
    // Carries no value: the second integer stays 0 and the event alone is the message.
    case QVRTC_EVENT_KEY_FRAME_REQUEST:
      break;
    case QVRTC_EVENT_VIDEO_ROTATION:
      record[1] = static_cast<int32_t>(word);
      MOX_LOGI("EncodeAdOut ROTATE clientid:%d, value:%d, SinkId:%d",
               static_cast<int>(self->m_uClientId), record[1], self->m_nSinkId.load());
      break;
    case QVRTC_EVENT_AUDIO_BITRATE:
      record[1] = static_cast<int32_t>(word);
      MOX_LOGI("EncodeAdOut AUDIO_ABR clientid:%d, value:%d, SinkId:%d",
               static_cast<int>(self->m_uClientId), record[1], self->m_nSinkId.load());
      break;
    case QVRTC_EVENT_BITRATE_LEVEL:
      record[1] = static_cast<int32_t>(word);
      MOX_LOGI("EncodeAdOut FPS clientid:%d, value:%d, SinkId:%d",
               static_cast<int>(self->m_uClientId), record[1], self->m_nSinkId.load());
      break;
    // Other events are dropped without reaching the user.
    default:
      return;
  }
  self->m_oConfig.m_fEncodeAd(self->m_iVideoRoleType, reinterpret_cast<unsigned char*>(record),
                              sizeof(record), self->m_uClientId, self->m_oConfig.m_pUser);
}

// Reports one quality value with the id of the channel it belongs to, chosen from its kind, since
// the runtime's callback carries no channel id.
void CMoxQosQvrtc::QulityOut(QvrtcQulityType kind, QvrtcQulityValue value, void* user) {
  auto* self = static_cast<CMoxQosQvrtc*>(user);
  if (self == nullptr || !self->IsActive() || self->m_oConfig.m_fQuality == nullptr) return;
  // Send and play kinds belong to the sink, all others to the source. The range test depends on
  // the order of the enumerators: a kind added between those two bounds would be reported under
  // the sink.
  const bool sink_kind = kind == QVRTC_QULITY_SEND_BITRATE || kind == QVRTC_QULITY_SEND_LOST_RATE ||
                         (kind >= QVRTC_QULITY_PLAY_FRAME_RATE && kind <= QVRTC_QULITY_RESERVED_18);
  const int id = sink_kind ? self->m_nSinkId : self->m_nSourceId;
  const bool rate = kind == QVRTC_QULITY_SEND_LOST_RATE || kind == QVRTC_QULITY_RECV_LOST_RATE;
  // The two loss rates arrive as fractions and go out in percent, so 0.05 becomes 5. The other
  // kinds are read from the unsigned member and only converted.
  const float v = rate ? value.value.f * 100.0f : static_cast<float>(value.value.u);
  self->m_oConfig.m_fQuality(id, kind, v, self->m_uClientId, self->m_oConfig.m_pUser);
}

// Joins the send channel to the transport group and gives it its bitrate. Needs a sending binding
// whose Init succeeded; otherwise it logs an error and does nothing.
void CMoxQosQvrtc::SetSendTransportBitrate(MOX_SUB_STREAM_TYPE sub_stream, unsigned bps) {
  if (m_eRole != MOX_QOS_ROLE_SEND || m_nSendId <= 0) {
    MOX_LOGE("CMoxQosQvrtc::SetSendTransportBitrate failed, m_eRole:%d, sendId:%d", m_eRole,
             m_nSendId.load());
    return;
  }
  auto& groups = QosTransportManager::instance();
  // Audio joins the group but gets no bitrate here; bps is only logged.
  if (sub_stream == MOX_SUB_STREAM_AUDIO) {
    groups.AttachSendChannel(m_nSendId, QVRTC_PRIORITY_NORMAL);
  } else if (bps >= 1000) {
    groups.AttachSendChannel(m_nSendId, sub_stream == MOX_SUB_STREAM_SCREEN_SHARE
                                            ? QVRTC_PRIORITY_SCREEN_SHARE
                                            : QVRTC_PRIORITY_NORMAL);
    groups.SetSendBitrate(m_nSendId, static_cast<int>(bps / 1000));
  }
  MOX_LOGI("CMoxQosQvrtc::SetSendTransportBitrate m_eRole:%d, sendId:%d, ability:%d, bitrate:%d",
           m_eRole, m_nSendId.load(), static_cast<int>(sub_stream), static_cast<int>(bps));
}

// The levels 64, 0, 0 in a row give 50, 0 and -1. The top level 127 gives 99, because the divisor
// is 128.
int CMoxQosQvrtc::AudioVolumeOfLevel(int level) {
  if (level > 0) {
    // The raw level is remembered and not the volume: level 1 scales to 0 but still counts as
    // sound, so the silence after it is reported.
    m_iLastVolume = level;
    return level * 100 / 128;
  }
  if (level == 0 && m_iLastVolume > 0) {
    m_iLastVolume = -1;
    return 0;
  }
  return -1;
}

// Each valid reading advances the state in AudioVolumeOfLevel, so with two callers only one of
// them would see the single 0 that marks the end of sound.
int CMoxQosQvrtc::GetAudioVolume() {
  int level = -1;
  if (m_eRole == MOX_QOS_ROLE_SEND) {
    const QvrtcSendStats stats = qvrtc_get_send_channel_stats(m_nSendId);
    if (stats.valid == 1) level = static_cast<int>(stats.send_audio_level);
  } else {
    const QvrtcPlayStats stats = qvrtc_get_play_channel_stats(m_nSinkId);
    if (stats.valid == 1) level = static_cast<int>(stats.output_audio_level);
  }
  // Without valid statistics the state is not touched, so a gap in the readings does not use up
  // that 0.
  if (level < 0) return -1;
  return AudioVolumeOfLevel(level);
}

// The factor 8 turns kilobytes into kilobits. Starting from 0, the readings 100, 150, 150, 150,
// 120 give 800, 400, 0, -1, 0. Each counter needs its own previous and still, as GetLocalStats
// keeps for video and audio.
int32_t CMoxQosQvrtc::Growth(uint32_t now, uint32_t& previous, bool& still) {
  int32_t growth;
  if (now < previous) {
    growth = 0;
    // A counter that went back counts as movement, so an equal reading next time gives 0 again and
    // not -1.
    still = false;
  } else if (now == previous) {
    growth = still ? -1 : 0;
    still = true;
  } else {
    growth = static_cast<int32_t>((now - previous) * 8);
    still = false;
  }
  previous = now;
  return growth;
}

int CMoxQosQvrtc::SubStreamOfBinding() const {
  // Client id 0 stands for the screen share and is tested before the role type. A role type other
  // than 2, the unset -1 included, counts as main video.
  if (m_uClientId == 0) return MOX_SUB_STREAM_SCREEN_SHARE;
  return m_iVideoRoleType == 2 ? MOX_SUB_STREAM_SMALL_VIDEO : MOX_SUB_STREAM_MAIN_VIDEO;
}

// Bitrates and frames are the growth since the previous call and are not divided by time, so they
// are per-second figures only if the caller polls once a second. A receiving binding returns 0
// with stats untouched.
int CMoxQosQvrtc::GetLocalStats(MoxLocalStats& stats) {
  if (m_eRole != MOX_QOS_ROLE_SEND) return 0;
  // The baselines stay put during a probe, so the first call after it covers the whole time since
  // the last reading.
  if (m_bProbe) return -1;
  const QvrtcSendStats send = qvrtc_get_send_channel_stats(m_nSendId);
  if (send.valid == 1) {
    stats.m_iVideoKbits = Growth(send.send_video_kb, m_uPrevVideoKb, m_bVideoStill);
    stats.m_iAudioKbits = Growth(send.send_audio_kb, m_uPrevAudioKb, m_bAudioStill);
  }
  const QvrtcSourceStats source = qvrtc_get_source_channel_stats(m_nSourceId);
  if (source.valid == 1) {
    // While no frame has come in, m_iFrames keeps what the caller put there, -1 by default.
    if (source.video_input_frames > 0) {
      stats.m_iFrames = source.video_input_frames >= m_uPrevFrames
                            ? static_cast<int32_t>(source.video_input_frames - m_uPrevFrames)
                            : 0;
      m_uPrevFrames = source.video_input_frames;
    }
    // The packet counts are passed on as the runtime gives them, not as growth.
    stats.m_iVideoPackets = static_cast<int32_t>(source.video_input_packets);
    stats.m_iAudioPackets = static_cast<int32_t>(source.audio_input_packets);
  }
  MoxSendStats transport;
  // The loss rates are those of the whole send group, so bindings that share it report the same
  // kind of figure and not their own loss.
  if (QosTransportManager::instance().GetSendTransportStats(transport) == 0) {
    stats.m_iPacketLossRate = transport.m_iPacketLossRate;
    stats.m_iCompensateLossRate = transport.m_iCompensateLossRate;
  }
  stats.m_iSubStream = SubStreamOfBinding();
  MOX_LOGI(
      "GetLocalStats "
      "clientId:%d,sendId:%d,sourceId:%d,streamType:%d,videoBitrate:%d,audioBitrate:%d,frameRate:%"
      "d,packetLossRate:%d",
      static_cast<int>(m_uClientId), m_nSendId.load(), m_nSourceId.load(), m_iVideoRoleType,
      stats.m_iVideoKbits, stats.m_iAudioKbits, stats.m_iFrames, stats.m_iPacketLossRate);
  return 0;
}

// As in GetLocalStats, bitrates and frames are growth per call, so the polling period sets their
// scale. Fields whose channel gives no valid statistics keep the caller's values, and a sending
// binding returns 0 with nothing filled in.
int CMoxQosQvrtc::GetRemoteStats(MoxRemoteStats& stats) {
  if (m_eRole != MOX_QOS_ROLE_RECV) return 0;
  const QvrtcRecvStats recv = qvrtc_get_recv_channel_stats(m_nRecvId);
  if (recv.valid == 1) {
    stats.m_iVideoKbits = RecvGrowth(recv.recv_video_kb, m_uPrevRecvVideoKb) * 8;
    stats.m_iFrames = RecvGrowth(recv.recv_video_frames, m_uPrevRecvFrames);
    stats.m_iAudioKbits = RecvGrowth(recv.recv_audio_kb, m_uPrevRecvAudioKb) * 8;
    stats.m_iVideoLossRate = static_cast<int32_t>(recv.video_lost_rate_percent);
    stats.m_iAudioLossRate = static_cast<int32_t>(recv.audio_lost_rate_percent);
    stats.m_iAudioUncompensatedLossRate =
        static_cast<int32_t>(recv.audio_uncompensated_lost_rate_percent);
    stats.m_iVideoPackets = static_cast<int32_t>(recv.recv_video_packets);
    stats.m_iAudioPackets = static_cast<int32_t>(recv.recv_audio_packets);
  }
  const QvrtcPlayStats play = qvrtc_get_play_channel_stats(m_nSinkId);
  if (play.valid == 1) {
    stats.m_iVideoFreezeMs = static_cast<int32_t>(play.output_video_freeze_time_ms);
    // Freeze time as a share of total play time, both as the runtime reports them; a total of 0
    // gives 0.
    stats.m_iVideoFreezeRate =
        Percent(play.output_video_freeze_time_ms, play.output_video_total_time_ms);
    stats.m_iAudioFreezeMs = static_cast<int32_t>(play.output_audio_freeze_time);
    stats.m_iAudioFreezeRate = Percent(play.output_audio_freeze_time, play.output_audio_total_time);
    stats.m_iAudioPlc = static_cast<int32_t>(play.output_audio_plc_count);
    stats.m_iAudioPlayMs = static_cast<int32_t>(play.output_audio_total_time);
  }
  stats.m_iSubStream = SubStreamOfBinding();
  MOX_LOGI(
      "GetRemoteStats clientId:%d,recvId:%d,playId:%d,streamType:%d,videoBitrate:%d, "
      "frameRate:%d, videoPacketLoss:%d, audioBitrate:%d, audioPacketLoss:%d",
      static_cast<int>(m_uClientId), m_nRecvId.load(), m_nSinkId.load(), m_iVideoRoleType,
      stats.m_iVideoKbits, stats.m_iFrames, stats.m_iVideoLossRate, stats.m_iAudioKbits,
      stats.m_iAudioLossRate);
  MOX_LOGI(
      "GetRemoteStats recvId:%d, videoBlockRate:%d, audioBlockRate:%d, videoTotalBlockTime:%d, "
      "audioTotalBlockTime:%d",
      m_nRecvId.load(), stats.m_iVideoFreezeRate, stats.m_iAudioFreezeRate, stats.m_iVideoFreezeMs,
      stats.m_iAudioFreezeMs);
  return 0;
}

// Reads the source as a receive channel and the sink as a play channel, which is what they are on
// a receiving binding. Where one of them has no valid statistics its fields are left as passed in.
int CMoxQosQvrtc::GetStatInfo(MOX_DATA_TYPE kind, SMoxStat& stat, unsigned period_ms) {
  if (!IsActive()) return -1;
  stat.m_iQosType = 2;
  const QvrtcRecvStats recv = qvrtc_get_recv_channel_stats(m_nSourceId);
  const QvrtcPlayStats play = qvrtc_get_play_channel_stats(m_nSinkId);
  if (recv.valid == 1) {
    stat.m_iRtt = stat.m_iRtt2 = static_cast<int32_t>(recv.rtt);
    const bool audio = kind == MOX_DATA_TYPE_AUDIO;
    const uint32_t kb = audio ? recv.recv_audio_kb : recv.recv_video_kb;
    // Kept apart from the baselines of GetRemoteStats, so the two can be polled at different
    // periods without taking growth from each other. Audio and video are separate too, as one call
    // reads only one of them.
    uint32_t& previous = audio ? m_uPrevStatAudioKb : m_uPrevStatVideoKb;
    // The period is a divisor and must not be 0. When the step is skipped the baseline stays, and
    // the growth is counted in the next call.
    if (kb > 0 && period_ms > 0) {
      stat.m_iBitRate =
          kb >= previous
              ? static_cast<int32_t>(static_cast<uint64_t>(kb - previous) * 8 / period_ms)
              : 0;
      previous = kb;
    }
    stat.m_iLossFraction =
        static_cast<int32_t>(audio ? recv.audio_lost_rate_percent : recv.video_lost_rate_percent);
  }
  if (play.valid == 1) {
    stat.m_iFrozenRate =
        kind == MOX_DATA_TYPE_AUDIO
            ? Percent(play.output_audio_freeze_time, play.output_audio_total_time)
            : Percent(play.output_video_freeze_time_ms, play.output_video_total_time_ms);
  }
  MOX_LOGI(
      "GetStatInfo Id:%d,Rtt:%d,nBitRate:%d,cLossFraction:%d,frozenRate:%d,recvRet:%d,playRet:%d",
      m_nSourceId.load(), stat.m_iRtt, stat.m_iBitRate, stat.m_iLossFraction, stat.m_iFrozenRate,
      recv.valid, play.valid);
  return 0;
}

// Returns 0 even without a source channel, in which case quality is left as the caller passed it.
int CMoxQosQvrtc::GetNetworkQuality(MoxNetworkQuality& quality) {
  if (m_nSourceId > 0) {
    const QvrtcNetworkQuality q = qvrtc_get_network_quality(m_nSourceId);
    quality.m_iLevel = q.level;
    quality.m_fScore = q.score;
    quality.m_uEstimateBitrate = q.estimated_bandwidth;
    quality.m_fLostRate = q.lost_rate_percent;
    quality.m_fRtt = q.rtt;
    quality.m_fJitter95 = q.jitter;
    MOX_LOGI(
        "GetNetworkQuality Role:%d SourceId:%d,level:%d,score:%f,estimate_bitrate:%d, "
        "lostrate:%f, rtt:%f, jitter95:%f",
        m_eRole, m_nSourceId.load(), q.level, q.score, static_cast<int>(q.estimated_bandwidth),
        q.lost_rate_percent, q.rtt, q.jitter);
    if (m_eRole == MOX_QOS_ROLE_SEND) {
      // A failure here is only logged: m_oSend then keeps its old values and the rest of the
      // result still stands.
      const int ret = QosTransportManager::instance().GetSendTransportStats(quality.m_oSend);
      MOX_LOGI(
          "GetSendTransportStats sentBitrate:%d packetLossRate:%d,compensateLossRate:%d,rtt:%f "
          "ret:%d",
          quality.m_oSend.m_iSentBitrate, quality.m_oSend.m_iPacketLossRate,
          quality.m_oSend.m_iCompensateLossRate, q.rtt, ret);
    }
  }
  return 0;
}

int CMoxQosQvrtc::StartSourceProbe(unsigned kbps) {
  int ret = -1;
  if (m_nSourceId > 0) {
    ret = qvrtc_start_source_probe(m_nSourceId, static_cast<int>(kbps));
    // While this is set GetLocalStats returns -1, and Stop knows that it has a probe to end.
    m_bProbe = true;
  }
  MOX_LOGI("CMoxQosQvrtc::StartSourceProbe SourceId:%d, SendId:%d, bitrate:%d ret:%d",
           m_nSourceId.load(), m_nSendId.load(), static_cast<int>(kbps), ret);
  return ret;
}

// Stop calls this with m_lifeMutex held. That mutex is not recursive, so taking it in here would
// deadlock.
int CMoxQosQvrtc::StopSourceProbe() {
  MOX_LOGI("CMoxQosQvrtc::StopSourceProbe begin SourceId:%d", m_nSourceId.load());
  if (m_nSourceId > 0) qvrtc_stop_source_probe(m_nSourceId);
  m_bProbe = false;
  MOX_LOGI("CMoxQosQvrtc::StopSourceProbe end SourceId:%d", m_nSourceId.load());
  return 0;
}

// The three video kinds write the same field, so the last one set wins. The video role type is
// also what DataOut and EncodeAdOut hand to the user, and -1 means not subscribed.
void CMoxQosQvrtc::SetSubStatus(MOX_SUB_STREAM_TYPE sub_stream, int role_type) {
  if (m_eRole != MOX_QOS_ROLE_RECV) {
    MOX_LOGE("SetSubStatus role is invalid RecvId:%d m_eRole:%d", m_nRecvId.load(), m_eRole);
    return;
  }
  if (IsVideoSubStream(sub_stream)) {
    m_iVideoRoleType = role_type;
  } else if (sub_stream == MOX_SUB_STREAM_AUDIO) {
    m_iAudioRoleType = role_type;
  }
}

// 0 is the answer for a sending binding or an unknown sub-stream; an unsubscribed one gives -1.
int CMoxQosQvrtc::GetSubStatus(MOX_SUB_STREAM_TYPE sub_stream) {
  if (m_eRole != MOX_QOS_ROLE_RECV) {
    MOX_LOGE("GetSubStatus role is invalid RecvId:%d m_eRole:%d", m_nRecvId.load(), m_eRole);
    return 0;
  }
  if (IsVideoSubStream(sub_stream)) return m_iVideoRoleType;
  if (sub_stream == MOX_SUB_STREAM_AUDIO) return m_iAudioRoleType;
  return 0;
}

bool CMoxQosQvrtc::HaveSub() {
  // One subscribed medium is enough; the result is false only when both are at -1.
  const bool have = !(m_iVideoRoleType == -1 && m_iAudioRoleType == -1);
  MOX_LOGI("HaveSub clientId:%d RecvId:%d subAudio:%d subVideo:%d ret:%d",
           static_cast<int>(m_uClientId), m_nRecvId.load(), m_iAudioRoleType.load(),
           m_iVideoRoleType, have ? 1 : 0);
  return have;
}

// Restarts one medium of a receiving binding and leaves the other running. The statistics
// baselines are kept: should the runtime's totals fall back, RecvGrowth gives 0 for that reading
// and goes on from the new value.
void CMoxQosQvrtc::ResetMediaStream(MOX_SUB_STREAM_TYPE sub_stream) {
  if (m_eRole != MOX_QOS_ROLE_RECV) {
    MOX_LOGE("ResetMediaStream role is invalid RecvId:%d m_eRole:%d", m_nRecvId.load(), m_eRole);
    return;
  }
  if (IsVideoSubStream(sub_stream)) {
    m_uInVideo = 0;
    m_uOutVideo = 0;
    qvrtc_reset_media_stream(m_nRecvId, QVRTC_MEDIA_VIDEO);
  } else if (sub_stream == MOX_SUB_STREAM_AUDIO) {
    m_uInAudio = 0;
    m_uOutAudio = 0;
    qvrtc_reset_media_stream(m_nRecvId, QVRTC_MEDIA_AUDIO);
  } else {
    return;
  }
  MOX_LOGI(
      "qvrtc::Reset "
      "role:%s,clientId:%d,sourceId:%d,SubType:%d,in-video:%d,in-audio:%d,out-video:%d,out-audio:%"
      "d %p",
      RoleName(), static_cast<int>(m_uClientId), m_nSourceId.load(), static_cast<int>(sub_stream),
      static_cast<int>(m_uInVideo.load()), static_cast<int>(m_uInAudio.load()),
      static_cast<int>(m_uOutVideo.load()), static_cast<int>(m_uOutAudio.load()),
      static_cast<void*>(this));
}

QosTransportManager& QosTransportManager::instance() {
  // Built on first use, which C++11 makes safe against several threads arriving at once.
  static QosTransportManager manager;
  return manager;
}

// Counts the sessions; only the first creates the groups. Each call needs its own FiniGroup, even
// if creation failed, because the count rises either way.
void QosTransportManager::InitGroup() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_iUsers == 0) {
    const int send = qvrtc_create_send_transport_group(1);
    const int recv = qvrtc_create_recv_transport_group(1);
    // A failed creation is stored as 0, the value the other methods read as no group. It is not
    // tried again until the count has returned to 0.
    m_iSendGroup = send > 0 ? send : 0;
    m_iRecvGroup = recv > 0 ? recv : 0;
  }
  ++m_iUsers;
  MOX_LOGI("QosTransportManager::InitGroup sendTransportId:%d, recvTransportId:%d InitNum:%d",
           m_iSendGroup.load(), m_iRecvGroup.load(), m_iUsers);
}

void QosTransportManager::FiniGroup() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int users = m_iUsers;
  if (m_iUsers > 0) --m_iUsers;
  // Tests the count from before the decrement: 1 is the last session, 0 a call without a matching
  // InitGroup. In the latter case the ids are already 0 and nothing is destroyed.
  if (users <= 1) {
    if (m_iSendGroup > 0) qvrtc_destroy_send_transport_group(m_iSendGroup);
    if (m_iRecvGroup > 0) qvrtc_destroy_recv_transport_group(m_iRecvGroup);
    m_iSendGroup = 0;
    m_iRecvGroup = 0;
    // The last session is gone: the next one is a new call, numbered afresh.
    m_mapVideoSeq.clear();
  }
  MOX_LOGI("QosTransportManager::FiniGroup InitNum:%d", m_iUsers);
}

int QosTransportManager::Users() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iUsers;
}

int QosTransportManager::AttachSendChannel(int channel, QvrtcPRIORITY priority) {
  // The id is copied once so that the test, the call and the log line all use the same value, even
  // if another thread changes the member meanwhile.
  const int group = m_iSendGroup;
  const int ret =
      group > 0 ? qvrtc_attach_send_channel_to_transport_group(group, channel, priority) : -1;
  MOX_LOGI("QosTransportManager::AttachSendChannel group:%d channel:%d priority:%d ret:%d", group,
           channel, static_cast<int>(priority), ret);
  return ret;
}

int QosTransportManager::DetachSendChannel(int channel) {
  const int group = m_iSendGroup;
  const int ret = group > 0 ? qvrtc_detach_send_channel_from_transport_group(group, channel) : -1;
  MOX_LOGI("QosTransportManager::DetachSendChannel group:%d channel:%d ret:%d", group, channel,
           ret);
  return ret;
}

// Init calls this once and does not look at the result, so a receive binding initialised before
// InitGroup stays outside the group.
int QosTransportManager::AttachRecvChannel(int channel) {
  const int group = m_iRecvGroup;
  const int ret = group > 0 ? qvrtc_attach_recv_channel_to_transport_group(group, channel) : -1;
  MOX_LOGI("QosTransportManager::AttachRecvChannel group:%d channel:%d ret:%d", group, channel,
           ret);
  return ret;
}

int QosTransportManager::DetachRecvChannel(int channel) {
  const int group = m_iRecvGroup;
  const int ret = group > 0 ? qvrtc_detach_recv_channel_from_transport_group(group, channel) : -1;
  MOX_LOGI("QosTransportManager::DetachRecvChannel group:%d channel:%d ret:%d", group, channel,
           ret);
  return ret;
}

// Takes kilobits per second, whereas SaveSendBitrate and GetSendBitrate deal in bits per second.
int QosTransportManager::SetSendBitrate(int channel, int kbps) {
  const int group = m_iSendGroup;
  const int ret = group > 0 ? qvrtc_set_send_transport_bitrate(group, channel, kbps) : -1;
  MOX_LOGI("QosTransportManager::SetSendBitrate group:%d channel:%d kbps:%d ret:%d", group, channel,
           kbps, ret);
  return ret;
}

// Returns -1 and leaves stats untouched when there is no group or its figures are not valid.
int QosTransportManager::GetSendTransportStats(MoxSendStats& stats) {
  const int group = m_iSendGroup;
  if (group <= 0) return -1;
  const QvrtcSendTransportStats s = qvrtc_get_send_transport_stats(group);
  if (s.valid != 1) return -1;
  stats.m_iSentBitrate = static_cast<int32_t>(s.incoming_bitrate_kbps);
  stats.m_iPacketLossRate = static_cast<int32_t>(s.lost_rate_percent);
  stats.m_iCompensateLossRate = static_cast<int32_t>(s.compensated_lost_rate_percent);
  return 0;
}

// Only remembers the value; no channel is changed. An unknown sub-stream is ignored.
void QosTransportManager::SaveSendBitrate(MOX_SUB_STREAM_TYPE sub_stream, int bps) {
  switch (sub_stream) {
    case MOX_SUB_STREAM_MAIN_VIDEO:
      m_iMainVideoBps = bps;
      break;
    case MOX_SUB_STREAM_SMALL_VIDEO:
      m_iSmallVideoBps = bps;
      break;
    case MOX_SUB_STREAM_SCREEN_SHARE:
      m_iScreenShareBps = bps;
      break;
    case MOX_SUB_STREAM_AUDIO:
      m_iAudioBps = bps;
      break;
    default:
      break;
  }
}

// -1 means that no bitrate has been saved since the start or since ClearSendBitrate.
int QosTransportManager::GetSendBitrate(MOX_SUB_STREAM_TYPE sub_stream) {
  switch (sub_stream) {
    case MOX_SUB_STREAM_MAIN_VIDEO:
      return m_iMainVideoBps;
    case MOX_SUB_STREAM_SMALL_VIDEO:
      return m_iSmallVideoBps;
    case MOX_SUB_STREAM_SCREEN_SHARE:
      return m_iScreenShareBps;
    case MOX_SUB_STREAM_AUDIO:
      return m_iAudioBps;
    default:
      return 0;
  }
}

void QosTransportManager::SaveVideoSeq(uint32_t client_id, int role_type, int seq) {
  // RTP sequence numbers have 16 bits. Anything outside that range is ignored, and an earlier
  // entry for the source survives.
  if (seq < 0 || seq > 0xFFFF) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  // One entry per source this process sent; client ids come from the
  // service, so the table is bounded all the same.
  constexpr size_t kMaxSources = 64;
  const auto key = std::make_pair(client_id, role_type);
  // A new source arriving at 64 entries empties the whole table first, and the forgotten sources
  // then get -1 from SavedVideoSeq. Updating a source already in the table never clears it.
  if (m_mapVideoSeq.size() >= kMaxSources && m_mapVideoSeq.count(key) == 0) m_mapVideoSeq.clear();
  m_mapVideoSeq[key] = static_cast<uint16_t>(seq);
}

int QosTransportManager::SavedVideoSeq(uint32_t client_id, int role_type) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_mapVideoSeq.find(std::make_pair(client_id, role_type));
  return it == m_mapVideoSeq.end() ? -1 : it->second;
}

void QosTransportManager::ClearSendBitrate() {
  // Four separate atomic stores: a reader running at the same time may see some rates cleared and
  // others not yet.
  m_iMainVideoBps = m_iSmallVideoBps = m_iScreenShareBps = m_iAudioBps = -1;
}
