/*
 * Reads, decodes, encodes and writes media files through FFmpeg, translating between the program's
 * own codec and container numbers and FFmpeg's. One State holds two independent halves. The input
 * half is opened by SetDmxDecParam and then pulled as decoded frames (DmxDecProc) or as compressed
 * packets (DmxProc, with SendAudioPacket and ReceiveAudio decoding the sound beside it). The
 * output half is prepared by SetEncMuxParam, fed through EncodeFrame and MuxFrame, and finished by
 * EndMux, or by EndEncode when no container is written. Data handed out lies in buffers of State
 * and lasts until a later call refills them. Without FFmpeg the same methods are stubs.
 */
#include "fc_ffproc.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fc_adts.h"
#include "vudevu_log.h"

#ifdef QV_FC_WITH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}
#endif

namespace fc {

namespace ffproc_test {
// While set, FfmpegAvailable answers no even in a build that has FFmpeg, so the refusing paths can
// be run.
std::atomic<bool> disabled{false};
}  // namespace ffproc_test

bool FfmpegAvailable() {
#ifdef QV_FC_WITH_FFMPEG
  return !ffproc_test::disabled.load();
#else
  return false;
#endif
}

namespace {

// The demuxer name is compared whole, so a row must carry the full comma list that FFmpeg gives as
// the format's name.
struct ContainerRow {
  uint32_t format;
  const char* demuxer;
  const char* muxer;
};

// Order matters when reading: rows that share a demuxer name are told apart by nothing else, and
// the first one wins. An MOV or 3GP file is thus reported as 5 and a WebM file as 35. Writing
// looks up by the format number, which no two rows share.
constexpr ContainerRow kContainers[] = {
    {2, "mpeg", "mpegps"},
    {3, "mpegts", "mpegts"},
    {4, "rtp", "rtp"},
    {5, "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
    {33, "mov,mp4,m4a,3gp,3g2,mj2", "mov"},
    {34, "mov,mp4,m4a,3gp,3g2,mj2", "3gp"},
    {7, "avi", "avi"},
    {6, "asf", "asf"},
    {35, "matroska,webm", "matroska"},
    {36, "matroska,webm", "webm"},
    {10, "flv", "flv"},
    {37, "swf", "swf"},
    {38, "rm", "rm"},
};

}  // namespace

// 0 means a container outside the table; InspectFileInfo then refuses the file even though FFmpeg
// could open it.
uint32_t FormatOfDemuxer(const char* name) {
  if (name == nullptr) return 0;
  for (const ContainerRow& r : kContainers) {
    if (strcmp(r.demuxer, name) == 0) return r.format;
  }
  return 0;
}

const char* MuxerOfFormat(uint32_t format) {
  for (const ContainerRow& r : kContainers) {
    if (r.format == format) return r.muxer;
  }
  return nullptr;
}

// Samples per channel in one frame of the codec. SetEncMuxParam uses it as the frame size when an
// encoder reports none, and as the stream's frame size when audio is muxed without an encoder
// here.
uint32_t AudioClockSamples(uint32_t c) {
  switch (c) {
    case 0x2000:
      return 1152;
    case 0x7110:
    case 0x7111:
    case 0x7262:
      return 320;
    case 0x7221:
    case 0x8003:
      return 160;
    case 0x7231:
      return 240;
    case 0x7290:
      return 80;
    case 0x800A:
      return 2048;
    default:
      return 1024;
  }
}

// Snaps a measured rate to its nominal one, with both band limits included: 127500 lies in 124001
// to 131999 and gives 128000. A rate between the bands, such as 96000, gives 0.
uint32_t StandardBitRate(int64_t b) {
  struct Band {
    int64_t low, high;
    uint32_t rate;
  };
  static constexpr Band kBands[] = {
      {7001, 8999, 8000},    {15001, 16999, 16000},    {23001, 24999, 24000},
      {30001, 33999, 32000}, {42001, 45999, 44000},    {46001, 49999, 48000},
      {60001, 67999, 64000}, {124001, 131999, 128000}, {188001, 195999, 192000},
  };
  for (const Band& band : kBands) {
    if (b >= band.low && b <= band.high) return band.rate;
  }
  return 0;
}

// 30000/1001 gives about 29.97. A zero denominator, a rate of 0.0625 or less and one above 120 (a
// time base mistaken for a rate, such as 90000/1) all give 25.
float StreamFrameRate(int num, int den) {
  if (den == 0) return 25;
  const double r = static_cast<double>(num) / den;
  if (!(r > 0.0625 && r <= 120)) return 25;
  return static_cast<float>(r);
}

// A time below the base that is no restart would come out negative: such a
// frame follows the last one written instead, as a file cannot go back.
uint32_t TimeSmoother::Next(uint32_t t) {
  int64_t out;
  // Remembered before started_ changes, because the very first frame must stay at 0 and skip the
  // correction against last_ below.
  const bool first = !started_;
  if (first) {
    started_ = true;
    base_ = t;
    offset_ = 0;
    out = 0;
  } else if (t >= base_) {
    // With base 1000 and offset 0, a time of 1040 comes out as 40.
    out = int64_t{t} + offset_ - base_;
  } else if (t < 16000 && int64_t{t} + 16000 < int64_t{base_} + last_) {
    // A restart: the clock fell to under 16 s and lies more than 16 s behind where it was. With
    // base 1000 and last 60000, a time of 20 gives 60000 + 40 = 60040; 20 becomes the base and
    // 60040 the offset, so a following 60 gives 60080.
    out = int64_t{last_} + (t >= 41 ? t : 40);
    base_ = t;
    offset_ = static_cast<uint32_t>(out);
  } else {
    // Below zero whatever t is, which the next step takes as the sign to use last_ + 1. With base
    // 1000 and last 200, a time of 990 gives -11 here and 201 in the end.
    out = int64_t{t} - base_ - 1;
  }
  if (!first) {
    // Audio has to rise strictly. Video may step back, as display times do with B frames, and only
    // an exact repeat is moved on: after 80, a 40 stays 40 for video but becomes 81 for audio,
    // while a second 80 becomes 81 for both.
    if (audio_ || out < 0) {
      if (out <= int64_t{last_}) out = int64_t{last_} + 1;
    } else if (out == int64_t{last_}) {
      out += 1;
    }
  }
  last_ = static_cast<uint32_t>(out);
  return last_;
}

#ifdef QV_FC_WITH_FFMPEG

namespace {

struct CodecPair {
  uint32_t fc;
  AVCodecID av;
};

// The table is searched from both sides, so each number and each FFmpeg codec has a single row. An
// input stream whose codec has no row is not used: InspectFileInfo passes over it or refuses the
// file.
constexpr CodecPair kCodecs[] = {
    {2, AV_CODEC_ID_MPEG2VIDEO},     {3, AV_CODEC_ID_MPEG4},
    {4, AV_CODEC_ID_MJPEG},          {0x100, AV_CODEC_ID_H264},
    {0x803, AV_CODEC_ID_RV30},       {0x804, AV_CODEC_ID_RV40},
    {0x805, AV_CODEC_ID_MSMPEG4V1},  {0x806, AV_CODEC_ID_MSMPEG4V2},
    {0x807, AV_CODEC_ID_MSMPEG4V3},  {0x808, AV_CODEC_ID_WMV1},
    {0x809, AV_CODEC_ID_WMV2},       {0x80A, AV_CODEC_ID_WMV3},
    {0x80B, AV_CODEC_ID_FLV1},       {0x80C, AV_CODEC_ID_FLASHSV},
    {0x80D, AV_CODEC_ID_H263},       {0x80E, AV_CODEC_ID_MPEG1VIDEO},
    {0x80F, AV_CODEC_ID_MSVIDEO1},   {0x810, AV_CODEC_ID_VC1},
    {0x811, AV_CODEC_ID_VP8},        {0x813, AV_CODEC_ID_MXPEG},
    {0x2000, AV_CODEC_ID_MP2},       {0x2001, AV_CODEC_ID_AAC},
    {0x7001, AV_CODEC_ID_PCM_S16LE}, {0x7110, AV_CODEC_ID_PCM_MULAW},
    {0x7111, AV_CODEC_ID_PCM_ALAW},  {0x7221, AV_CODEC_ID_ADPCM_G722},
    {0x7231, AV_CODEC_ID_G723_1},    {0x7262, AV_CODEC_ID_ADPCM_G726},
    {0x7290, AV_CODEC_ID_G729},      {0x8001, AV_CODEC_ID_MP3},
    {0x8002, AV_CODEC_ID_COOK},      {0x8003, AV_CODEC_ID_AMR_NB},
    {0x8004, AV_CODEC_ID_AMR_WB},    {0x8005, AV_CODEC_ID_AC3},
    {0x8006, AV_CODEC_ID_DTS},       {0x8007, AV_CODEC_ID_VORBIS},
    {0x8008, AV_CODEC_ID_DVAUDIO},   {0x8009, AV_CODEC_ID_WMAV1},
    {0x800A, AV_CODEC_ID_WMAV2},     {0x800B, AV_CODEC_ID_WMAVOICE},
    {0x800C, AV_CODEC_ID_WMAPRO},    {0x800D, AV_CODEC_ID_WMALOSSLESS},
    {0x800E, AV_CODEC_ID_FLAC},
};

}  // namespace

// Returns int and not FFmpeg's enum, so that the build without FFmpeg can keep the same signature.
int AvCodecOf(uint32_t c) {
  for (const CodecPair& p : kCodecs) {
    if (p.fc == c) return p.av;
  }
  return AV_CODEC_ID_NONE;
}

uint32_t FcCodecOf(int av) {
  if (av == AV_CODEC_ID_NONE) return 0;
  for (const CodecPair& p : kCodecs) {
    if (p.av == av) return p.fc;
  }
  return 0;
}

// Answers from the table alone, without asking whether this FFmpeg was built with such an encoder;
// SetEncMuxParam finds that out. 0x100 and 4 are refused here although they have rows.
bool FfmpegEncodesVideo(uint32_t c) {
  if (c == 0x100 || c == 4 || c == 5 || !FfmpegAvailable()) return false;
  const auto av = static_cast<AVCodecID>(AvCodecOf(c));
  return av != AV_CODEC_ID_NONE && avcodec_get_type(av) == AVMEDIA_TYPE_VIDEO;
}

#else

// With no codecs to translate, 0 stands for none in both directions.
int AvCodecOf(uint32_t) { return 0; }
uint32_t FcCodecOf(int) { return 0; }
bool FfmpegEncodesVideo(uint32_t) { return false; }

#endif

}  // namespace fc

#ifdef QV_FC_WITH_FFMPEG

namespace {

// Bytes of 16-bit samples that can wait in State for a whole encoder frame, the new ones of a call
// included.
constexpr uint32_t kResidualSize = 64 * 1024;
// All packets that one EncodeFrame call collects must fit in this together.
constexpr uint32_t kEncodedSize = 1024 * 1024;
// Pictures above this side are refused rather than given a buffer.
constexpr int kMaxSide = 8192;

// Bits of one stored sample. The default case leans on the order of FFmpeg's enum: what remains
// between U8 and DBLP are the 32-bit integer and float formats. An unset format (-1) counts as 16.
uint16_t BitsOf(int format) {
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return 8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return 16;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return 64;
    default:
      return format > AV_SAMPLE_FMT_U8 && format < AV_SAMPLE_FMT_DBLP ? 32 : 16;
  }
}

// Rounds to the nearest millisecond: 3003 ticks of 1/90000 s give 33. Callers test for
// AV_NOPTS_VALUE first, as it would be scaled like any other number.
int64_t Ms(int64_t t, AVRational base) { return av_rescale_q(t, base, AVRational{1, 1000}); }

}  // namespace

// All that lives between calls. CloseInput frees the input half and FreeOutput the output half,
// neither touching the other, so an output can be set up anew while an input stays open.
struct CFFProc::State {
  // Input.
  AVFormatContext* in = nullptr;
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  AVCodecContext* pending = nullptr;  // a decoder that may hold more frames
  // Set when reading has stopped. The next turn of DmxDecProc then flushes the video decoder and
  // sets ended.
  bool draining = false;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  AVBSFContext* bsf = nullptr;
  AVPacket* filtered = nullptr;
  // The choice of a bitstream filter is made once per input, on the first DmxProc call.
  bool bsf_checked = false;
  // FFmpeg stream indices of the first video and the first audio stream the codec table knows; -1
  // for none.
  int vindex = -1, aindex = -1;
  FC_MEDIA_INFO_STRU info{};
  // Both in milliseconds; a duration of 0 means the file does not tell.
  int64_t duration = 0, position = 0;
  bool ended = false, key_seen = false;
  // Time of the last packet read, of either stream, in milliseconds. Frames and packets without a
  // time of their own fall back on it.
  uint32_t ts = 0;
  uint32_t video_count = 0, audio_count = 0;
  // Counts read errors, packets flagged corrupt, and packets or frames that a decoder or the
  // filter failed on.
  uint64_t damage = 0;
  bool audio_outside_table = false;  // an audio stream no codec of ours names
  // Backs the pData of a decoded frame, so the next decoding call overwrites what the caller was
  // given.
  std::vector<uint8_t> decoded;
  std::vector<uint8_t> bytes;  // the compressed frame handed out
  std::vector<int16_t> pcm16;  // the last audio frame, every channel
  uint32_t pcm_channels = 0;
  // Output.
  AVFormatContext* out = nullptr;
  // `opened` means the file is open for writing, `header` that its header is written and EndMux
  // has not run yet, `trailer` that EndMux got as far as the trailer.
  bool opened = false, header = false, mux = false, trailer = false;
  AVCodecContext* venc = nullptr;
  AVCodecContext* aenc = nullptr;
  int vstream = -1, astream = -1;
  AVFrame* eframe = nullptr;
  AVPacket* epkt = nullptr;
  std::vector<uint8_t> residual, encoded;
  // Byte offsets into residual, with rd <= wr <= kResidualSize: the samples between them still
  // wait for the encoder. `chunk` is one encoder frame in bytes of interleaved 16-bit samples.
  uint32_t rd = 0, wr = 0, chunk = 0, clock = 1024;
  // Counted in the encoders' time bases: pictures for video, samples per channel for audio.
  int64_t next_pts = 0, audio_pts = 0;
  fc::TimeSmoother vsmooth{false}, asmooth{true};
  // Pictures waiting for their decode time (see WriteHeldPicture).
  std::deque<AVPacket*> held;
  // INT64_MIN until a picture was written, so that the first decode time is not compared with
  // anything.
  int64_t last_dts = INT64_MIN;
  // The encoders' last packet times (their time bases) and the millisecond
  // stamps they were muxed with: what an encoder gives at the end follows on.
  int64_t enc_pts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
  // Index 0 is video and 1 audio, as `kind` is in the methods below.
  int64_t muxed_pts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
  uint32_t muxed_ts[2] = {0, 0};
  // A copy of the wanted output: EncodeFrame checks incoming audio against it, and MuxFrame reads
  // the container number from it.
  FC_MEDIA_INFO_STRU target{};
};

CFFProc::CFFProc() : s_(std::make_unique<State>()) {}

CFFProc::~CFFProc() { Release(); }

// On success the file stays open in State, and SetDmxDecParam goes on from there; `out` is written
// only then. A call closes whatever input was open before, so it ends a reading in progress.
uint32_t CFFProc::InspectFileInfo(const char* path, FC_MEDIA_INFO_STRU* out) {
  if (path == nullptr || out == nullptr) return FC_E_PARAMETER;
  if (!fc::FfmpegAvailable()) return FC_E_RESOURCE;
  State& s = *s_;
  avcodec_free_context(&s.vdec);
  avcodec_free_context(&s.adec);
  // It points at one of the two decoders just freed.
  s.pending = nullptr;
  avformat_close_input(&s.in);
  av_frame_free(&s.frame);
  s.info = FC_MEDIA_INFO_STRU{};
  s.vindex = s.aindex = -1;
  s.audio_outside_table = false;
  // The caller names a file: no other protocol (network, concatenation,
  // pieces of other files) is opened for it, nor by what the file refers to.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&s.in, path, nullptr, &options);
  av_dict_free(&options);
  // FFmpeg frees the context itself when opening fails, so nothing is left to close here.
  if (opened != 0 || s.in == nullptr) {
    VU_LOG(5, "FFmpeg cannot open [%s]", path);
    return FC_E_SUPPORT;
  }
  FC_MEDIA_INFO_STRU& m = s.info;
  m.enSysFormat = fc::FormatOfDemuxer(s.in->iformat->name);
  // The container is checked first: a file outside the table is refused without the costly probing
  // of its streams.
  if (m.enSysFormat == 0 || avformat_find_stream_info(s.in, nullptr) < 0) {
    avformat_close_input(&s.in);
    return FC_E_SUPPORT;
  }
  for (unsigned i = 0; i < s.in->nb_streams; ++i) {
    const AVCodecParameters* par = s.in->streams[i]->codecpar;
    const uint32_t codec = fc::FcCodecOf(par->codec_id);
    // At most 8 streams of each kind are described; further ones are passed over.
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && codec != 0 && m.nAudioNum < 8) {
      FC_AUDIO_INFO_STRU& a = m.stAudioInfo[m.nAudioNum++];
      a.enCodec = codec;
      a.nChannels = static_cast<uint16_t>(par->ch_layout.nb_channels);
      a.nBitsPerSample = BitsOf(par->format);
      a.nSampleRate = static_cast<uint32_t>(par->sample_rate);
      a.nBitRate = fc::StandardBitRate(par->bit_rate);
      // FFmpeg's stream index, which differs from the position in stAudioInfo as soon as another
      // kind of stream comes first.
      a.nTrackID = i;
      if (s.aindex < 0) s.aindex = static_cast<int>(i);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && codec == 0) {
      // Only noted, not refused: the file may still serve for its video, and AudioOutsideTable
      // reports the case.
      s.audio_outside_table = true;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && m.nVideoNum < 8) {
      if (codec == 0) {
        // An unknown codec in the first video stream refuses the whole file. After a known one, a
        // further unknown stream is just left out.
        if (m.nVideoNum == 0 && s.vindex < 0) {
          avformat_close_input(&s.in);
          return FC_E_SUPPORT;
        }
        continue;
      }
      FC_VIDEO_INFO_STRU& v = m.stVideoInfo[m.nVideoNum++];
      const AVRational r = s.in->streams[i]->avg_frame_rate;
      v.enCodec = codec;
      // The fields have 16 bits; without the clamp a larger size would wrap to a small one.
      v.nWidth = static_cast<uint16_t>(std::clamp(par->width, 0, 65535));
      v.nHeight = static_cast<uint16_t>(std::clamp(par->height, 0, 65535));
      v.fFrameRate = fc::StreamFrameRate(r.num, r.den);
      v.nTrackID = i;
      if (s.vindex < 0) s.vindex = static_cast<int>(i);
    }
  }
  // Reached by files that hold, say, subtitles only.
  if (m.nVideoNum == 0 && m.nAudioNum == 0) {
    avformat_close_input(&s.in);
    return FC_E_SUPPORT;
  }
  *out = m;
  return FC_OK;
}

namespace {

// Also lifts the AVDISCARD_ALL that SetDmxDecParam put on the stream. A context allocated before a
// failure stays in State, where the next InspectFileInfo or Release frees it.
uint32_t OpenDecoder(AVStream* st, AVCodecContext** ctx) {
  st->discard = AVDISCARD_NONE;
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return FC_E_SUPPORT;
  *ctx = avcodec_alloc_context3(codec);
  if (*ctx == nullptr) return FC_E_RESOURCE;
  if (avcodec_parameters_to_context(*ctx, st->codecpar) < 0) return FC_E_SUPPORT;
  (*ctx)->pkt_timebase = st->time_base;
  return avcodec_open2(*ctx, codec, nullptr) < 0 ? FC_E_SUPPORT : FC_OK;
}

}  // namespace

// Opens the input for both ways of reading. It asks for more than InspectFileInfo does: a file
// with audio alone passes there and is refused here.
uint32_t CFFProc::SetDmxDecParam(const _FC_FFDMXDEC_PARAM_* param) {
  if (param == nullptr || param->path == nullptr) return FC_E_PARAMETER;
  FC_MEDIA_INFO_STRU info;
  uint32_t r = InspectFileInfo(param->path, &info);
  if (r != FC_OK) return r;
  State& s = *s_;
  if (s.vindex < 0) return FC_E_SUPPORT;
  // Everything is switched off first; OpenDecoder switches back on the one video and one audio
  // stream in use, so the demuxer need not deliver the rest.
  for (unsigned i = 0; i < s.in->nb_streams; ++i) s.in->streams[i]->discard = AVDISCARD_ALL;
  AVStream* vst = s.in->streams[s.vindex];
  s.duration = 0;
  // Format 35 takes the duration from the container even when the stream has one; the others fall
  // back on it when the stream has none. The container counts in microseconds: 12500000 gives
  // 12500 ms.
  if (info.enSysFormat != 35 && vst->duration != AV_NOPTS_VALUE && vst->duration > 0) {
    s.duration = Ms(vst->duration, vst->time_base);
  } else if (s.in->duration != AV_NOPTS_VALUE && s.in->duration > 0) {
    s.duration = Ms(s.in->duration, AVRational{1, AV_TIME_BASE});
  }
  s.position = 0;
  s.ended = s.key_seen = s.draining = false;
  s.ts = s.video_count = s.audio_count = 0;
  if ((r = OpenDecoder(vst, &s.vdec)) != FC_OK) return r;
  if (s.aindex >= 0 && (r = OpenDecoder(s.in->streams[s.aindex], &s.adec)) != FC_OK) return r;
  s.frame = av_frame_alloc();
  // The packet outlives a reopening, while the frame was freed by InspectFileInfo and is allocated
  // each time.
  if (s.pkt == nullptr) s.pkt = av_packet_alloc();
  if (s.frame == nullptr || s.pkt == nullptr) return FC_E_RESOURCE;
  return FC_OK;
}

uint32_t CFFProc::GetDmxDecPercent(float* percent) {
  if (percent == nullptr) return FC_E_PARAMETER;
  const State& s = *s_;
  // With no known duration there is nothing to divide by, so progress jumps from 0 to 100 at the
  // end.
  if (s.duration <= 0) {
    *percent = s.ended ? 100 : 0;
  } else {
    // The last packet may reach past the stated duration: 10040 of 10000 ms would be 100.4 and
    // shows as 99.9. The end of reading sets the position to the duration, which gives 100.
    const double p = static_cast<double>(s.position) / static_cast<double>(s.duration) * 100;
    *percent = p > 100 ? 99.9f : static_cast<float>(p);
  }
  return FC_OK;
}

namespace {

// The packet's time in milliseconds; a packet without one keeps the last.
void StampOf(const AVPacket* pkt, AVRational base, uint32_t* ts) {
  // The decode time is the second choice, for packets that carry no display time.
  const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (t != AV_NOPTS_VALUE && base.num > 0 && base.den > 0) {
    *ts = static_cast<uint32_t>(Ms(t, base));
  }
}

}  // namespace

// Reads until a packet of the video stream, or of the audio stream once the
// first key frame was seen; the end sets the position to the duration.
static int ReadPacket(CFFProc::State& s, bool any_audio) {
  for (;;) {
    // The packet stays in State until the next call frees it here; SendAudioPacket relies on that
    // to send what DmxProc has just read.
    av_packet_unref(s.pkt);
    const int r = av_read_frame(s.in, s.pkt);
    if (r < 0) {
      // Both callers take any negative result as the end of the input; this count is what tells a
      // broken file from a finished one.
      if (r != AVERROR_EOF) ++s.damage;
      return r;
    }
    if ((s.pkt->flags & AV_PKT_FLAG_CORRUPT) != 0) ++s.damage;
    const int idx = s.pkt->stream_index;
    if (idx < 0 || static_cast<unsigned>(idx) >= s.in->nb_streams) return AVERROR_EOF;
    const AVStream* st = s.in->streams[idx];
    if (idx == s.vindex) {
      StampOf(s.pkt, st->time_base, &s.ts);
      if (s.pkt->flags & AV_PKT_FLAG_KEY) s.key_seen = true;
      // Where the packet stops showing, not where it starts, so the last one can bring the
      // position up to the duration. The maximum below keeps B frames from moving it back.
      const int64_t end = s.pkt->pts != AV_NOPTS_VALUE && s.pkt->duration > 0
                              ? Ms(s.pkt->pts + s.pkt->duration, st->time_base)
                              : int64_t{s.ts};
      s.position = std::max(s.position, end);
      // Counted before the packet is used, so video numbers start at 1, whereas audio numbers,
      // counted after use, start at 0.
      ++s.video_count;
      return idx;
    }
    // Audio ahead of the first key frame is read and dropped, like the packets of other streams.
    if (idx == s.aindex && (s.key_seen || any_audio)) {
      StampOf(s.pkt, st->time_base, &s.ts);
      return idx;
    }
  }
}

// The audio frame the decoder gave (s.frame) handed out as DmxDecProc gives
// it: the first plane as decoded, and every channel interleaved as 16-bit
// samples for InterleavedPcm.
static uint32_t AudioOut(CFFProc::State& s, const AVStream* st, uint32_t ts,
                         _FC_FRAME_INFO_* frame) {
  // The decoder's frame is released on each way out, refusals included. 8-bit, 64-bit and double
  // samples are refused: only 16-bit, 32-bit and float ones have a type to be handed out as.
  AVFrame* f = s.frame;
  uint32_t type;
  switch (f->format) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      type = VudevU::DD_PCM16;
      break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      type = VudevU::DD_PCM32;
      break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      type = VudevU::DD_PCMFLOAT;
      break;
    default:
      av_frame_unref(f);
      return FC_E_SUPPORT;
  }
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format)) != 0;
  int channels = f->ch_layout.nb_channels;
  // Only the first plane is handed on: planar audio is one channel of it.
  if (planar) channels = 1;
  // Alignment 1 means no padding, so n is exactly the sound: 1024 samples of interleaved 16-bit
  // stereo give 4096 bytes, and one plane of float samples gives 4096 as well.
  const int n = av_samples_get_buffer_size(nullptr, channels, f->nb_samples,
                                           static_cast<AVSampleFormat>(f->format), 1);
  if (n <= 0 || channels <= 0) {
    av_frame_unref(f);
    return FC_E_SUPPORT;
  }
  // The true channel count; `channels` was cut to 1 for planar audio above.
  const int all = f->ch_layout.nb_channels;
  if (f->extended_data == nullptr || f->extended_data[0] == nullptr) {
    av_frame_unref(f);
    return FC_E_SUPPORT;
  }
  s.decoded.assign(f->extended_data[0], f->extended_data[0] + n);
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const int size = av_get_bytes_per_sample(fmt);
  s.pcm16.resize(size_t(f->nb_samples) * all);
  for (int i = 0; i < f->nb_samples; ++i) {
    for (int ch = 0; ch < all; ++ch) {
      // data[] has room for 8 planes only; extended_data holds one per channel.
      const uint8_t* at = planar ? f->extended_data[ch] + size_t(i) * size
                                 : f->extended_data[0] + (size_t(i) * all + ch) * size;
      double v;
      if (type == VudevU::DD_PCM16) {
        int16_t x;
        // Copied rather than read through a cast pointer, which would break the language's
        // aliasing and alignment rules.
        memcpy(&x, at, 2);
        v = x;
      } else if (type == VudevU::DD_PCM32) {
        int32_t x;
        memcpy(&x, at, 4);
        // Keeps the upper 16 bits' scale: 1073741824 becomes 16384.
        v = x / 65536.0;
      } else {
        float x;
        memcpy(&x, at, 4);
        v = x * 32767.0;
      }
      // Float samples may exceed full scale: 1.5 gives 49150.5 and is held at 32767. Converting it
      // unclamped would be undefined.
      s.pcm16[size_t(i) * all + ch] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  s.pcm_channels = static_cast<uint32_t>(all);
  const uint32_t rate = static_cast<uint32_t>(f->sample_rate);
  const AVCodecParameters* par = st->codecpar;
  // This resets the frame, so the rate and the samples had to be taken from it before.
  av_frame_unref(f);
  VudevU::_DECODEDDATA_INFO_& d = frame->stDecoded;
  d.nDataType = type;
  // For sound the width field carries the channels and the height field the sample rate;
  // EncodeFrame reads them the same way.
  d.nWidth = static_cast<uint32_t>(channels);
  d.nHeight = rate;
  d.pData = s.decoded.data();
  d.nDataLen = static_cast<uint32_t>(n);
  d.nTimeStamp = ts;
  d.nFrameNum = s.audio_count++;
  VudevU::_PACKET_INFO_& p = frame->stPacket;
  p.reserved1[0] = static_cast<uint32_t>(s.aindex);
  VudevU::_APACKET_INFO_& a = p.stAudio;
  a.nChannels = static_cast<uint16_t>(channels);
  a.nSampleRate = rate;
  a.nBitsPerSample = BitsOf(par->format);
  a.nBitRate = fc::StandardBitRate(par->bit_rate);
  a.nTimeStamp = ts;
  return FC_OK;
}

// Gives one decoded picture or audio frame per call. It first takes what the pending decoder still
// holds, and only when that is empty reads a packet, sends it to its decoder and goes round again.
// FC_E_NODATA is the end; FC_E_NEEDMORE means a picture was dropped and the next call may bring
// one.
uint32_t CFFProc::DmxDecProc(_FC_FRAME_INFO_* frame) {
  State& s = *s_;
  // s.frame is still null after InspectFileInfo alone, so this also catches a missing
  // SetDmxDecParam.
  if (s.in == nullptr || s.frame == nullptr || frame == nullptr) return FC_E_CALLORDER;
  memset(frame, 0, sizeof *frame);
  // Makes InterleavedPcm return 0 bytes after a picture or a failure, instead of the previous
  // sound.
  s.pcm16.clear();
  int got = -1;
  AVCodecContext* dec = nullptr;
  for (;;) {
    if (s.pending != nullptr) {
      got = avcodec_receive_frame(s.pending, s.frame);
      if (got == 0) {
        dec = s.pending;
        break;
      }
      // These two results only say that the decoder has nothing more for now; anything else is a
      // real failure.
      if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) {
        s.pending = nullptr;
        ++s.damage;
        return FC_E_SUPPORT;
      }
      s.pending = nullptr;
    }
    // Tested after the pending decoder, because `ended` is set while the flushed video decoder
    // still has pictures to give.
    if (s.ended) return FC_E_NODATA;
    if (s.draining) {
      // What the video decoder still holds ends the file.
      s.ended = true;
      s.position = s.duration;
      // A null packet tells the decoder that no more input comes, so it releases the pictures kept
      // back for reordering.
      avcodec_send_packet(s.vdec, nullptr);
      s.pending = s.vdec;
      continue;
    }
    const int idx = ReadPacket(s, false);
    if (idx < 0) {
      s.draining = true;
      continue;
    }
    AVCodecContext* c = idx == s.vindex ? s.vdec : s.adec;
    // Each decoder is emptied after each packet sent to it, before another one is read, so it has
    // room for this one.
    const int r = avcodec_send_packet(c, s.pkt);
    if (r < 0 && r != AVERROR(EAGAIN)) {
      ++s.damage;  // a damaged packet: the next one
      continue;
    }
    s.pending = c;
  }
  AVFrame* f = s.frame;
  // Frame times count in the time base of the stream they came from.
  const AVStream* st = s.in->streams[dec == s.vdec ? s.vindex : s.aindex];
  const int64_t when =
      f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  const uint32_t ts =
      when != AV_NOPTS_VALUE ? static_cast<uint32_t>(Ms(when, st->time_base)) : s.ts;
  if (dec == s.vdec) {
    // Only 8-bit 4:2:0 can be copied into the layout below; a picture in any other format is
    // skipped.
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
      av_frame_unref(f);
      return FC_E_NEEDMORE;
    }
    // Readers of a picture take it as width x height x 3 / 2 bytes in
    // whole chroma samples: an odd last column or row is left out.
    const int w = f->width & ~1, h = f->height & ~1;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
      av_frame_unref(f);
      return FC_E_SUPPORT;
    }
    // At 1920 x 1080: 2073600 bytes of luma and 518400 for each chroma plane, 3110400 together.
    const size_t y = size_t(w) * h, c = size_t(w / 2) * (h / 2);
    s.decoded.resize(y + 2 * c);
    uint8_t* to = s.decoded.data();
    // Copied row by row, since FFmpeg's rows may be longer than the picture is wide.
    for (int row = 0; row < h; ++row)
      memcpy(to + size_t(row) * w, f->data[0] + row * f->linesize[0], w);
    // Planes Y, V, U.
    for (int plane = 0; plane < 2; ++plane) {
      // FFmpeg keeps U in plane 1 and V in plane 2; taking 2 first puts V ahead of U.
      const int from = plane == 0 ? 2 : 1;
      uint8_t* base = to + y + plane * c;
      for (int row = 0; row < h / 2; ++row) {
        memcpy(base + size_t(row) * (w / 2), f->data[from] + row * f->linesize[from], w / 2);
      }
    }
    uint32_t type = 0;
    if (f->key_frame || f->pict_type == AV_PICTURE_TYPE_I) {
      type = 0x1001;
      s.key_seen = true;
    } else if (f->pict_type == AV_PICTURE_TYPE_P) {
      type = 0x1003;
    } else if (f->pict_type == AV_PICTURE_TYPE_B) {
      type = 0x1008;
    }
    av_frame_unref(f);
    // Pictures before the first key frame build on ones the decoder never had. A key flag on a
    // packet, seen in ReadPacket, opens this gate as well.
    if (!s.key_seen) return FC_E_NEEDMORE;
    VudevU::_DECODEDDATA_INFO_& d = frame->stDecoded;
    d.nDataType = VudevU::DD_YV12;
    d.nWidth = static_cast<uint32_t>(w);
    d.nHeight = static_cast<uint32_t>(h);
    d.pData = s.decoded.data();
    d.nDataLen = static_cast<uint32_t>(s.decoded.size());
    d.nTimeStamp = ts;
    // The number of video packets read so far: a decoder that holds pictures back lets it run
    // ahead of the picture given.
    d.nFrameNum = s.video_count;
    VudevU::_PACKET_INFO_& p = frame->stPacket;
    p.reserved1[0] = static_cast<uint32_t>(s.vindex);
    VudevU::_VPACKET_INFO_& v = p.stVideo;
    v.nFrameType = type;
    v.fFrameRate = fc::StreamFrameRate(st->avg_frame_rate.num, st->avg_frame_rate.den);
    v.nWidth = static_cast<uint16_t>(w);
    v.nHeight = static_cast<uint16_t>(h);
    v.nFrameNum = v.nFrameNumExt = s.video_count;
    v.nRelTimeStamp = v.nTimeStamp = ts;
    return FC_OK;
  }
  return AudioOut(s, st, ts, frame);
}

// Decodes sound beside passed packets: after DmxProc returned an audio packet, this sends that
// same packet from State to the decoder, and ReceiveAudio then takes the frames. With `end` set it
// flushes the decoder instead.
uint32_t CFFProc::SendAudioPacket(bool end) {
  State& s = *s_;
  if (s.in == nullptr || s.adec == nullptr || s.pkt == nullptr || s.frame == nullptr) {
    return FC_E_CALLORDER;
  }
  // The last packet read was a video one, which the audio decoder must not get.
  if (!end && s.pkt->stream_index != s.aindex) return FC_E_PARAMETER;
  const int r = avcodec_send_packet(s.adec, end ? nullptr : s.pkt);
  // AVERROR_EOF means the decoder was flushed before, so ending twice is no failure.
  if (r < 0 && r != AVERROR_EOF) {
    ++s.damage;
    return FC_E_SUPPORT;
  }
  return FC_OK;
}

// Gives one frame per call; FC_E_NEEDMORE tells the caller to send the next packet, both when the
// decoder is empty and after a damaged frame, which is counted.
uint32_t CFFProc::ReceiveAudio(_FC_FRAME_INFO_* frame) {
  State& s = *s_;
  if (s.in == nullptr || s.adec == nullptr || s.frame == nullptr || frame == nullptr) {
    return FC_E_CALLORDER;
  }
  memset(frame, 0, sizeof *frame);
  s.pcm16.clear();
  const int got = avcodec_receive_frame(s.adec, s.frame);
  if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return FC_E_NEEDMORE;
  if (got < 0) {
    ++s.damage;
    return FC_E_NEEDMORE;
  }
  const AVStream* st = s.in->streams[s.aindex];
  const int64_t when = s.frame->best_effort_timestamp != AV_NOPTS_VALUE
                           ? s.frame->best_effort_timestamp
                           : s.frame->pts;
  const uint32_t ts =
      when != AV_NOPTS_VALUE ? static_cast<uint32_t>(Ms(when, st->time_base)) : s.ts;
  return AudioOut(s, st, ts, frame);
}

uint64_t CFFProc::damage() const { return s_->damage; }

// Holds only when no other audio stream could be used in place of the unknown one.
bool CFFProc::AudioOutsideTable() const { return s_->audio_outside_table && s_->aindex < 0; }

// The last audio frame as 16-bit samples of every channel, even where the frame itself carried
// just the first plane. Returns bytes, two per sample; the pointer holds until the next decoding
// call.
uint32_t CFFProc::InterleavedPcm(const uint8_t** data, uint32_t* channels) const {
  *data = reinterpret_cast<const uint8_t*>(s_->pcm16.data());
  *channels = s_->pcm_channels;
  return static_cast<uint32_t>(s_->pcm16.size() * 2);
}

// Whether the streams can be handed on compressed through DmxProc: the video must be H.264, and
// the audio absent or in one of the codecs listed below.
bool CFFProc::CanPassPackets() const {
  const State& s = *s_;
  if (s.in == nullptr || s.vindex < 0 || s.info.nVideoNum == 0) return false;
  if (s.info.stVideoInfo[0].enCodec != 0x100) return false;
  if (s.aindex < 0) return true;
  switch (s.info.stAudioInfo[0].enCodec) {
    case 0x2000:
    case 0x2001:
    case 0x7001:
    case 0x7110:
    case 0x7111:
      return true;
    default:
      return false;
  }
}

namespace {

// H.264 stored with length prefixes (MP4, Matroska) becomes Annex B, with
// the parameter sets before each key frame, as the own stack carries it.
bool NeedsAnnexB(const AVCodecParameters* par) {
  // A leading 1 is the version byte of the length-prefixed configuration record; Annex B extradata
  // starts with the zeros of a start code.
  return par->codec_id == AV_CODEC_ID_H264 && par->extradata_size > 0 && par->extradata[0] == 1;
}

}  // namespace

// Gives one compressed packet per call and no decoding; it shares ReadPacket, and with it the
// times and counts, with DmxDecProc. Both move the same file position, so one input is read by one
// of them.
uint32_t CFFProc::DmxProc(VudevU::_PACKET_INFO_* packet) {
  State& s = *s_;
  if (s.in == nullptr || s.pkt == nullptr || packet == nullptr) return FC_E_CALLORDER;
  memset(packet, 0, sizeof *packet);
  if (s.ended) return FC_E_NODATA;
  if (!s.bsf_checked) {
    s.bsf_checked = true;
    const AVStream* vst = s.in->streams[s.vindex];
    if (NeedsAnnexB(vst->codecpar)) {
      const AVBitStreamFilter* f = av_bsf_get_by_name("h264_mp4toannexb");
      if (f == nullptr || av_bsf_alloc(f, &s.bsf) < 0 ||
          avcodec_parameters_copy(s.bsf->par_in, vst->codecpar) < 0) {
        av_bsf_free(&s.bsf);
        return FC_E_RESOURCE;
      }
      // The filter wants its input described in full, time base included, before it is
      // initialised.
      s.bsf->time_base_in = vst->time_base;
      s.filtered = av_packet_alloc();
      if (s.filtered == nullptr || av_bsf_init(s.bsf) < 0) {
        av_bsf_free(&s.bsf);
        return FC_E_RESOURCE;
      }
    }
  }
  for (;;) {
    const int idx = ReadPacket(s, false);
    if (idx < 0) {
      s.ended = true;
      s.position = s.duration;
      return FC_E_NODATA;
    }
    const AVStream* st = s.in->streams[idx];
    const AVCodecParameters* par = st->codecpar;
    const AVPacket* in = s.pkt;
    // The filter gives one packet for each it takes. If it refuses one, that picture is counted as
    // damage and reading goes on.
    if (idx == s.vindex && s.bsf != nullptr) {
      av_packet_unref(s.filtered);
      if (av_bsf_send_packet(s.bsf, s.pkt) < 0 || av_bsf_receive_packet(s.bsf, s.filtered) < 0) {
        ++s.damage;
        continue;
      }
      in = s.filtered;
    }
    if (in->size <= 0) continue;
    packet->reserved1[0] = static_cast<uint32_t>(idx);
    if (idx == s.vindex) {
      s.bytes.assign(in->data, in->data + in->size);
      packet->nCodec = 0x100;
      VudevU::_VPACKET_INFO_& v = packet->stVideo;
      // A packet's flags only tell key frames from the rest, so B frames are marked 0x1003 too.
      v.nFrameType = (in->flags & AV_PKT_FLAG_KEY) != 0 ? 0x1001 : 0x1003;
      v.nFrameNum = v.nFrameNumExt = s.video_count;
      v.nRelTimeStamp = v.nTimeStamp = s.ts;
      v.fFrameRate = fc::StreamFrameRate(st->avg_frame_rate.num, st->avg_frame_rate.den);
      v.nWidth = static_cast<uint16_t>(std::clamp(par->width, 0, 65535));
      v.nHeight = static_cast<uint16_t>(std::clamp(par->height, 0, 65535));
    } else {
      const uint32_t codec = fc::FcCodecOf(par->codec_id);
      s.bytes.clear();
      fc::AdtsHeader adts;
      if (codec == 0x2001 &&
          !fc::ReadAdtsHeader(in->data, static_cast<uint32_t>(in->size), &adts)) {
        // Raw AAC frames get the ADTS header their configuration gives.
        const int index = fc::AdtsRateIndex(static_cast<uint32_t>(par->sample_rate));
        const int channels = par->ch_layout.nb_channels;
        int object = 2;
        // The object type is the top five bits of the configuration: 0x12 >> 3 is 2, AAC-LC, which
        // is also assumed when there is no configuration.
        if (par->extradata_size >= 2) object = par->extradata[0] >> 3;
        const size_t length = size_t(in->size) + 7;
        // What an ADTS header can express: a rate from its table, three bits of channels, two bits
        // for the object type less one, and 13 bits of length, at most 8191 with the header.
        if (index < 0 || channels < 1 || channels > 7 || object < 1 || object > 4 ||
            length > 0x1FFF) {
          ++s.damage;
          continue;
        }
        // For 200 bytes of 44100 Hz stereo AAC-LC the length is 207 and the rate index 4: FF F1 50
        // 80 19 FF FC. The 1 at the end of F1 says that no checksum follows, hence seven bytes.
        const uint8_t header[7] = {
            0xFF,
            0xF1,
            static_cast<uint8_t>(((object - 1) << 6) | (index << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
            static_cast<uint8_t>((length >> 3) & 0xFF),
            static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
            0xFC};
        s.bytes.assign(header, header + 7);
      }
      // For AAC this appends after the header made above; in the other cases the buffer is empty
      // and just takes the payload.
      s.bytes.insert(s.bytes.end(), in->data, in->data + in->size);
      packet->nCodec = codec;
      VudevU::_APACKET_INFO_& a = packet->stAudio;
      a.nAudioWord0 = s.audio_count++;
      a.nTimeStamp = s.ts;
      a.nChannels = static_cast<uint16_t>(par->ch_layout.nb_channels);
      a.nSampleRate = static_cast<uint32_t>(par->sample_rate);
      a.nBitsPerSample = 16;
      a.nBitRate = fc::StandardBitRate(par->bit_rate);
    }
    packet->pData = s.bytes.data();
    packet->nDataLen = static_cast<uint32_t>(s.bytes.size());
    return FC_OK;
  }
}

namespace {

// Returns the output half to its first state. It writes nothing: a recording that EndMux did not
// finish is closed as it stands, without held pictures or trailer.
void FreeOutput(CFFProc::State* s) {
  if (s->out != nullptr) {
    // The file handle belongs to this code, so it is closed here; freeing the context would not do
    // it.
    if (s->opened) avio_closep(&s->out->pb);
    avformat_free_context(s->out);
    s->out = nullptr;
  }
  s->opened = s->header = s->mux = s->trailer = false;
  avcodec_free_context(&s->venc);
  avcodec_free_context(&s->aenc);
  av_frame_free(&s->eframe);
  av_packet_free(&s->epkt);
  // The queue holds plain pointers that it owns.
  for (AVPacket*& p : s->held) av_packet_free(&p);
  s->held.clear();
  s->last_dts = INT64_MIN;
  s->vstream = s->astream = -1;
  s->residual.clear();
  s->encoded.clear();
  s->rd = s->wr = s->chunk = 0;
  s->next_pts = s->audio_pts = 0;
  for (int i = 0; i < 2; ++i) {
    s->enc_pts[i] = s->muxed_pts[i] = AV_NOPTS_VALUE;
    s->muxed_ts[i] = 0;
  }
}

void CloseInput(CFFProc::State* s) {
  avcodec_free_context(&s->vdec);
  avcodec_free_context(&s->adec);
  s->pending = nullptr;
  avformat_close_input(&s->in);
  av_frame_free(&s->frame);
  av_packet_free(&s->pkt);
  av_bsf_free(&s->bsf);
  av_packet_free(&s->filtered);
  // Cleared along with the filter, so the next file decides anew whether it needs one.
  s->bsf_checked = false;
  s->decoded.clear();
  s->bytes.clear();
}

// The AudioSpecificConfig of AAC-LC at this rate and channel count.
bool AacConfig(uint32_t rate, int channels, uint8_t* asc) {
  const int index = fc::AdtsRateIndex(rate);
  if (index < 0 || channels < 1 || channels > 7) return false;
  // Five bits of object type (2), four of rate index and four of channels: 44100 Hz (index 4) in
  // stereo gives 12 10, and 48000 Hz (index 3) gives 11 90.
  asc[0] = static_cast<uint8_t>(2 << 3 | index >> 1);
  asc[1] = static_cast<uint8_t>((index & 1) << 7 | channels << 3);
  return true;
}

bool SetExtradata(AVCodecParameters* par, const uint8_t* data, size_t n) {
  av_freep(&par->extradata);
  par->extradata_size = 0;
  // FFmpeg frees this itself, so it must come from its allocator, and its parsers may read past
  // the end, so the zeroed padding is required.
  par->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return false;
  memcpy(par->extradata, data, n);
  par->extradata_size = static_cast<int>(n);
  return true;
}

// The parameter sets (SPS, PPS) of an Annex B key frame, start codes kept.
std::vector<uint8_t> ParameterSets(const uint8_t* p, size_t n) {
  std::vector<uint8_t> sets;
  size_t i = 0;
  // Looks for the three-byte code. A four-byte one is found at its second byte, and its first zero
  // is trimmed from the end of the unit before.
  auto start = [&](size_t at) {
    return at + 3 <= n && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1;
  };
  while (i < n && !start(i)) ++i;
  while (i < n) {
    const size_t body = i + 3;
    size_t next = body;
    while (next < n && !start(next)) ++next;
    size_t end = next;
    while (end > body && p[end - 1] == 0) --end;  // the next code's leading zero
    if (body < n) {
      // The low five bits name the unit: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS).
      const int type = p[body] & 0x1F;
      if (type == 7 || type == 8) {
        static constexpr uint8_t kCode[4] = {0, 0, 0, 1};
        // Written with the four-byte code, whichever length the source used.
        sets.insert(sets.end(), kCode, kCode + 4);
        sets.insert(sets.end(), p + body, p + end);
      }
    }
    i = next;
  }
  return sets;
}

}  // namespace

// Builds the output half in a fixed order: container, video encoder and stream, audio encoder and
// stream, then the file. The video stream comes first and so gets index 0. Whatever exists when a
// step fails stays in State until the next call here or Release frees it.
uint32_t CFFProc::SetEncMuxParam(const _FC_FFENCMUX_PARAM_* param, bool video_encode,
                                 bool audio_encode, bool mux) {
  if (param == nullptr || param->target == nullptr || (!video_encode && !audio_encode && !mux)) {
    return FC_E_PARAMETER;
  }
  if (!fc::FfmpegAvailable()) return FC_E_RESOURCE;
  State& s = *s_;
  FreeOutput(&s);
  const FC_MEDIA_INFO_STRU& t = *param->target;
  if (mux) {
    const char* name = fc::MuxerOfFormat(t.enSysFormat);
    s.out = avformat_alloc_context();
    if (s.out == nullptr) return FC_E_RESOURCE;
    s.out->oformat = name != nullptr ? av_guess_format(name, nullptr, nullptr) : nullptr;
    if (s.out->oformat == nullptr) return FC_E_RESOURCE;
    s.mux = true;
  }
  // A target without video is refused, even when only audio is to be encoded.
  if (t.nVideoNum == 0) return FC_E_SUPPORT;
  // Such containers keep the codec's parameter sets in their header; the flag set from this makes
  // the encoders deliver them as extradata instead of inside the frames.
  const bool global = s.out != nullptr && (s.out->oformat->flags & AVFMT_GLOBALHEADER) != 0;
  const FC_VIDEO_INFO_STRU& tv = t.stVideoInfo[0];
  const AVCodecID vid = static_cast<AVCodecID>(fc::AvCodecOf(tv.enCodec));
  // Whole frames a second: 29.97 becomes 29, and anything below 1 becomes 1, which keeps the time
  // base valid.
  const int fps = std::max(1, static_cast<int>(tv.fFrameRate));
  if (video_encode) {
    const AVCodec* codec = avcodec_find_encoder(vid);
    if (codec == nullptr) return FC_E_SUPPORT;
    AVCodecContext* c = s.venc = avcodec_alloc_context3(codec);
    if (c == nullptr) return FC_E_RESOURCE;
    c->codec_id = vid;
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    // No B frames, so packets leave the encoder in display order.
    c->max_b_frames = 0;
    c->refs = 1;
    // The video rate comes in kilobits; the audio rate further down is already in bits.
    c->bit_rate = int64_t{tv.nBitRate} * 1000;
    // The field is an int: 2048 kbit at 25 fps gives 51200000 and fits, while 100000 kbit at 25
    // fps would be 2500000000 and is cut to INT32_MAX.
    c->bit_rate_tolerance = static_cast<int>(std::min<int64_t>(c->bit_rate * fps, INT32_MAX));
    c->width = tv.nWidth;
    c->height = tv.nHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per picture, matching next_pts, which EncodeFrame raises by one each time.
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->gop_size = fps;
    c->i_quant_factor = 0.71f;
    c->qmin = 7;
    c->qmax = 31;
    c->max_qdiff = 4;
    c->dct_algo = 1;
    c->flags &= ~AV_CODEC_FLAG_LOOP_FILTER;
    if (vid == AV_CODEC_ID_MJPEG || vid == AV_CODEC_ID_AMV) {
      // FFmpeg's MJPEG encoder refuses ordinary, limited-range YUV420P at the stricter default.
      c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    }
    if (global) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) return FC_E_SUPPORT;
  }
  if (mux) {
    AVStream* st = avformat_new_stream(s.out, nullptr);
    if (st == nullptr) return FC_E_RESOURCE;
    if (s.venc != nullptr) {
      if (avcodec_parameters_from_context(st->codecpar, s.venc) < 0) return FC_E_RESOURCE;
    } else {
      st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
      st->codecpar->codec_id = vid;
      st->codecpar->width = tv.nWidth;
      st->codecpar->height = tv.nHeight;
    }
    // Only a wish: writing the header may change it, so packets are rescaled from milliseconds to
    // the stream's actual time base when they are written.
    st->time_base = AVRational{1, 1000};
    st->avg_frame_rate = AVRational{fps, 1};
    s.vstream = st->index;
  }
  if (t.nAudioNum != 0) {
    const FC_AUDIO_INFO_STRU& ta = t.stAudioInfo[0];
    const AVCodecID aid = static_cast<AVCodecID>(fc::AvCodecOf(ta.enCodec));
    s.clock = fc::AudioClockSamples(ta.enCodec);
    if (audio_encode) {
      const AVCodec* codec = avcodec_find_encoder(aid);
      if (codec == nullptr) return FC_E_SUPPORT;
      AVCodecContext* c = s.aenc = avcodec_alloc_context3(codec);
      if (c == nullptr) return FC_E_RESOURCE;
      c->codec_id = aid;
      c->codec_type = AVMEDIA_TYPE_AUDIO;
      // Float samples, planar where the encoder wants them so.
      c->sample_fmt = AV_SAMPLE_FMT_FLT;
      if (codec->sample_fmts != nullptr) {
        // The fallback if no float format is listed; it passes the check below only when it is
        // S16.
        c->sample_fmt = codec->sample_fmts[0];
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
          if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) {
            c->sample_fmt = *f;
            break;
          }
        }
      }
      // SendPcm can fill these three formats and no other.
      if (c->sample_fmt != AV_SAMPLE_FMT_FLT && c->sample_fmt != AV_SAMPLE_FMT_FLTP &&
          c->sample_fmt != AV_SAMPLE_FMT_S16) {
        return FC_E_SUPPORT;
      }
      c->bit_rate = ta.nBitRate;
      c->sample_rate = static_cast<int>(ta.nSampleRate);
      av_channel_layout_default(&c->ch_layout, std::max<int>(1, ta.nChannels));
      c->block_align = aid == AV_CODEC_ID_MP3 || aid == AV_CODEC_ID_AC3 ? 0 : 1;
      c->time_base = AVRational{1, c->sample_rate > 0 ? c->sample_rate : 1};
      if (global) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if (avcodec_open2(c, codec, nullptr) < 0) return FC_E_SUPPORT;
      // Encoders that take frames of any length report 0 here and get the codec's usual length.
      const int frame = c->frame_size > 0 ? c->frame_size : static_cast<int>(s.clock);
      // Two bytes a sample: 1024 samples of stereo make a chunk of 4096 bytes.
      s.chunk = 2 * static_cast<uint32_t>(frame) * std::max<uint32_t>(1, ta.nChannels);
    }
    if (mux) {
      AVStream* st = avformat_new_stream(s.out, nullptr);
      if (st == nullptr) return FC_E_RESOURCE;
      if (s.aenc != nullptr) {
        if (avcodec_parameters_from_context(st->codecpar, s.aenc) < 0) return FC_E_RESOURCE;
      } else {
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = aid;
        par->sample_rate = static_cast<int>(ta.nSampleRate);
        av_channel_layout_default(&par->ch_layout, std::max<int>(1, ta.nChannels));
        par->frame_size = static_cast<int>(s.clock);
        par->bit_rate = ta.nBitRate;
        // AAC muxed without an encoder loses its ADTS headers in MuxFrame, so its rate and channel
        // count must reach the file through this configuration.
        uint8_t asc[2];
        if (aid == AV_CODEC_ID_AAC &&
            (!AacConfig(ta.nSampleRate, ta.nChannels, asc) || !SetExtradata(par, asc, 2))) {
          return FC_E_SUPPORT;
        }
      }
      st->time_base = AVRational{1, 1000};
      s.astream = st->index;
    }
  }
  s.eframe = av_frame_alloc();
  s.epkt = av_packet_alloc();
  if (s.eframe == nullptr || s.epkt == nullptr) return FC_E_RESOURCE;
  if (mux) {
    if (param->path == nullptr) return FC_E_CALLORDER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The file is created only after the codecs and streams were accepted, so a refused target
    // does not touch an existing file.
    const int opened = avio_open2(&s.out->pb, param->path, AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return FC_E_NODATA;
    s.opened = true;
    // Video the muxer is given compressed brings its parameter sets with
    // its first key frame: the header waits for them.
    if (s.venc != nullptr || vid != AV_CODEC_ID_H264) {
      if (avformat_write_header(s.out, nullptr) < 0) return FC_E_NODATA;
      s.header = true;
    }
  }
  // Sized once and not grown later; Collect reports an overflow instead.
  if (video_encode || audio_encode) s.encoded.resize(kEncodedSize);
  if (audio_encode) s.residual.resize(kResidualSize);
  s.target = t;
  s.vsmooth.Reset();
  s.asmooth.Reset();
  return FC_OK;
}

namespace {

// Every packet the encoder has ready, appended at `used`; the last one's
// time in `pts`.
uint32_t Collect(AVCodecContext* c, AVPacket* pkt, std::vector<uint8_t>& to, uint32_t* used,
                 uint32_t* key, int64_t* pts) {
  // Runs until the encoder wants more input or has ended, both of which are success. Several
  // packets end up back to back in `to`, and EncodeFrame reports them as one.
  for (;;) {
    const int r = avcodec_receive_packet(c, pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return FC_OK;
    if (r < 0) return FC_E_INPUT;
    if (pkt->size > 0 && size_t(pkt->size) > to.size() - *used) {
      av_packet_unref(pkt);
      return FC_E_OVERFLOW;
    }
    memcpy(to.data() + *used, pkt->data, size_t(pkt->size));
    *used += static_cast<uint32_t>(pkt->size);
    // Stays 1 once any of the packets was a key frame; audio passes null.
    if (key != nullptr && (pkt->flags & AV_PKT_FLAG_KEY) != 0) *key = 1;
    *pts = pkt->pts;
    av_packet_unref(pkt);
  }
}

// One frame of `samples` to the audio encoder: the first `have` from the
// interleaved 16-bit `pcm`, silence after them.
uint32_t SendPcm(CFFProc::State* s, const uint8_t* pcm, int have, int samples) {
  // Both counts are samples per channel. `pcm` may be null when `have` is 0, as it is then not
  // read.
  AVCodecContext* c = s->aenc;
  const int channels = c->ch_layout.nb_channels;
  AVFrame* f = s->eframe;
  av_frame_unref(f);
  f->format = c->sample_fmt;
  f->nb_samples = samples;
  f->sample_rate = c->sample_rate;
  // The buffer's size follows from the format, the sample count and the layout, so those are set
  // first.
  if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
    return FC_E_RESOURCE;
  }
  for (int i = 0; i < samples * channels; ++i) {
    int16_t v = 0;
    if (i < have * channels) memcpy(&v, pcm + 2 * i, 2);
    // The inverse of the scaling in AudioOut. -32768 / 32767 falls just below -1, hence the clamp.
    const float x = std::clamp(v / 32767.0f, -1.0f, 1.0f);
    // In stereo, the interleaved sample 5 is channel 1 at position 2.
    const int ch = i % channels, at = i / channels;
    if (c->sample_fmt == AV_SAMPLE_FMT_FLTP) {
      reinterpret_cast<float*>(f->extended_data[ch])[at] = x;
    } else if (c->sample_fmt == AV_SAMPLE_FMT_FLT) {
      reinterpret_cast<float*>(f->data[0])[i] = x;
    } else {
      reinterpret_cast<int16_t*>(f->data[0])[i] = v;
    }
  }
  // The audio time base is one sample, so the running sample count is the time. Silence advances
  // it too.
  f->pts = s->audio_pts;
  s->audio_pts += samples;
  const int r = avcodec_send_frame(c, f);
  av_frame_unref(f);
  return r < 0 ? FC_E_INPUT : FC_OK;
}

}  // namespace

// Takes a picture or a piece of sound, told apart by nDataType. FC_OK with a count of 0 means that
// the encoder, or the buffer of waiting samples, has kept the input for later. `data` points into
// State and holds until the next call.
uint32_t CFFProc::EncodeFrame(const VudevU::_DECODEDDATA_INFO_* decoded, unsigned char** data,
                              uint32_t* length, uint32_t* count, uint32_t* key) {
  if (decoded == nullptr || data == nullptr || length == nullptr || count == nullptr ||
      key == nullptr) {
    return FC_E_PARAMETER;
  }
  State& s = *s_;
  *count = 0;
  *key = 0;
  if (decoded->nDataType == VudevU::DD_YV12) {
    AVCodecContext* c = s.venc;
    // The size must match the encoder's exactly; nothing is scaled here.
    if (c == nullptr || decoded->pData == nullptr || decoded->nWidth != uint32_t(c->width) ||
        decoded->nHeight != uint32_t(c->height) ||
        decoded->nDataLen != decoded->nWidth * decoded->nHeight * 3 / 2) {
      return FC_E_PARAMETER;
    }
    const uint32_t w = decoded->nWidth, h = decoded->nHeight;
    AVFrame* f = s.eframe;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = static_cast<int>(w);
    f->height = static_cast<int>(h);
    // The picture's planes are Y, V, U.
    f->data[0] = decoded->pData;
    // At 704 x 576, V starts at 405504 and U at 506880; FFmpeg wants U as plane 1.
    f->data[1] = decoded->pData + size_t(w) * h * 5 / 4;
    f->data[2] = decoded->pData + size_t(w) * h;
    f->linesize[0] = static_cast<int>(w);
    f->linesize[1] = f->linesize[2] = static_cast<int>(w / 2);
    f->pts = s.next_pts++;
    const int r = avcodec_send_frame(c, f);
    // The planes were only borrowed from the caller, so the reused frame must not keep pointers to
    // them.
    f->data[0] = f->data[1] = f->data[2] = nullptr;
    if (r < 0) return FC_E_INPUT;
    uint32_t used = 0;
    const uint32_t e = Collect(c, s.epkt, s.encoded, &used, key, &s.enc_pts[0]);
    if (e != FC_OK) return e;
    // An encoder that holds pictures gives them later, the last at the end.
    *count = used != 0 ? 1 : 0;
    *data = s.encoded.data();
    *length = used;
    return FC_OK;
  }
  if (decoded->nDataType != VudevU::DD_PCM16) return FC_E_SUPPORT;
  AVCodecContext* c = s.aenc;
  const FC_AUDIO_INFO_STRU& ta = s.target.stAudioInfo[0];
  if (c == nullptr || decoded->pData == nullptr || decoded->nDataLen == 0 ||
      decoded->nWidth != ta.nChannels || decoded->nHeight != ta.nSampleRate) {
    return FC_E_PARAMETER;
  }
  const uint32_t n = decoded->nDataLen;
  // Moves the waiting bytes to the front only when the tail is too short. With rd 61440, wr 64000
  // and 4096 new bytes, 1536 are free; after the move wr is 2560 and 62976 are free. If that is
  // still too little, none of the input is taken.
  if (n > kResidualSize - s.wr) {
    memmove(s.residual.data(), s.residual.data() + s.rd, s.wr - s.rd);
    s.wr -= s.rd;
    s.rd = 0;
    if (n > kResidualSize - s.wr) return FC_E_OVERFLOW;
  }
  memcpy(s.residual.data() + s.wr, decoded->pData, n);
  s.wr += n;
  uint32_t used = 0;
  const int channels = c->ch_layout.nb_channels;
  const int samples = static_cast<int>(s.chunk / 2 / static_cast<uint32_t>(channels));
  // Only whole frames go to the encoder. From 10000 bytes and a chunk of 4096, two frames are sent
  // and 1808 bytes wait for the next call or for DrainEncoder.
  while (s.chunk != 0 && s.wr - s.rd >= s.chunk) {
    const uint32_t e = SendPcm(&s, s.residual.data() + s.rd, samples, samples);
    if (e != FC_OK) return e;
    const uint32_t got = Collect(c, s.epkt, s.encoded, &used, nullptr, &s.enc_pts[1]);
    if (got != FC_OK) return got;
    s.rd += s.chunk;
  }
  *key = 0;
  *count = used != 0 ? 1 : 0;
  *data = s.encoded.data();
  *length = used;
  return FC_OK;
}

namespace {

// Pictures with B frames come in decoding order and carry only their display
// times, which then go backwards; FFmpeg's muxers refuse a packet whose
// decode time is not after the last one's or is past its display time. A
// picture is held until this many later ones are known, as no stream reorders
// deeper.
constexpr size_t kReorderDepth = 16;

// Writes the oldest held picture. Its decode time is the earliest display
// time from it on (never past its own); one below each of the next held
// pictures' where those would tie, so decode times rise strictly.
int WriteHeldPicture(CFFProc::State* s) {
  const size_t n = s->held.size();
  int64_t next = INT64_MAX, least = INT64_MAX;
  // Goes from the newest to the oldest. Held display times 0, 120, 40, 80 give 80, then 40, then
  // min(40, 39) = 39, then 0, so the first picture is decoded at 0. The following calls give 39,
  // 40 and 80: strictly rising, and none past its display time.
  for (size_t i = n; i-- > 0;) {
    least = std::min(least, s->held[i]->pts);
    next = next == INT64_MAX ? least : std::min(least, next - 1);
  }
  AVPacket* pkt = s->held.front();
  s->held.pop_front();
  int64_t dts = next;
  // Keeps the order when a later arrival shows earlier than pictures already written.
  if (s->last_dts != INT64_MIN && dts <= s->last_dts) dts = s->last_dts + 1;
  // Stamps crowded closer than a millisecond: the picture shows a little late
  // rather than being refused.
  if (pkt->pts < dts) pkt->pts = dts;
  pkt->dts = dts;
  s->last_dts = dts;
  // Done last, so that the times of held pictures all stay in milliseconds while they are
  // compared.
  av_packet_rescale_ts(pkt, AVRational{1, 1000}, s->out->streams[pkt->stream_index]->time_base);
  const int r = av_interleaved_write_frame(s->out, pkt);
  // The write took over the data; the packet structure itself still has to be freed.
  av_packet_free(&pkt);
  return r;
}

}  // namespace

// Writes one compressed packet, from an encoder here or from elsewhere. Audio goes straight to the
// muxer, while video joins the held queue, so FC_OK for a picture means accepted and not yet
// written.
uint32_t CFFProc::MuxFrame(const VudevU::_PACKET_INFO_* packet) {
  if (packet == nullptr || packet->pData == nullptr || packet->nDataLen == 0) {
    return FC_E_PARAMETER;
  }
  State& s = *s_;
  if (s.out == nullptr || !s.opened) return FC_E_CALLORDER;
  const uint32_t word = packet->reserved1[0];
  // The word picks the track: 0 is video, 1 is audio, and anything else is refused.
  const int index = word == 0 ? s.vstream : word == 1 ? s.astream : -1;
  if (index < 0) return FC_E_SUPPORT;
  const bool video = word == 0;
  const bool key = !video || packet->stVideo.nFrameType == 0x1001;
  if (!s.header) {
    // Until the header is written, audio and other pictures are dropped, not kept: the recording
    // starts with the first key frame that carries its parameter sets.
    if (!video || !key) return FC_E_NEEDMORE;
    const std::vector<uint8_t> sets = ParameterSets(packet->pData, packet->nDataLen);
    if (sets.empty() || !SetExtradata(s.out->streams[index]->codecpar, sets.data(), sets.size())) {
      return FC_E_NEEDMORE;
    }
    if (avformat_write_header(s.out, nullptr) < 0) return FC_E_NODATA;
    s.header = true;
  }
  const uint8_t* data = packet->pData;
  uint32_t n = packet->nDataLen;
  // The muxers take AAC without its ADTS header.
  fc::AdtsHeader adts;
  if (!video && s.out->streams[index]->codecpar->codec_id == AV_CODEC_ID_AAC &&
      fc::ReadAdtsHeader(data, n, &adts)) {
    // The low bit of the second byte is set when no checksum follows: seven bytes then, else nine.
    const uint32_t head = (data[1] & 1) != 0 ? 7 : 9;
    if (n <= head) return FC_E_PARAMETER;
    data += head;
    n -= head;
  }
  const uint32_t f = s.target.enSysFormat;
  uint32_t t = video ? packet->stVideo.nTimeStamp : packet->stAudio.nTimeStamp;
  const int kind = video ? 0 : 1;
  // Pairs the encoder's own time with the stamp given by the caller, so MuxEncoded can carry on
  // from there. The stamp is stored before smoothing, because what is derived from it comes
  // through here again and is smoothed then.
  if ((video ? s.venc : s.aenc) != nullptr && s.enc_pts[kind] != AV_NOPTS_VALUE) {
    s.muxed_pts[kind] = s.enc_pts[kind];
    s.muxed_ts[kind] = t;
  }
  // Only these two containers, FLV and Matroska by the table above, get times that start at 0 and
  // survive a restart of the source clock.
  if (f == 10 || f == 35) t = (video ? s.vsmooth : s.asmooth).Next(t);
  AVPacket* pkt = s.epkt;
  av_packet_unref(pkt);
  if (av_new_packet(pkt, static_cast<int>(n)) < 0) return FC_E_RESOURCE;
  memcpy(pkt->data, data, n);
  pkt->stream_index = index;
  pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
  // For video the decode time is a placeholder that WriteHeldPicture replaces.
  pkt->pts = pkt->dts = t;
  if (video) {
    // The queued picture needs a packet of its own, since epkt is used again for the next call.
    AVPacket* held = av_packet_alloc();
    if (held == nullptr) {
      av_packet_unref(pkt);
      return FC_E_RESOURCE;
    }
    av_packet_move_ref(held, pkt);
    s.held.push_back(held);
    // Sixteen pictures only queue up; the seventeenth pushes out the first.
    if (s.held.size() <= kReorderDepth) return FC_OK;
    return WriteHeldPicture(&s) < 0 ? FC_E_NODATA : FC_OK;
  }
  av_packet_rescale_ts(pkt, AVRational{1, 1000}, s.out->streams[index]->time_base);
  const int r = av_interleaved_write_frame(s.out, pkt);
  av_packet_unref(pkt);
  return r < 0 ? FC_E_NODATA : FC_OK;
}

// Muxes a packet that the encoder released only at the end, for which no caller supplies a stamp.
bool CFFProc::MuxEncoded(int kind, AVPacket* pkt) {
  State& s = *s_;
  AVCodecContext* c = kind == 0 ? s.venc : s.aenc;
  // After the last stamp muxed from this encoder, by the encoder's own clock.
  int64_t ms = s.muxed_ts[kind];
  if (pkt->pts != AV_NOPTS_VALUE) {
    // At 25 fps, with time 100 muxed at 4000 ms, a packet of time 102 gets 4000 + 80 = 4080 ms. If
    // nothing was muxed yet, both start from 0.
    const int64_t from = s.muxed_pts[kind] != AV_NOPTS_VALUE ? s.muxed_pts[kind] : 0;
    const int64_t base = s.muxed_pts[kind] != AV_NOPTS_VALUE ? s.muxed_ts[kind] : 0;
    ms = base + av_rescale_q(pkt->pts - from, c->time_base, AVRational{1, 1000});
    // MuxFrame stores this with the new stamp as the next pair, so each packet counts on from the
    // one before.
    s.enc_pts[kind] = pkt->pts;
  }
  VudevU::_PACKET_INFO_ packet{};
  packet.pData = pkt->data;
  packet.nDataLen = static_cast<uint32_t>(pkt->size);
  packet.reserved1[0] = static_cast<uint32_t>(kind);
  const uint32_t stamp = static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
  if (kind == 0) {
    packet.stVideo.nTimeStamp = stamp;
    packet.stVideo.nFrameType = (pkt->flags & AV_PKT_FLAG_KEY) != 0 ? 0x1001 : 0x1003;
  } else {
    packet.stAudio.nTimeStamp = stamp;
  }
  const uint32_t r = pkt->size > 0 ? MuxFrame(&packet) : FC_OK;
  av_packet_unref(pkt);
  // FC_E_NEEDMORE marks a packet passed over, not a failed write.
  return r == FC_OK || r == FC_E_NEEDMORE;
}

// Empties one encoder at the end and gives each packet to `take`; EndMux and EndEncode share it.
// An encoder that does not exist counts as success. Afterwards the encoder accepts no more frames.
bool CFFProc::DrainEncoder(int kind, const std::function<bool(AVPacket*)>& take) {
  State& s = *s_;
  AVCodecContext* c = kind == 0 ? s.venc : s.aenc;
  if (c == nullptr) return true;
  // Its own packet, because `take` may lead to MuxFrame, which uses epkt.
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return false;
  bool ok = true;
  auto collect = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      // `take` stands first so that it still gets the remaining packets after one has failed.
      ok = take(pkt) && ok;
      av_packet_unref(pkt);
    }
  };
  if (kind == 1 && s.chunk != 0) {
    const int channels = c->ch_layout.nb_channels;
    const int samples = static_cast<int>(s.chunk / 2 / static_cast<uint32_t>(channels));
    // Whole samples per channel: 1808 waiting bytes of stereo are 452.
    const int left = static_cast<int>((s.wr - s.rd) / 2 / static_cast<uint32_t>(channels));
    const bool shorter = (c->codec->capabilities &
                          (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) != 0;
    // The samples short of a whole frame; silence fills the frame where the
    // encoder takes whole frames only.
    if (left > 0) {
      ok = SendPcm(&s, s.residual.data() + s.rd, left, shorter ? left : samples) == FC_OK && ok;
      collect();
    }
    s.rd = s.wr = 0;
    // An encoder that holds nothing back for the end but starts with a
    // delay gives the last samples only for silence after them.
    if ((c->codec->capabilities & AV_CODEC_CAP_DELAY) == 0) {
      // With frames of 1024 samples, a delay of 2048 takes two silent frames.
      for (int pad = 0; ok && pad < c->initial_padding; pad += samples) {
        ok = SendPcm(&s, nullptr, 0, samples) == FC_OK;
        collect();
      }
    }
  }
  // The end: what the encoder still holds comes out.
  const int r = avcodec_send_frame(c, nullptr);
  // AVERROR_EOF says that the encoder was ended before, which is no failure.
  if (r < 0 && r != AVERROR_EOF) ok = false;
  collect();
  av_packet_free(&pkt);
  return ok;
}

// Finishes the recording: the encoders' leftovers first, as they join the held queue, then the
// queue, then the trailer.
uint32_t CFFProc::EndMux() {
  State& s = *s_;
  if (s.out != nullptr && s.header) {
    bool written = DrainEncoder(0, [this](AVPacket* pkt) { return MuxEncoded(0, pkt); });
    written = DrainEncoder(1, [this](AVPacket* pkt) { return MuxEncoded(1, pkt); }) && written;
    // Cleared only after both drains, since MuxFrame would otherwise wait for a new key frame. It
    // also makes a second call skip this block.
    s.header = false;
    while (!s.held.empty()) {
      if (WriteHeldPicture(&s) < 0) written = false;
    }
    s.trailer = true;
    // The trailer is attempted even when an earlier write failed, so what did reach the file can
    // be completed; the failure is still reported.
    if (av_write_trailer(s.out) < 0 || !written) return FC_E_NODATA;
  }
  // A muxer whose header never came (no key frame with its parameter sets)
  // wrote nothing: no recording.
  if (s.out != nullptr && !s.trailer) return FC_E_NODATA;
  return FC_OK;
}

// Ends encoders whose output goes to the caller and not into a container, handing each late packet
// to `take`.
uint32_t CFFProc::EndEncode(const EncodedSink& take) {
  State& s = *s_;
  if (s.out != nullptr) return FC_E_CALLORDER;  // EndMux ends what is muxed here
  bool ok = true;
  for (int kind = 0; kind < 2; ++kind) {
    AVCodecContext* c = kind == 0 ? s.venc : s.aenc;
    // The drain is evaluated before `ok`, so the audio encoder is emptied even if the video one
    // failed.
    ok = DrainEncoder(
             kind,
             [&](AVPacket* pkt) {
               int64_t after = 0;
               if (pkt->pts != AV_NOPTS_VALUE) {
                 // Milliseconds after the last packet EncodeFrame collected from this encoder. The
                 // base stays put here: at 25 fps with the last time 100, packets 101 and 102 give
                 // 40 and 80.
                 const int64_t from = s.enc_pts[kind] != AV_NOPTS_VALUE ? s.enc_pts[kind] : 0;
                 after = av_rescale_q(pkt->pts - from, c->time_base, AVRational{1, 1000});
               }
               return pkt->size <= 0 || take(kind, pkt->data, static_cast<uint32_t>(pkt->size),
                                             (pkt->flags & AV_PKT_FLAG_KEY) != 0, after);
             }) &&
         ok;
  }
  return ok ? FC_OK : FC_E_NODATA;
}

// Both halves tolerate being empty, so this may run more than once, and the object can be set up
// again afterwards.
void CFFProc::Release() {
  if (!s_) return;
  CloseInput(s_.get());
  FreeOutput(s_.get());
}

#else  // a build without FFmpeg: everything refuses

// Empty but required: the unique_ptr needs a complete type to create and destroy.
struct CFFProc::State {};

CFFProc::CFFProc() : s_(std::make_unique<State>()) {}
CFFProc::~CFFProc() = default;
uint32_t CFFProc::InspectFileInfo(const char*, FC_MEDIA_INFO_STRU*) { return FC_E_RESOURCE; }
uint32_t CFFProc::SetDmxDecParam(const _FC_FFDMXDEC_PARAM_*) { return FC_E_RESOURCE; }
uint32_t CFFProc::DmxDecProc(_FC_FRAME_INFO_*) { return FC_E_RESOURCE; }
bool CFFProc::CanPassPackets() const { return false; }
uint64_t CFFProc::damage() const { return 0; }
bool CFFProc::AudioOutsideTable() const { return false; }
uint32_t CFFProc::InterleavedPcm(const uint8_t**, uint32_t*) const { return 0; }
uint32_t CFFProc::DmxProc(VudevU::_PACKET_INFO_*) { return FC_E_RESOURCE; }
uint32_t CFFProc::SendAudioPacket(bool) { return FC_E_RESOURCE; }
uint32_t CFFProc::ReceiveAudio(_FC_FRAME_INFO_*) { return FC_E_RESOURCE; }
// Keeps the null check of the full version and reports no progress.
uint32_t CFFProc::GetDmxDecPercent(float* percent) {
  if (percent == nullptr) return FC_E_PARAMETER;
  *percent = 0;
  return FC_OK;
}
uint32_t CFFProc::SetEncMuxParam(const _FC_FFENCMUX_PARAM_*, bool, bool, bool) {
  return FC_E_RESOURCE;
}
uint32_t CFFProc::EncodeFrame(const VudevU::_DECODEDDATA_INFO_*, unsigned char**, uint32_t*,
                              uint32_t*, uint32_t*) {
  return FC_E_RESOURCE;
}
uint32_t CFFProc::MuxFrame(const VudevU::_PACKET_INFO_*) { return FC_E_RESOURCE; }
// The two ending calls succeed, because SetEncMuxParam refused and there is nothing to finish.
uint32_t CFFProc::EndMux() { return FC_OK; }
uint32_t CFFProc::EndEncode(const EncodedSink&) { return FC_OK; }
void CFFProc::Release() {}

#endif
