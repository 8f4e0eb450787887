// The numbers the demultiplexing library, the player, the decode manager, the
// muxers and the format conversion share: system formats (which container),
// codec codes of video, audio and private data, the frame types of every
// frame that leaves the library, and the two fixed translations the
// container demuxers use (MPEG-2 stream types, RTP media names).
#ifndef QV_DEMUX_DIZA_CODES_H_
#define QV_DEMUX_DIZA_CODES_H_

#include <stdint.h>

// System formats.
#define DIZA_SYSTEM_RAW 0x0000
#define DIZA_SYSTEM_VEK 0x0001  // the legacy group/block format
#define DIZA_SYSTEM_PS 0x0002
#define DIZA_SYSTEM_TS 0x0003
#define DIZA_SYSTEM_RTP 0x0004
#define DIZA_SYSTEM_MP4 0x0005
#define DIZA_SYSTEM_ASF 0x0006
#define DIZA_SYSTEM_AVI 0x0007
#define DIZA_SYSTEM_FLV 0x000A
#define DIZA_SYSTEM_RTMP 0x000D
#define DIZA_SYSTEM_RTPJT 0x0104  // JT/T 1078 vehicle video over RTP
#define DIZA_SYSTEM_DHAV 0x8001

// Video codecs.
#define DIZA_CODEC_LEGACY_H264 0x0001
#define DIZA_CODEC_MPEG2 0x0002
#define DIZA_CODEC_MPEG4 0x0003
#define DIZA_CODEC_MJPEG 0x0004
#define DIZA_CODEC_H265 0x0005
#define DIZA_CODEC_SVAC 0x0006
#define DIZA_CODEC_H264 0x0100
#define DIZA_CODEC_H264_EX 0x0110
#define DIZA_CODEC_PICTURE_1 0x0301  // every frame a key frame, never probed
#define DIZA_CODEC_PICTURE_2 0x0302
#define DIZA_CODEC_PICTURE_3 0x0303
#define DIZA_CODEC_RAW_PICTURE 0x0802

// Audio codecs.
#define DIZA_CODEC_DVI4 0x1000
#define DIZA_CODEC_AUDIO_1001 0x1001
#define DIZA_CODEC_AUDIO_1002 0x1002
#define DIZA_CODEC_G722_1 0x1011
#define DIZA_CODEC_G722_2 0x1012
#define DIZA_CODEC_G722_3 0x1013
#define DIZA_CODEC_MPA 0x2000
#define DIZA_CODEC_AAC 0x2001
#define DIZA_CODEC_AAC_LD 0x2002
#define DIZA_CODEC_AMR_NB 0x3000
#define DIZA_CODEC_OPUS 0x3002
#define DIZA_CODEC_PCM 0x7000
#define DIZA_CODEC_PCM_RTP 0x7001
#define DIZA_CODEC_G711U 0x7110
#define DIZA_CODEC_G711A 0x7111
#define DIZA_CODEC_G7221 0x7221
#define DIZA_CODEC_G723 0x7231
#define DIZA_CODEC_G726 0x7260
#define DIZA_CODEC_G726_1 0x7261
#define DIZA_CODEC_G726_2 0x7262
#define DIZA_CODEC_G729 0x7290

// Private data of every kind, and the mark of a frame passed on unanalysed.
#define DIZA_CODEC_PRIVATE 0xBDBF
#define DIZA_CODEC_PASS_THROUGH 0xEDED

// Frame types.
#define DIZA_FRAME_I 0x1001
#define DIZA_FRAME_P 0x1003
#define DIZA_FRAME_P_SUB1 0x1004  // legacy H.264, container sub-kind 1
#define DIZA_FRAME_P_SUB2 0x1005  // legacy H.264, container sub-kind 2
#define DIZA_FRAME_AUDIO 0x1006
#define DIZA_FRAME_B 0x1008
#define DIZA_FRAME_LEAN_P_LOW 0x1013  // layered stream, lowest layer above the base
#define DIZA_FRAME_LEAN_P 0x1023      // layered stream, any other layer
#define DIZA_FRAME_PRIVATE 0x2001
#define DIZA_FRAME_PASS_THROUGH 0xEDED

// How a TS or PS demuxer collects the packets of a stream type.
#define DIZA_CLASS_NONE 0
#define DIZA_CLASS_VIDEO 1
#define DIZA_CLASS_AUDIO 2
#define DIZA_CLASS_PRIVATE 3

// RTP media names: four characters packed big-endian.
#define DIZA_RTP_NAME(a, b, c, d) \
  ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))

#ifdef __cplusplus
extern "C" {
#endif

// 1 for the codes a demux handle accepts in a video, audio or private frame.
int DIZAIsVideoCodec(uint32_t codec);
int DIZAIsAudioCodec(uint32_t codec);

// MPEG-2 stream type (PMT or PSM) to codec code; *stream_class (may be null)
// receives how the packets are collected. 0x1011 to 0x1013 in place of a
// stream type give 0x7221.
uint32_t DIZACodecFromStreamType(uint32_t stream_type, uint32_t* stream_class);
// The stream type written for a codec code (0 when it has none).
uint32_t DIZAStreamTypeFromCodec(uint32_t codec);

// RTP media name to codec code (0 for an unknown name). "G726" is 0x7262
// when the media header's audio codec is 0x7262, else 0x7260.
uint32_t DIZACodecFromRtpName(uint32_t name, uint32_t header_audio_codec);
// The media name and payload type of a codec code for an RTP stream table
// built from the media header alone (name 0 and payload type 96 when the
// code has none); DVI4's payload type depends on the sample rate.
uint32_t DIZARtpNameFromCodec(uint32_t codec);
uint32_t DIZARtpPayloadType(uint32_t codec, uint32_t sample_rate);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_DIZA_CODES_H_
