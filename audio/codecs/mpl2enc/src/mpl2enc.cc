// The memory-table API around libavcodec's layer II encoder.
#include "mpl2enc.h"

#include <cstdint>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

// libavcodec has a floating-point and a fixed-point build of the encoder;
// the fixed-point one is ours (see the tests for why).
constexpr char kCoreName[] = "mp2fixed";

// Lives at the start of the caller's block, while the three pointers own heap objects. After a
// successful Create they are all set, or all null when free_format is true; failed creation also
// leaves them null.
struct EncoderState {
  unsigned channels;
  bool free_format;  // no core: every frame overruns its zero-bit budget
  AVCodecContext* ctx;
  AVFrame* frame;
  AVPacket* packet;
  // Timestamp of the next frame in samples per channel: 0, 1152, 2304 and so on.
  int64_t pts;
};
static_assert(sizeof(EncoderState) <= MPL2ENC_MEM_SIZE);

constexpr uint32_t kMpeg1Rates[] = {44100, 48000, 32000};
constexpr uint32_t kMpeg2Rates[] = {22050, 24000, 16000};
// The two versions allow different rates: 144 is only in the MPEG-2 table, 192 only in the MPEG-1
// one, so the lookup must follow the version that the sample rate selects.
constexpr uint16_t kMpeg1Kbps[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr uint16_t kMpeg2Kbps[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

template <typename T, size_t N>
bool Contains(const T (&table)[N], uint32_t v) {
  for (T t : table) {
    if (t == v) return true;
  }
  return false;
}

// Each libav call accepts a null object and sets the pointer to null afterwards, so this works on
// a half-built core and may run twice.
void FreeCore(EncoderState* s) {
  av_packet_free(&s->packet);
  av_frame_free(&s->frame);
  avcodec_free_context(&s->ctx);
}

// Opens the core for the checked parameters; false leaves nothing allocated.
bool OpenCore(EncoderState* s, uint32_t rate, uint32_t bitrate) {
  const AVCodec* codec = avcodec_find_encoder_by_name(kCoreName);
  if (codec == nullptr) return false;
  s->ctx = avcodec_alloc_context3(codec);
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (s->ctx == nullptr || s->frame == nullptr || s->packet == nullptr) {
    FreeCore(s);
    return false;
  }
  s->ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  s->ctx->sample_rate = static_cast<int>(rate);
  s->ctx->bit_rate = bitrate;
  av_channel_layout_default(&s->ctx->ch_layout, static_cast<int>(s->channels));
  s->frame->format = AV_SAMPLE_FMT_S16;
  s->frame->sample_rate = s->ctx->sample_rate;
  s->frame->nb_samples = MPL2ENC_FRAME_SAMPLES;
  // The order matters: opening needs the context's format, rate and layout, and the buffer is
  // sized from the frame's format, sample count and copied layout.
  if (avcodec_open2(s->ctx, codec, nullptr) < 0 ||
      av_channel_layout_copy(&s->frame->ch_layout, &s->ctx->ch_layout) < 0 ||
      av_frame_get_buffer(s->frame, 0) < 0) {
    FreeCore(s);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int32_t VEK_MPL2ENC_GetInfoParam(_AUDIOENCInfo* info) {
  if (info == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  info->in_frame_size = MPL2ENC_FRAME_SAMPLES * 2;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_MPL2ENC_GetMemSize(const _AUDIOENC_PARAM_* param, _MEM_TAB* mem_tab) {
  if (param == nullptr || mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  mem_tab->base = nullptr;
  mem_tab->size = MPL2ENC_MEM_SIZE;
  mem_tab->alignment = MPL2ENC_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_MPL2ENC_Create(const _AUDIOENC_PARAM_* param, const _MEM_TAB* mem_tab,
                                      void** handle) {
  if (param == nullptr || mem_tab == nullptr || handle == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  if (mem_tab->base == nullptr) return AUDIOCODEC_E_NO_MEMORY;
  // The block is zeroed over its stated size, so that size must hold us.
  if (mem_tab->size < sizeof(EncoderState) ||
      reinterpret_cast<uintptr_t>(mem_tab->base) % alignof(EncoderState) != 0) {
    return AUDIOCODEC_E_MEM_TAB;
  }
  std::memset(mem_tab->base, 0, mem_tab->size);
  auto* s = new (mem_tab->base) EncoderState{};
  *handle = s;

  // The handle is already written here and stays written on a channel error. The later failures
  // set it back to null.
  if (param->num_channels != 1 && param->num_channels != 2) return AUDIOCODEC_E_CHANNELS;
  s->channels = param->num_channels;
  const bool mpeg1 = Contains(kMpeg1Rates, param->sample_rate);
  if (!mpeg1 && !Contains(kMpeg2Rates, param->sample_rate)) {
    *handle = nullptr;
    return AUDIOCODEC_E_SAMPLE_RATE;
  }
  // Rounds down to whole kbit/s, so 128999 is encoded as 128000, and anything below 1000 becomes 0
  // and takes the free format path.
  const uint32_t kbps = param->bitrate / 1000;
  if (kbps == 0) {
    s->free_format = true;
    return AUDIOCODEC_S_OK;
  }
  if (!(mpeg1 ? Contains(kMpeg1Kbps, kbps) : Contains(kMpeg2Kbps, kbps))) {
    *handle = nullptr;
    return AUDIOCODEC_E_BITRATE;
  }
  if (!OpenCore(s, param->sample_rate, kbps * 1000)) {
    *handle = nullptr;
    return AUDIOCODEC_E_NO_MEMORY;
  }
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_MPL2ENC_Encode(void* handle, _AUDIOENC_PROCESS_PARAM_* proc) {
  if (handle == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  if (proc == nullptr) return AUDIOCODEC_E_NULL_HANDLE;
  if (proc->in_buf == nullptr || proc->out_buf == nullptr) return AUDIOCODEC_E_NO_MEMORY;
  auto* s = static_cast<EncoderState*>(handle);
  if (s->free_format) return MPL2ENC_E_BIT_BUDGET;
  // An instance whose creation failed on its channel count has no core.
  if (s->ctx == nullptr) return AUDIOCODEC_E_NULL_POINTER;

  // The encoder may still hold a reference to the previous frame's buffer; this gives the frame a
  // buffer of its own before it is overwritten.
  if (av_frame_make_writable(s->frame) < 0) return MPL2ENC_E_FIELD;
  // S16 is a packed format, so all channels sit interleaved in data[0]: 1152 x 2 bytes x 2
  // channels = 4608 bytes for stereo.
  std::memcpy(s->frame->data[0], proc->in_buf, MPL2ENC_FRAME_SAMPLES * 2 * s->channels);
  s->frame->pts = s->pts;
  // Advances before the send, so a frame that the core refuses still uses up its time span.
  s->pts += MPL2ENC_FRAME_SAMPLES;
  if (avcodec_send_frame(s->ctx, s->frame) < 0) return MPL2ENC_E_FIELD;
  // Layer II has no look-ahead: each frame in gives its packet at once.
  if (avcodec_receive_packet(s->ctx, s->packet) < 0) return MPL2ENC_E_FIELD;
  const int size = s->packet->size;
  // Checked before the copy because out_buf is only required to hold MPL2ENC_MAX_FRAME_BYTES. The
  // largest regular frame, 384 kbit/s at 32 kHz, takes 1728.
  if (size <= 0 || size > static_cast<int>(MPL2ENC_MAX_FRAME_BYTES)) {
    av_packet_unref(s->packet);
    return MPL2ENC_E_FIELD;
  }
  std::memcpy(proc->out_buf, s->packet->data, size);
  av_packet_unref(s->packet);
  proc->out_frame_size = static_cast<uint32_t>(size);
  return AUDIOCODEC_S_OK;
}

extern "C" uint32_t VEK_MPL2ENC_GetVersion(void) {
  return AUDIOCODEC_VERSION_WORD(4, 8, 1, 2014, 3, 21);
}

extern "C" void VEK_MPL2ENC_Release(void* handle) {
  // FreeCore leaves null pointers in the block, so a second call frees nothing more.
  if (handle != nullptr) FreeCore(static_cast<EncoderState*>(handle));
}
