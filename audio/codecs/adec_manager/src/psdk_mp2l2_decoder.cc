#include "psdk_mp2l2_decoder.h"

#include <cstring>

#include "mpaudio_decoder.h"

using qv::adec::LoopResult;

namespace {

// Bytes, samples per channel, channels and rate of the frame whose header
// starts at p; all 0 when p holds no header this can size (free format).
struct FrameSize {
  uint32_t bytes = 0;
  uint32_t samples = 0;
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
};

FrameSize SizeOfFrame(const uint8_t* p, uint32_t available) {
  FrameSize size;
  MPAUDDEC_STREAM_INFO info{};
  if (available < 4 || MPAUDDEC_GetParam(&info, p, 4) != 1 || info.bitrate_kbps == 0) return size;
  const bool mpeg1 = ((p[1] >> 3) & 1) != 0;
  const uint32_t layer = 4 - ((p[1] >> 1) & 3);
  const uint32_t padding = (p[2] >> 1) & 1;
  const uint32_t bps = info.bitrate_kbps * 1000;
  if (layer == 1) {
    size.bytes = (12 * bps / info.sample_rate + padding) * 4;
    size.samples = 384;
  } else {
    const uint32_t slots = (layer == 3 && !mpeg1) ? 72 : 144;
    size.bytes = slots * bps / info.sample_rate + padding;
    size.samples = (layer == 3 && !mpeg1) ? 576 : 1152;
  }
  size.channels = info.channels;
  size.sample_rate = info.sample_rate;
  return size;
}

}  // namespace

PSDK_CMP2L2Decoder::PSDK_CMP2L2Decoder() { codec_.release = VEK_MPAUDDEC_Release; }

int PSDK_CMP2L2Decoder::InitDecoder(int /*value*/) {
  return qv::adec::InitCodec({VEK_MPAUDDEC_GetMemSize, VEK_MPAUDDEC_Create}, {}, &codec_);
}

// Each codec call gets one frame where the header tells its size, so that a
// frame the codec cannot decode is known as such: one whose layer III main
// data lies in frames never received (the first after a seek or a loss). It
// becomes a frame of silence, and the frames around it still decode.
int PSDK_CMP2L2Decoder::DecodeOneFrame(_ZQ_ADEC_DECODE_INPUT_INFO_STR_* input,
                                       _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_* output) {
  if (input == nullptr || output == nullptr) return ZQ_ADEC_E_PARAM;
  if (!buffers_.Ensure()) return ZQ_ADEC_E_NO_MEMORY;
  if (codec_.handle == nullptr) return ZQ_ADEC_E_CODEC;
  MPAUDDEC_STREAM_INFO info{};
  const bool have_header =
      input->data != nullptr && MPAUDDEC_GetParam(&info, input->data, input->data_len) == 1;
  const LoopResult r = qv::adec::DecodeLoop(
      *input, &buffers_,
      [this](_AUDIODEC_PROCESS_PARAM_* p) {
        const FrameSize frame = SizeOfFrame(p->in_buf, p->in_data_size);
        const int32_t result = VEK_MPAUDDEC_Decode(codec_.handle, p);
        const bool whole_frame_unusable = result == AUDIOCODEC_S_NEED_MORE_DATA &&
                                          frame.bytes != 0 &&
                                          p->in_data_size == frame.bytes &&
                                          p->proc_data_size == frame.bytes;
        if (!whole_frame_unusable) return result;
        const uint32_t bytes = frame.samples * frame.channels * 2;
        std::memset(p->out_buf, 0, bytes);
        p->out_data_size = bytes;
        p->channels = frame.channels;
        p->sample_rate = frame.sample_rate;
        return static_cast<int32_t>(AUDIOCODEC_S_OK);
      },
      [](_AUDIODEC_PROCESS_PARAM_* p) {
        const FrameSize frame = SizeOfFrame(p->in_buf, p->in_data_size);
        if (frame.bytes != 0 && frame.bytes <= p->in_data_size) p->in_data_size = frame.bytes;
      });
  if (r.code != ZQ_ADEC_OK) return r.code;
  output->pcm = buffers_.output();
  output->pcm_len = r.produced;
  output->sample_rate =
      have_header && info.sample_rate != 0 ? info.sample_rate : r.last.sample_rate;
  output->channels = r.last.channels;
  return ZQ_ADEC_OK;
}
