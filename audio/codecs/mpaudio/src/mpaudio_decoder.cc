// The frame loop around libmad and the conversion of its 28-bit fixed-point
// output to dithered 16-bit PCM.
#include "mpaudio_decoder.h"

#include <mad.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "audio_codec_util.h"

namespace {

constexpr uint32_t kDitherSeed = 0xA8B9FF7Eu;

// Everything libmad keeps between frames. The reservoir and overlap buffers,
// which libmad would otherwise take from the heap on the first layer III
// frame, are part of the block.
struct DecoderState {
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  mad_timer_t timer;
  unsigned char main_data[MAD_BUFFER_MDLEN];
  mad_fixed_t overlap[2][32][18];
};
static_assert(sizeof(DecoderState) <= MPAUDDEC_MEM_SIZE);

// The PCM area of the synthesis state is dead between frames: it holds the
// zero-padded copy of a final frame, so the block keeps its documented size.
unsigned char* GuardArea(DecoderState* s) {
  return reinterpret_cast<unsigned char*>(s->synth.pcm.samples);
}
constexpr size_t kGuardAreaSize = sizeof(mad_synth::pcm.samples);

// Layer III main data reaches back at most this far (main_data_begin).
constexpr size_t kMaxMainDataBegin = 511;

// The tail of the layer III main data stream (the reservoir) as it stood
// before a frame was decoded.
struct Reservoir {
  unsigned char bytes[kMaxMainDataBegin];
  size_t length = 0;
};

void SaveReservoir(const DecoderState& s, Reservoir* r) {
  r->length = s.stream.md_len < kMaxMainDataBegin ? s.stream.md_len : kMaxMainDataBegin;
  std::memcpy(r->bytes, s.main_data + s.stream.md_len - r->length, r->length);
}

// libmad learns how much of a frame's main data the next frame takes from
// that frame's header, which follows in the input. A frame decoded from the
// zero-padded copy has none behind it, so libmad keeps nothing and the next
// call's frame would find its main data gone. Keep instead as much of the
// stream's tail as any next frame can reach back for: the reservoir before
// the frame followed by the frame's own main data area.
void KeepReservoir(DecoderState* s, const Reservoir& before) {
  const mad_header& h = s->frame.header;
  if (h.layer != MAD_LAYER_III) return;
  const bool lsf = (h.flags & MAD_FLAG_LSF_EXT) != 0;
  const bool mono = h.mode == MAD_MODE_SINGLE_CHANNEL;
  const size_t side_info = lsf ? (mono ? 9 : 17) : (mono ? 17 : 32);
  const size_t crc = (h.flags & MAD_FLAG_PROTECTION) != 0 ? 2 : 0;
  const unsigned char* data = s->stream.this_frame + 4 + crc + side_info;
  const unsigned char* end = s->stream.next_frame;
  if (end < data) return;
  const size_t own = static_cast<size_t>(end - data);
  const size_t reach = lsf ? 255 : kMaxMainDataBegin;
  const size_t keep = own + before.length < reach ? own + before.length : reach;
  const size_t from_before = keep > own ? keep - own : 0;
  std::memcpy(s->main_data, before.bytes + before.length - from_before, from_before);
  std::memcpy(s->main_data + from_before, end - (keep - from_before), keep - from_before);
  s->stream.md_len = static_cast<unsigned int>(keep);
}

}  // namespace

extern "C" int16_t VEK_Mp3dec_sae(int32_t sample, uint32_t* state) {
  const uint32_t g = *state;
  const uint32_t next = g * 1664525u + 1013904223u;
  *state = next;
  const int32_t v =
      static_cast<int32_t>(static_cast<uint32_t>(sample) + (next & 0x1FFF) - (g & 0x1FFF) + 4096u);
  if (v > 0x0FFFFFFF) return 32767;
  if (v < -0x10000000) return -32768;
  return static_cast<int16_t>(v >> 13);
}

extern "C" int32_t VEK_MPAUDDEC_GetMemSize(const _AUDIODEC_PARAM_* /*param*/, _MEM_TAB* mem_tab) {
  if (mem_tab == nullptr) return AUDIOCODEC_E_NULL_POINTER;
  mem_tab->size = MPAUDDEC_MEM_SIZE;
  mem_tab->alignment = MPAUDDEC_MEM_ALIGNMENT;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_MPAUDDEC_Create(const _AUDIODEC_PARAM_* param, const _MEM_TAB* mem_tab,
                                       void** handle) {
  if (param == nullptr || mem_tab == nullptr || mem_tab->base == nullptr || handle == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  if (mem_tab->size < MPAUDDEC_MEM_SIZE) return AUDIOCODEC_E_DATA;
  // The documented alignment is not demanded, but the state needs its own.
  if (!qv::acodec::IsAligned(mem_tab->base, alignof(DecoderState))) return AUDIOCODEC_E_MEM_TAB;

  auto* s = new (mem_tab->base) DecoderState;
  mad_stream_init(&s->stream);
  mad_frame_init(&s->frame);
  mad_synth_init(&s->synth);
  mad_timer_reset(&s->timer);
  std::memset(s->main_data, 0, sizeof s->main_data);
  std::memset(s->overlap, 0, sizeof s->overlap);
  s->stream.main_data = &s->main_data;
  s->frame.overlap = &s->overlap;
  mad_synth_mute(&s->synth);
  *handle = s;
  return AUDIOCODEC_S_OK;
}

extern "C" int32_t VEK_MPAUDDEC_Decode(void* handle, _AUDIODEC_PROCESS_PARAM_* proc) {
  if (handle == nullptr) return AUDIOCODEC_E_NULL_HANDLE;
  if (proc == nullptr || proc->in_buf == nullptr || proc->out_buf == nullptr) {
    return AUDIOCODEC_E_NULL_POINTER;
  }
  auto* s = static_cast<DecoderState*>(handle);
  const unsigned char* const in = proc->in_buf;
  const size_t in_size = proc->in_data_size;

  // Offsets are reported against in_buf even while the guarded copy is read;
  // they never reach into the zero guard bytes.
  const unsigned char* base = in;
  size_t base_offset = 0;
  bool guarded = false;
  auto offset_of = [&](const unsigned char* p) {
    const size_t off = base_offset + static_cast<size_t>(p - base);
    return static_cast<uint32_t>(off < in_size ? off : in_size);
  };
  mad_stream_buffer(&s->stream, in, in_size);
  s->stream.error = MAD_ERROR_NONE;
  Reservoir reservoir;

  for (;;) {
    const unsigned char* before = s->stream.next_frame;
    if (mad_frame_decode(&s->frame, &s->stream) == 0) break;
    const mad_error error = s->stream.error;
    proc->proc_data_size = offset_of(s->stream.next_frame);

    if (error == MAD_ERROR_BUFLEN) {
      // libmad wants MAD_BUFFER_GUARD bytes behind a frame; a frame that ends
      // at the end of the input gets them from a zero-padded copy. On this
      // error next_frame marks where the unfinished frame (or search) starts.
      const size_t start = proc->proc_data_size;
      const size_t rest = in_size - start;
      if (guarded || rest + MAD_BUFFER_GUARD > kGuardAreaSize) return AUDIOCODEC_S_NEED_MORE_DATA;
      SaveReservoir(*s, &reservoir);
      unsigned char* guard = GuardArea(s);
      std::memcpy(guard, in + start, rest);
      std::memset(guard + rest, 0, MAD_BUFFER_GUARD);
      base = guard;
      base_offset = start;
      guarded = true;
      mad_stream_buffer(&s->stream, guard, rest + MAD_BUFFER_GUARD);
      s->stream.error = MAD_ERROR_NONE;
      continue;
    }
    if (!MAD_RECOVERABLE(error)) return 0;
    // libmad always moves past a damaged frame; never spin if it did not.
    if (s->stream.next_frame <= before) return 0;
    // A frame whose main data reached into frames never seen still brings
    // its own to the reservoir for the frames after it.
    if (guarded && error == MAD_ERROR_BADDATAPTR) KeepReservoir(s, reservoir);
  }
  proc->proc_data_size = offset_of(s->stream.next_frame);
  // Before the synthesis reuses the guard area.
  if (guarded) KeepReservoir(s, reservoir);

  mad_timer_add(&s->timer, s->frame.header.duration);
  mad_synth_frame(&s->synth, &s->frame);

  const mad_pcm& pcm = s->synth.pcm;
  const unsigned channels = pcm.channels;
  uint8_t* out = proc->out_buf;
  uint32_t dither = kDitherSeed;
  for (unsigned i = 0; i < pcm.length; ++i) {
    for (unsigned ch = 0; ch < channels; ++ch) {
      const int16_t v = VEK_Mp3dec_sae(pcm.samples[ch][i], &dither);
      *out++ = static_cast<uint8_t>(v & 0xFF);
      *out++ = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
    }
  }
  proc->out_data_size = channels * pcm.length * 2;
  proc->channels = MAD_NCHANNELS(&s->frame.header);
  proc->sample_rate = s->frame.header.samplerate;
  return AUDIOCODEC_S_OK;
}

extern "C" uint32_t VEK_MPAUDDEC_GetVision(void) {
  return AUDIOCODEC_VERSION_WORD(8, 6, 2, 2016, 11, 21);
}

extern "C" void VEK_MPAUDDEC_Release(void* handle) {
  if (handle == nullptr) return;
  auto* s = static_cast<DecoderState*>(handle);
  // Only buffers libmad took from the heap itself are handed back to it.
  if (s->stream.main_data != nullptr && s->stream.main_data != &s->main_data) {
    mad_stream_finish(&s->stream);
  }
  s->stream.main_data = nullptr;
  if (s->frame.overlap != nullptr && s->frame.overlap != &s->overlap) mad_frame_finish(&s->frame);
  s->frame.overlap = nullptr;
}
