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
} QvDataType;

/* Events raised through a channel's event callback; the value pointer is valid
 * during the call only. */
typedef enum QvrtcChannelEvent {
  QVRTC_EVENT_VIDEO_BITRATE = 0,  /* uint32 kbit/s */
  QVRTC_EVENT_KEY_FRAME_REQUEST = 1, /* null */
  QVRTC_EVENT_SEI_DATA = 2,       /* SEI payload bytes */
  QVRTC_EVENT_CONTROL_DATA = 3,   /* control data bytes */
  QVRTC_EVENT_VIDEO_ROTATION = 4, /* uint32 rotation */
  QVRTC_EVENT_AUDIO_BITRATE = 5,  /* uint32 */
  QVRTC_EVENT_BITRATE_LEVEL = 6,  /* uint32 percent: 100, 67, 34 or 20 */
} QvrtcChannelEvent;

typedef enum QvrtcMediaType {
  QVRTC_MEDIA_VIDEO = 0,
  QVRTC_MEDIA_AUDIO = 1,
} QvrtcMediaType;

/* Subscription mode; other values leave a channel's subscription unchanged. */
typedef enum QvrtcSUBS {
  QVRTC_SUBS_NONE = 0,
  QVRTC_SUBS_VIDEO = 1,
  QVRTC_SUBS_AUDIO = 2,
  QVRTC_SUBS_VIDEO_AUDIO = 3,
} QvrtcSUBS;

/* Priority of a send channel inside a send transport group. */
typedef enum QvrtcPRIORITY {
  QVRTC_PRIORITY_NORMAL = 0,
  QVRTC_PRIORITY_SCREEN_SHARE = 1,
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

#ifdef __cplusplus
}
#endif

#endif /* LIBQVRTC_INCLUDE_QVRTC_H_ */
