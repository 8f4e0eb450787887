/* C API of the RTC media transport: value types, callback types and the
 * version, logging and configuration functions. Every function may be called
 * from any thread; none lets a C++ exception through. */
#ifndef LIBQVRTC_INCLUDE_QVRTC_H_
#define LIBQVRTC_INCLUDE_QVRTC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kind of every buffer that crosses the API. */
typedef enum QvDataType {
  QV_DATA_VIDEO_RTP = 0,
  QV_DATA_VIDEO_RTX = 1, /* retransmitted video RTP */
  QV_DATA_AUDIO_RTP = 2,
  QV_DATA_PRIVATE = 3,
  QV_DATA_RTCP = 4,
  QV_DATA_AUDIO_RTCP = 5,
  QV_DATA_VIDEO_FLEXFEC = 6,
  QV_DATA_AUDIO_FLEXFEC = 7,
  QV_DATA_TRANSPARENT = 8,
  QV_DATA_SEI = 9,
  QV_DATA_CONTROL = 10,
  /* Range keepers: the type is a signed 32-bit one, so that any int a
   * caller passes is one of its values (and is refused as such). */
  QV_DATA_TYPE_INT_MIN_ = -2147483647 - 1,
  QV_DATA_TYPE_INT_MAX_ = 2147483647,
} QvDataType;

/* Events raised through a channel's event callback; the value pointer is valid
 * during the call only. */
typedef enum QvrtcChannelEvent {
  QVRTC_EVENT_VIDEO_BITRATE = 0,  /* uint32 kbit/s */
  QVRTC_EVENT_KEY_FRAME_REQUEST = 1, /* null */
  QVRTC_EVENT_SEI_DATA = 2,       /* QvrtcSeiData */
  QVRTC_EVENT_CONTROL_DATA = 3,   /* control data bytes */
  QVRTC_EVENT_VIDEO_ROTATION = 4, /* uint32 rotation */
  QVRTC_EVENT_AUDIO_BITRATE = 5,  /* uint32 */
  QVRTC_EVENT_BITRATE_LEVEL = 6,  /* uint32 percent: 100, 67, 34 or 20 */
} QvrtcChannelEvent;

/* The value of QVRTC_EVENT_SEI_DATA: the user SEI's unescaped payload bytes
 * and their count. */
typedef struct QvrtcSeiData {
  const char* data;
  int length;
} QvrtcSeiData;

typedef enum QvrtcMediaType {
  QVRTC_MEDIA_VIDEO = 0,
  QVRTC_MEDIA_AUDIO = 1,
  /* Range keepers: the type is a signed 32-bit one, so that any int a
   * caller passes is one of its values (and is refused as such). */
  QVRTC_MEDIA_TYPE_INT_MIN_ = -2147483647 - 1,
  QVRTC_MEDIA_TYPE_INT_MAX_ = 2147483647,
} QvrtcMediaType;

/* Subscription mode; other values leave a channel's subscription unchanged. */
typedef enum QvrtcSUBS {
  QVRTC_SUBS_NONE = 0,
  QVRTC_SUBS_VIDEO = 1,
  QVRTC_SUBS_AUDIO = 2,
  QVRTC_SUBS_VIDEO_AUDIO = 3,
  /* Range keepers: the type is a signed 32-bit one, so that any int a
   * caller passes is one of its values (and is refused as such). */
  QVRTC_SUBS_INT_MIN_ = -2147483647 - 1,
  QVRTC_SUBS_INT_MAX_ = 2147483647,
} QvrtcSUBS;

/* Priority of a send channel inside a send transport group. */
typedef enum QvrtcPRIORITY {
  QVRTC_PRIORITY_NORMAL = 0,
  QVRTC_PRIORITY_SCREEN_SHARE = 1,
  /* Range keepers: the type is a signed 32-bit one, so that any int a
   * caller passes is one of its values (and is refused as such). */
  QVRTC_PRIORITY_INT_MIN_ = -2147483647 - 1,
  QVRTC_PRIORITY_INT_MAX_ = 2147483647,
} QvrtcPRIORITY;

/* Kind of a quality report. Kinds 4, 6, 7 and 11 carry a float (0 to 1),
 * every other kind an unsigned integer. */
typedef enum QvrtcQulityType {
  QVRTC_QULITY_SOURCE_FRAME_SIZE = 0,
  QVRTC_QULITY_SOURCE_FRAME_RATE = 1,
  QVRTC_QULITY_SOURCE_VIDEO_BITRATE = 2,
  QVRTC_QULITY_SEND_BITRATE = 3,
  QVRTC_QULITY_SEND_LOST_RATE = 4,
  QVRTC_QULITY_SEND_AUDIO_BITRATE = 5,
  QVRTC_QULITY_SEND_AUDIO_LOST_RATE = 6,
  QVRTC_QULITY_RECV_LOST_RATE = 7,
  QVRTC_QULITY_RECV_RTT = 8,
  QVRTC_QULITY_RECV_BITRATE = 9,
  QVRTC_QULITY_RECV_AUDIO_BITRATE = 10,
  QVRTC_QULITY_RECV_AUDIO_LOST_RATE = 11,
  QVRTC_QULITY_PLAY_FRAME_RATE = 12,
  QVRTC_QULITY_PLAY_BITRATE = 13,
  QVRTC_QULITY_PLAY_DELAY = 14,
  QVRTC_QULITY_PLAY_AUDIO_DELAY = 15,
  QVRTC_QULITY_PLAY_LAG = 16,
  QVRTC_QULITY_PLAY_FRAME_SIZE = 17,
  QVRTC_QULITY_RESERVED_18 = 18,
  QVRTC_QULITY_ESTIMATED_BANDWIDTH = 19,
  QVRTC_QULITY_INCOMING_BITRATE = 20,
  QVRTC_QULITY_SEND_AUDIO_LEVEL = 21,
  QVRTC_QULITY_PLAY_AUDIO_LEVEL = 22,
} QvrtcQulityType;

/* One 32-bit word that holds either kind of value. */
typedef union QvrtcWord {
  uint32_t u;
  int32_t i;
  float f;
} QvrtcWord;

/* Passed by value: the id of the reporting channel or group and the value. */
typedef struct QvrtcQulityValue {
  int id;
  QvrtcWord value;
} QvrtcQulityValue;

typedef int (*QvrtcOutputCallback)(QvDataType type, const char* data, int length, void* user);
typedef void (*QvrtcQulityCallback)(QvrtcQulityType type, QvrtcQulityValue value, void* user);
typedef void (*QvrtcEventCallback)(QvrtcChannelEvent event, void* value, void* user);
/* Runs on the transport's logging thread; the line is valid during the call. */
typedef void (*QvrtcLogCallback)(const char* line);

/* The configuration record: 17 words. Flags are 0 or non-zero. */
typedef struct QvConfiguration {
  uint32_t reserved;
  uint32_t video_fec_enabled;
  uint32_t video_use_jitter_threshold;
  uint32_t video_jitter_threshold;
  uint32_t video_auto_fec_rate;
  uint32_t video_fec_rate_percent;
  uint32_t audio_fec_enabled;
  uint32_t audio_use_jitter_threshold;
  uint32_t audio_jitter_threshold;
  uint32_t audio_auto_fec_rate;
  uint32_t audio_fec_rate_percent;
  uint32_t pace_budget_enabled;
  uint32_t pace_delay_ms;
  uint32_t abr_hold_s;
  uint32_t min_bitrate_kbps;
  uint32_t default_bitrate_kbps;
  uint32_t top_n;
} QvConfiguration;

/* Statistics records: `valid` is 1 when the channel or group exists and its
 * tracker runs; otherwise the other words carry no meaning. kB are bytes/1000. */
typedef struct QvrtcSourceStats {
  int valid;
  uint32_t video_input_kb;
  uint32_t video_input_payload_type;
  uint32_t video_input_frames;
  uint32_t video_input_key_frames;
  uint32_t video_input_packets;
  uint32_t audio_input_kb;
  uint32_t audio_input_payload_type;
  uint32_t audio_input_packets;
} QvrtcSourceStats;

typedef struct QvrtcSendStats {
  int valid;
  uint32_t send_total_kb;
  uint32_t send_video_kb;
  uint32_t send_video_rtx_kb;
  uint32_t send_video_fec_kb;
  uint32_t send_audio_kb;
  uint32_t send_audio_rtx_kb;
  uint32_t send_audio_fec_kb;
  uint32_t send_audio_level; /* 0 when no level arrived for 1000 ms or more */
  uint32_t send_audio_total_energy;
  uint32_t send_audio_packets;
} QvrtcSendStats;

typedef struct QvrtcRecvStats {
  int valid;
  uint32_t rtt;
  uint32_t recv_video_kb;
  uint32_t recv_real_video_kb;
  uint32_t recv_video_packets;
  uint32_t video_lost_rate_percent;
  uint32_t video_uncompensated_lost_rate_percent;
  uint32_t recv_video_frames;
  uint32_t recv_video_key_frames;
  uint32_t video_jitter;
  uint32_t recv_audio_kb;
  uint32_t recv_real_audio_kb;
  uint32_t recv_audio_packets;
  uint32_t audio_lost_rate_percent;
  uint32_t audio_uncompensated_lost_rate_percent;
  uint32_t audio_jitter;
} QvrtcRecvStats;

typedef struct QvrtcPlayStats {
  int valid;
  uint32_t output_kb;
  uint32_t output_video_frames;
  uint32_t output_video_total_time_ms;
  uint32_t output_video_delay_ms;
  uint32_t output_video_freeze_count;
  uint32_t output_video_freeze_time_ms;
  uint32_t output_audio_frames;
  uint32_t output_audio_total_time;
  uint32_t output_audio_delay_ms; /* 0 when no audio arrived for 1000 ms or more */
  uint32_t output_audio_level;    /* same rule */
  uint32_t output_audio_plc_count;
  uint32_t output_audio_freeze_time;
} QvrtcPlayStats;

typedef struct QvrtcSendTransportStats {
  int valid;
  uint32_t estimated_bandwidth_kbps;
  uint32_t incoming_bitrate_kbps;
  uint32_t lost_rate_percent;
  uint32_t compensated_lost_rate_percent;
} QvrtcSendTransportStats;

/* All zero when neither a source nor a receive channel has the id. */
typedef struct QvrtcNetworkQuality {
  int level; /* 1 to 6, higher is better */
  float score;
  uint32_t estimated_bandwidth;
  float lost_rate_percent;
  float rtt;
  float jitter;
} QvrtcNetworkQuality;

/* Filled word by word by the report function; words it does not fill keep
 * what the caller put there. */
typedef struct QvReport {
  QvrtcWord word[20];
} QvReport;

/* Media information record: travels from a source or receive channel to the
 * channels attached to it; the transport reads none of its fields. */
typedef struct QvMediaInfo {
  uint32_t word[5];
} QvMediaInfo;

/* The names the media channels use for the same records. */
typedef QvrtcSourceStats QvrtcSourceChannelStats;
typedef QvrtcSendStats QvrtcSendChannelStats;
typedef QvrtcRecvStats QvrtcRecvChannelStats;
typedef QvrtcPlayStats QvrtcPlayChannelStats;

/* The version text; owned by the library, valid for the life of the process.
 * Starts nothing. */
void qvrtc_version(char** version);

/* Logs "qvrtc set log level <level>" at level 2 (under the old level), sets the
 * level when it is 0 to 5 (another value keeps the level), then installs the
 * callback (null: lines go to standard output with the local time). */
void qvrtc_set_log_callback1(int level, QvrtcLogCallback callback);
/* Level 4 and the callback. */
void qvrtc_set_log_callback(QvrtcLogCallback callback);

/* The defaults, whatever the process configuration holds. */
void qvrtc_get_default_config(QvConfiguration* config);
/* Copies the record into the process configuration; channels and groups made
 * afterwards use it. A number of top audio streams outside 1 to 24 keeps the
 * previous one (and is logged). */
void qvrtc_set_config(const QvConfiguration* config);
/* Only the lowest bit of `on` counts. */
void qvrtc_open_pacer(int on);
void qvrtc_open_jitter_buffer(int on);
/* Receive GOP buffer length of receive channels created afterwards. */
void qvrtc_config_gop_buffer_size(int ms);
/* RTP dump folder (ending in "/") of channels started afterwards; null or
 * empty: no dumps. */
void qvrtc_enable_rtp_writer(const char* folder);


/* Channels. Every function may be called from any thread, also from inside a
 * transport callback (there the posted step runs before the call returns).
 * Ids come from one process-wide counter starting at 1 and are never reused.
 * A create function returns the id at once; the channel is built a moment
 * later on the runtime loop thread. Calls on unknown, reserved or destroyed
 * ids do nothing and still return 0. */
int qvrtc_create_source_channel(void);
int qvrtc_create_send_channel(QvrtcOutputCallback output, void* user);
int qvrtc_create_recv_channel(QvrtcOutputCallback output, void* user);
/* Created with the audio jitter buffer switched on. */
int qvrtc_create_play_channel(QvrtcOutputCallback output, void* user);
/* Once this returns, no callback of the channel runs again; the user pointers
 * may be freed. A callback must not destroy its own channel. */
int qvrtc_destroy_channel(int id);
/* A send channel to a source channel, a send channel to a receive channel
 * (relay) or a play channel to a receive channel; other pairs do nothing. */
int qvrtc_attach(int source_id, int sink_id);
/* Copies both strings (null reads as empty); also reaches a transport group
 * with that id. */
void qvrtc_set_uid(int id, const char* src_uid, const char* dst_uid);
int set_channel_event_callback(int id, QvrtcEventCallback callback, void* user);
/* A null callback clears it; also reaches a transport group with that id. */
int qvrtc_set_qulity_callback(int id, QvrtcQulityCallback callback, void* user);
int subscribe(int id, QvrtcSUBS mode);
int qvrtc_set_bitrate(int id, int bitrate);
int qvrtc_force_Iframe_request(int id);
int qvrtc_set_recv_gop_buffer_size(int id, int ms);
int qvrtc_play_channel_enable_neteq(int id);
int qvrtc_play_channel_disable_neteq(int id);
int qvrtc_reset_media_stream(int id, QvrtcMediaType type);
int qvrtc_start_source_probe(int id, int bitrate);
int qvrtc_stop_source_probe(int id);
/* The sequence number a source channel's next video packet will carry, once
 * the input posted before this call is handled (waits up to 1 s for the
 * runtime loop; from inside a callback it reads at once); -1 when the id
 * names no source channel or the loop did not answer in time. */
int qvrtc_get_source_video_seq(int id);
/* Numbers the source channel's next video packet `seq` and goes on from
 * there, so that a channel taking over from an earlier one of the same source
 * (same SSRC) goes on with its numbering instead of starting again at 65500,
 * which receivers would take for repeats. -1 for a number outside 0 to 65535;
 * a video reset starts again at 65500. */
int qvrtc_set_source_video_seq(int id, int seq);
/* FEC follows the configuration when a channel is created: these five change
 * nothing. */
int qvrtc_enable_send_fec(int id, int enable);
int qvrtc_disable_send_fec(int id);
/* Always 1. */
int qvrtc_is_fec_enabled(int id);
int qvrtc_enable_fec_bypass(int id);
int qvrtc_media_info(int id, const QvMediaInfo* info);

/* Parses RTP (types 0, 1, 2, 6, 7; at most 1500 bytes) or RTCP (4, 5) on the
 * caller's thread, or copies side data (3, 8, 9, 10), and posts it to the
 * channel. 0 when posted; -1 when the runtime loop already holds as much
 * unhandled input as its limit allows (the datagram is dropped and counted,
 * see qvrtc_set_input_queue_limit); -2 for another type, an RTP buffer that
 * does not parse, a null buffer or a negative length. */
int qvrtc_input_data(int id, QvDataType type, const char* data, int length);
/* How much input posted by qvrtc_input_data may wait for the runtime loop:
 * at most `packets` datagrams and `bytes` bytes (defaults 8192 and 16 MiB).
 * Beyond it new datagrams are dropped, so that a flood from the network
 * cannot grow the process or hold up the other calls, which are never
 * dropped. A value below 1 keeps that limit as it is. */
void qvrtc_set_input_queue_limit(int packets, int bytes);
/* Datagrams dropped so far because the input queue was full. */
unsigned long long qvrtc_get_input_drops(void);

/* Statistics, read on the caller's thread without waiting for the loop. A
 * record whose `valid` is 0 is all zero. */
QvrtcSourceStats qvrtc_get_source_channel_stats(int id);
QvrtcSendStats qvrtc_get_send_channel_stats(int id);
QvrtcRecvStats qvrtc_get_recv_channel_stats(int id);
QvrtcPlayStats qvrtc_get_play_channel_stats(int id);
/* The source channel's, else the receive channel's, else all zero. */
QvrtcNetworkQuality qvrtc_get_network_quality(int id);
/* Fills words of the report from the receive channel with the id, else from
 * the play channel; -1 when neither has it. */
int qvrtc_report(int id, QvReport* report);

/* Transport groups: the channels towards one peer share one congestion
 * control. Group ids come from the channel id counter. Every function posts
 * its work to the runtime loop and returns at once; calls on ids that name no
 * group (or no channel of the right kind) change nothing. */
/* A send group: transport-wide sequence numbers, pacing, one bandwidth
 * estimate split among its channels, top-N audio. Mode 0 switches congestion
 * control off; 1 (what the session client passes) on; 2 also counts the sent
 * bitrate as a receiver estimate. */
int qvrtc_create_send_transport_group(int mode);
/* 0, or -1 when no live send group has the id. The group's quality callback
 * is not called once this returns. */
int qvrtc_destroy_send_transport_group(int id);
/* The caller's target bitrate (kbit/s) of a send channel in the group. 0. */
int qvrtc_set_send_transport_bitrate(int group_id, int channel_id, int kbps);
/* 0. Priority 1 (screen share) is paced without a byte budget. */
int qvrtc_attach_send_channel_to_transport_group(int group_id, int channel_id,
                                                 QvrtcPRIORITY priority);
int qvrtc_detach_send_channel_from_transport_group(int group_id, int channel_id);
/* A receive group: reports the arrival of every packet of its channels to the
 * peer as transport-wide feedback every 50 ms. */
int qvrtc_create_recv_transport_group(int mode);
/* Always 0. */
int qvrtc_destroy_recv_transport_group(int id);
int qvrtc_attach_recv_channel_to_transport_group(int group_id, int channel_id);
int qvrtc_detach_recv_channel_from_transport_group(int group_id, int channel_id);
/* Read on the caller's thread; `valid` 0 (and the rest 0) when no live send
 * group has the id. */
QvrtcSendTransportStats qvrtc_get_send_transport_stats(int id);

#ifdef __cplusplus
}
#endif

#endif /* LIBQVRTC_INCLUDE_QVRTC_H_ */
