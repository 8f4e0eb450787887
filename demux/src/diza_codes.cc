#include "diza_codes.h"

namespace {

struct CodecRow {
  uint32_t codec;
  uint32_t rtp_name;
  uint32_t payload_type;  // 0 with no name: none of its own (96)
  uint32_t stream_type;
};

constexpr uint32_t N(char a, char b, char c, char d) { return DIZA_RTP_NAME(a, b, c, d); }

// The codec tables: RTP media name and payload type, and the TS/PS stream
// type written. DVI4's payload type depends on the rate (below).
constexpr CodecRow kCodecs[] = {
    {DIZA_CODEC_LEGACY_H264, N('H', '2', '6', '4'), 96, 0xB0},
    {DIZA_CODEC_MPEG2, N('M', 'P', '2', 'V'), 32, 0x02},
    {DIZA_CODEC_MPEG4, N('M', 'P', '4', 'V'), 96, 0x10},
    {DIZA_CODEC_MJPEG, N('J', 'P', 'E', 'G'), 26, 0xB1},
    {DIZA_CODEC_H265, N('H', '2', '6', '5'), 96, 0xB2},
    {DIZA_CODEC_SVAC, N('S', 'V', 'A', 'C'), 99, 0x80},
    {DIZA_CODEC_H264, N('H', '2', '6', '4'), 96, 0x1B},
    {DIZA_CODEC_PICTURE_1, 0, 96, 0xA8},
    {DIZA_CODEC_PICTURE_2, 0, 96, 0xA9},
    {DIZA_CODEC_PICTURE_3, 0, 96, 0xAA},
    {DIZA_CODEC_DVI4, N('D', 'V', 'I', '4'), 5, 0x9E},
    {DIZA_CODEC_G722_1, N('G', '7', '2', '2'), 98, 0},
    {DIZA_CODEC_G722_2, N('G', '7', '2', '2'), 98, 0},
    {DIZA_CODEC_G722_3, N('G', '7', '2', '2'), 98, 0},
    {DIZA_CODEC_MPA, N('M', 'P', 'A', ' '), 14, 0x04},
    {DIZA_CODEC_AAC, N('A', 'A', 'C', '\0'), 104, 0x0F},
    {DIZA_CODEC_AAC_LD, N('A', 'A', 'C', '\1'), 100, 0xA6},
    {DIZA_CODEC_OPUS, N('O', 'P', 'U', 'S'), 115, 0xA5},
    {DIZA_CODEC_PCM, N('R', 'P', 'C', 'M'), 11, 0},
    {DIZA_CODEC_PCM_RTP, N('R', 'P', 'C', 'M'), 11, 0x9C},
    {DIZA_CODEC_G711U, N('P', 'C', 'M', 'U'), 0, 0x91},
    {DIZA_CODEC_G711A, N('P', 'C', 'M', 'A'), 8, 0x90},
    {DIZA_CODEC_G7221, N('G', '7', '2', '2'), 98, 0x92},
    {DIZA_CODEC_G723, 0, 96, 0x93},
    {DIZA_CODEC_G726, N('G', '7', '2', '6'), 103, 0x96},
    {DIZA_CODEC_G726_1, N('G', '7', '2', '6'), 103, 0},
    {DIZA_CODEC_G726_2, N('G', '7', '2', '6'), 102, 0x98},
    {DIZA_CODEC_G729, 0, 96, 0x99},
    {DIZA_CODEC_PRIVATE, DIZA_CODEC_PRIVATE, 96, 0xBF},
};

const CodecRow* FindCodec(uint32_t codec) {
  for (const CodecRow& row : kCodecs) {
    if (row.codec == codec) return &row;
  }
  return nullptr;
}

struct StreamTypeRow {
  uint32_t stream_type;
  uint32_t stream_class;
  uint32_t codec;
};

constexpr StreamTypeRow kStreamTypes[] = {
    {0x01, DIZA_CLASS_VIDEO, 0},
    {0x02, DIZA_CLASS_VIDEO, DIZA_CODEC_MPEG2},
    {0x03, DIZA_CLASS_AUDIO, DIZA_CODEC_MPA},
    {0x04, DIZA_CLASS_AUDIO, DIZA_CODEC_MPA},
    {0x0F, DIZA_CLASS_AUDIO, DIZA_CODEC_AAC},
    {0x10, DIZA_CLASS_VIDEO, DIZA_CODEC_MPEG4},
    {0x1B, DIZA_CLASS_VIDEO, DIZA_CODEC_H264},
    {0x24, DIZA_CLASS_VIDEO, DIZA_CODEC_H265},
    {0x80, DIZA_CLASS_VIDEO, DIZA_CODEC_SVAC},
    {0x81, DIZA_CLASS_AUDIO, 0},
    {0x90, DIZA_CLASS_AUDIO, DIZA_CODEC_G711A},
    {0x91, DIZA_CLASS_AUDIO, DIZA_CODEC_G711U},
    {0x92, DIZA_CLASS_AUDIO, DIZA_CODEC_G7221},
    {0x93, DIZA_CLASS_AUDIO, DIZA_CODEC_G723},
    {0x96, DIZA_CLASS_AUDIO, DIZA_CODEC_G726},
    {0x98, DIZA_CLASS_AUDIO, DIZA_CODEC_G726_2},
    {0x99, DIZA_CLASS_AUDIO, DIZA_CODEC_G729},
    {0x9C, DIZA_CLASS_AUDIO, DIZA_CODEC_PCM_RTP},
    {0x9D, DIZA_CLASS_AUDIO, DIZA_CODEC_PCM_RTP},
    {0x9E, DIZA_CLASS_AUDIO, DIZA_CODEC_DVI4},
    {0xA5, DIZA_CLASS_AUDIO, DIZA_CODEC_OPUS},
    {0xA6, DIZA_CLASS_AUDIO, DIZA_CODEC_AAC_LD},
    {0xA8, DIZA_CLASS_VIDEO, DIZA_CODEC_PICTURE_1},
    {0xA9, DIZA_CLASS_VIDEO, DIZA_CODEC_PICTURE_2},
    {0xAA, DIZA_CLASS_VIDEO, DIZA_CODEC_PICTURE_3},
    {0xB0, DIZA_CLASS_VIDEO, DIZA_CODEC_LEGACY_H264},
    {0xB1, DIZA_CLASS_VIDEO, DIZA_CODEC_MJPEG},
    {0xB2, DIZA_CLASS_VIDEO, DIZA_CODEC_H265},
    {0xBD, DIZA_CLASS_PRIVATE, DIZA_CODEC_PRIVATE},
    {0xBF, DIZA_CLASS_PRIVATE, DIZA_CODEC_PRIVATE},
    // Cores that report a G.722.1 code in place of a stream type.
    {DIZA_CODEC_G722_1, DIZA_CLASS_AUDIO, DIZA_CODEC_G7221},
    {DIZA_CODEC_G722_2, DIZA_CLASS_AUDIO, DIZA_CODEC_G7221},
    {DIZA_CODEC_G722_3, DIZA_CLASS_AUDIO, DIZA_CODEC_G7221},
};

}  // namespace

extern "C" {

int DIZAIsVideoCodec(uint32_t codec) {
  return (codec >= DIZA_CODEC_LEGACY_H264 && codec <= DIZA_CODEC_SVAC) ||
         codec == DIZA_CODEC_H264 || codec == DIZA_CODEC_H264_EX ||
         (codec >= DIZA_CODEC_PICTURE_1 && codec <= DIZA_CODEC_PICTURE_3) ||
         codec == DIZA_CODEC_RAW_PICTURE;
}

int DIZAIsAudioCodec(uint32_t codec) {
  switch (codec) {
    case DIZA_CODEC_DVI4:
    case DIZA_CODEC_AUDIO_1001:
    case DIZA_CODEC_AUDIO_1002:
    case DIZA_CODEC_G722_1:
    case DIZA_CODEC_G722_2:
    case DIZA_CODEC_G722_3:
    case DIZA_CODEC_MPA:
    case DIZA_CODEC_AAC:
    case DIZA_CODEC_AAC_LD:
    case DIZA_CODEC_OPUS:
    case DIZA_CODEC_PCM:
    case DIZA_CODEC_PCM_RTP:
    case DIZA_CODEC_G711U:
    case DIZA_CODEC_G711A:
    case DIZA_CODEC_G7221:
    case DIZA_CODEC_G723:
    case DIZA_CODEC_G726:
    case DIZA_CODEC_G726_1:
    case DIZA_CODEC_G726_2:
    case DIZA_CODEC_G729:
      return 1;
    default:
      return 0;
  }
}

uint32_t DIZACodecFromStreamType(uint32_t stream_type, uint32_t* stream_class) {
  for (const StreamTypeRow& row : kStreamTypes) {
    if (row.stream_type == stream_type) {
      if (stream_class != nullptr) *stream_class = row.stream_class;
      return row.codec;
    }
  }
  if (stream_class != nullptr) *stream_class = DIZA_CLASS_NONE;
  return 0;
}

uint32_t DIZAStreamTypeFromCodec(uint32_t codec) {
  const CodecRow* row = FindCodec(codec);
  return row == nullptr ? 0 : row->stream_type;
}

uint32_t DIZACodecFromRtpName(uint32_t name, uint32_t header_audio_codec) {
  switch (name) {
    case N('H', '2', '6', '4'):
      return DIZA_CODEC_H264;
    case N('G', '7', '2', '2'):
      return DIZA_CODEC_G7221;
    case N('G', '7', '2', '6'):
      return header_audio_codec == DIZA_CODEC_G726_2 ? DIZA_CODEC_G726_2 : DIZA_CODEC_G726;
    case N('R', 'P', 'C', 'M'):
      return DIZA_CODEC_PCM_RTP;
    default:
      break;
  }
  for (const CodecRow& row : kCodecs) {
    if (row.rtp_name != 0 && row.rtp_name == name) return row.codec;
  }
  return 0;
}

uint32_t DIZARtpNameFromCodec(uint32_t codec) {
  const CodecRow* row = FindCodec(codec);
  return row == nullptr ? 0 : row->rtp_name;
}

uint32_t DIZARtpPayloadType(uint32_t codec, uint32_t sample_rate) {
  if (codec == DIZA_CODEC_DVI4) {
    switch (sample_rate) {
      case 16000:
        return 6;
      case 11025:
        return 16;
      case 22050:
        return 17;
      default:
        return 5;
    }
  }
  const CodecRow* row = FindCodec(codec);
  return row == nullptr || row->rtp_name == 0 ? 96 : row->payload_type;
}

}  // extern "C"
