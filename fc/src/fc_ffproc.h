// The conversion's road through libavformat/libavcodec for what the own
// demultiplexers, decoders, encoders and muxers do not cover. One object has
// one of two roles:
//   input:  a file is opened and described as FC_MEDIA_INFO_STRU, then read
//           one frame a call: compressed (H.264 as Annex B, AAC behind ADTS
//           headers, for the own pass-through and decoders) or decoded by
//           libavcodec (YV12 pictures, PCM);
//   output: pictures and PCM are encoded with libavcodec's encoders and/or
//           packets are written through a libavformat muxer.
// Built only with QV_FC_WITH_FFMPEG; without it FfmpegAvailable() is false
// and every operation refuses with 0x80000006.
#ifndef QV_FC_SRC_FC_FFPROC_H_
#define QV_FC_SRC_FC_FFPROC_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>

#include "fc_api.h"
#include "fc_frame.h"

struct _FC_FFDMXDEC_PARAM_ {
  const char* path;
  void* reserved;
};

struct _FC_FFENCMUX_PARAM_ {
  const char* path;
  FC_MEDIA_INFO_STRU* target;
};

namespace fc {

// Whether this build reads and writes through FFmpeg (and no test switched
// it off).
bool FfmpegAvailable();

// A file source whose container or codecs only the FFmpeg road reads.
inline bool FfmpegInput(const FC_MEDIA_INFO_STRU& s) {
  const uint32_t f = s.enSysFormat;
  if (!(f >= 1 && f <= 5) && f != 7 && f != 0x104 && f != 0x8001) return true;
  if (s.nVideoNum != 0) {
    const uint32_t v = s.stVideoInfo[0].enCodec;
    if (!((v >= 1 && v <= 6) || v == 0x100 || v == 0x801)) return true;
  }
  const uint32_t a = s.nAudioNum != 0 ? s.stAudioInfo[0].enCodec : 0;
  return a != 0 && (a == 0x1000 || !IsAudioCodec(a));
}

// Targets that only FFmpeg's muxers write.
inline bool FfmpegTarget(uint32_t format) {
  return !((format >= 1 && format <= 5) || format == 7 || format == 10);
}

// Whether FFmpeg's encoder makes the target's video: a codec it knows that
// the own encoders do not name (H.264, MJPEG and H.265 are theirs).
bool FfmpegEncodesVideo(uint32_t codec);

// The container, codec and audio clock tables (FC codes on one side,
// libavformat names and libavcodec ids on the other; 0 or null: unknown).
uint32_t FormatOfDemuxer(const char* name);
const char* MuxerOfFormat(uint32_t format);
int AvCodecOf(uint32_t fc_codec);
uint32_t FcCodecOf(int av_codec);
uint32_t AudioClockSamples(uint32_t fc_codec);
// An audio bit rate rounded to the standard rate it stands for; 0 for none.
uint32_t StandardBitRate(int64_t bits);
// A stream's average frame rate; 25 when it is unknown or out of range.
float StreamFrameRate(int num, int den);

// The times written into Matroska and FLV targets: each track's times start
// at 0, a restart of the source's clock continues after what was written,
// and two frames never share a time.
class TimeSmoother {
 public:
  explicit TimeSmoother(bool audio) : audio_(audio) {}
  uint32_t Next(uint32_t t);
  void Reset() { started_ = false; }

 private:
  bool audio_;
  bool started_ = false;
  uint32_t base_ = 0, offset_ = 0, last_ = 0;
};

namespace ffproc_test {
// Makes FfmpegAvailable() false, as in a build without the option.
extern std::atomic<bool> disabled;
}  // namespace ffproc_test

}  // namespace fc

class CFFProc {
 public:
  CFFProc();
  ~CFFProc();
  CFFProc(const CFFProc&) = delete;
  CFFProc& operator=(const CFFProc&) = delete;

  // Input role.
  uint32_t InspectFileInfo(const char* path, FC_MEDIA_INFO_STRU* out);
  uint32_t SetDmxDecParam(const _FC_FFDMXDEC_PARAM_* param);
  // One decoded frame: 0 with a picture (data type 3) or PCM (101, 102 or
  // 103) in `frame`; 0x80000005 before the first key frame or while the
  // decoder holds its output; 0x8000000D at the end.
  uint32_t DmxDecProc(_FC_FRAME_INFO_* frame);
  // Whether the streams can be handed on compressed (DmxProc): H.264 video
  // and audio the own stack passes or decodes.
  bool CanPassPackets() const;
  // One compressed frame of the video or audio stream; the bytes stay valid
  // until the next call. 0x8000000D at the end.
  uint32_t DmxProc(VudevU::_PACKET_INFO_* packet);
  // The audio packet DmxProc handed out last, decoded (for a target that
  // cannot take it compressed); `end` asks the decoder for what it holds.
  // ReceiveAudio then gives its frames one a call as DmxDecProc gives PCM;
  // 0x80000005 when there is none (more).
  uint32_t SendAudioPacket(bool end);
  uint32_t ReceiveAudio(_FC_FRAME_INFO_* frame);
  uint32_t GetDmxDecPercent(float* percent);
  // Read errors, packets marked corrupt and packets that could not be
  // decoded or framed so far: the input is damaged there.
  uint64_t damage() const;
  // The file has sound, but of no codec the own stack names: none of it is
  // read.
  bool AudioOutsideTable() const;
  // The last audio frame of DmxDecProc with all its channels, as 16-bit
  // samples interleaved (what the own audio encoders take); its length in
  // bytes, 0 when the last frame was no audio.
  uint32_t InterleavedPcm(const uint8_t** data, uint32_t* channels) const;

  // Output role.
  uint32_t SetEncMuxParam(const _FC_FFENCMUX_PARAM_* param, bool video_encode, bool audio_encode,
                          bool mux);
  uint32_t EncodeFrame(const VudevU::_DECODEDDATA_INFO_* decoded, unsigned char** data,
                       uint32_t* length, uint32_t* count, uint32_t* key);
  uint32_t MuxFrame(const VudevU::_PACKET_INFO_* packet);
  uint32_t EndMux();
  // The end of encoding for another muxer: what each encoder still holds
  // (kind 0 video, 1 audio), one packet a call of `take` with its bytes, its
  // key flag and its time in milliseconds after the encoder's last packet
  // that EncodeFrame gave. FC_E_NODATA when some of it was refused.
  using EncodedSink = std::function<bool(int kind, const uint8_t* data, uint32_t length, bool key,
                                         int64_t after_ms)>;
  uint32_t EndEncode(const EncodedSink& take);

  void Release();

  struct State;  // the FFmpeg contexts and buffers (in the source)

 private:
  // What an encoder holds at the end, muxed after its last output; false
  // when some of it could not be written.
  bool DrainEncoder(int kind, const std::function<bool(struct AVPacket*)>& take);
  bool MuxEncoded(int kind, struct AVPacket* pkt);

  std::unique_ptr<State> s_;
};

#endif  // QV_FC_SRC_FC_FFPROC_H_
