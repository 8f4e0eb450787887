/*
 * Encodes 16-bit PCM into raw AAC packets, one per FillComplexBuffer call. NewSpecific only checks
 * the formats; the codec is created at the first fill, with the bit rate set by then, and later
 * rate changes go straight to it. Each fill pulls frames from the caller's procedure until it has
 * a full packet or the input ends, encodes them, and copies the result without its ADTS header.
 * The PCM and ADTS buffers are members, so their storage is reused between calls.
 */
#include "platform/audio_converter.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "vek_aac.h"

namespace platform {

namespace {
constexpr uint32_t kFramesPerPacket = 1024;
}  // namespace

std::vector<AudioClassDescription> AudioFormatEncoders(uint32_t format_id) {
  if (format_id != kAudioFormatMPEG4AAC) return {};
  return {AudioClassDescription{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                kAppleSoftwareAudioCodecManufacturer}};
}

int32_t AudioConverter::NewSpecific(const AudioStreamBasicDescription& in,
                                    const AudioStreamBasicDescription& out,
                                    const AudioClassDescription* classes, uint32_t class_count,
                                    std::unique_ptr<AudioConverter>* converter) {
  if (converter == nullptr || classes == nullptr || class_count == 0) {
    return kAudioConverterErrParam;
  }
  // One matching entry in the caller's list is enough; the others are ignored.
  const bool known =
      std::any_of(classes, classes + class_count, [](const AudioClassDescription& c) {
        return c.type == kAudioEncoderComponentType && c.subtype == kAudioFormatMPEG4AAC &&
               c.manufacturer == kAppleSoftwareAudioCodecManufacturer;
      });
  // The bytes_per_frame test demands tightly packed interleaved samples: 2 for mono, 4 for stereo.
  // FillComplexBuffer relies on this when it copies whole frames.
  const bool pcm_in = in.format_id == kAudioFormatLinearPCM && in.bits_per_channel == 16 &&
                      (in.channels_per_frame == 1 || in.channels_per_frame == 2) &&
                      in.bytes_per_frame == 2 * in.channels_per_frame && in.sample_rate >= 8000 &&
                      in.sample_rate <= 96000;
  const bool aac_out =
      out.format_id == kAudioFormatMPEG4AAC && out.format_flags == kMPEG4ObjectAACLowComplexity &&
      out.frames_per_packet == kFramesPerPacket &&
      out.channels_per_frame == in.channels_per_frame && out.sample_rate == in.sample_rate;
  if (!known || !pcm_in || !aac_out) return kAudioConverterErrFormatNotSupported;
  // The constructor is private, so make_unique cannot be used here. On the error returns above,
  // the caller's pointer is left as it was.
  converter->reset(new AudioConverter());
  (*converter)->in_ = in;
  return 0;
}

// memory_ is the block given to the encoder by EnsureEncoder. It is null if no packet was ever
// asked for, which free accepts.
AudioConverter::~AudioConverter() { free(memory_); }

int32_t AudioConverter::SetProperty(uint32_t id, uint32_t size, const void* data) {
  if (id != kAudioConverterEncodeBitRate) return kAudioConverterErrPropertyNotSupported;
  if (size != sizeof(uint32_t) || data == nullptr) return kAudioConverterErrBadPropertySize;
  uint32_t bps;
  // Copied with memcpy because the caller's pointer need not be aligned for a uint32_t.
  memcpy(&bps, data, sizeof bps);
  if (bps < 8000 || bps > 256000) return kAudioConverterErrParam;
  bitrate_ = bps;
  if (encoder_ != nullptr) {
    const int32_t cfg[2] = {AACENC_CONFIG_MAGIC, static_cast<int32_t>(bps)};
    if (VEK_AAC_SetConfig(encoder_, AACENC_CONFIG_TYPE_BITRATE, cfg, sizeof cfg) != 1) {
      return kAudioConverterErrUnspecified;
    }
  }
  return 0;
}

int32_t AudioConverter::GetProperty(uint32_t id, uint32_t* size, void* data) const {
  if (id != kAudioConverterEncodeBitRate) return kAudioConverterErrPropertyNotSupported;
  // On entry size is the room the caller has, and on success it becomes the 4 bytes written.
  if (size == nullptr || data == nullptr || *size < sizeof(uint32_t)) {
    return kAudioConverterErrBadPropertySize;
  }
  memcpy(data, &bitrate_, sizeof bitrate_);
  *size = sizeof bitrate_;
  return 0;
}

// Creates the codec once and returns at once on later calls. A rate or channel count the codec
// refuses shows up here, at the first fill, and not in NewSpecific.
int32_t AudioConverter::EnsureEncoder() {
  if (encoder_ != nullptr) return 0;
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = static_cast<uint32_t>(in_.sample_rate);
  param.num_channels = in_.channels_per_frame;
  param.bitrate = bitrate_;
  param.bit_ctrl_level = 1;
  _MEM_TAB mem{};
  if (VEK_AACENC_GetMemSize(&param, &mem) != 1) return kAudioConverterErrFormatNotSupported;
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
  // 1000 bytes at alignment 64 become 1024.
  const size_t rounded = (mem.size + mem.alignment - 1) / mem.alignment * mem.alignment;
  memory_ = aligned_alloc(mem.alignment, rounded);
  if (memory_ == nullptr) return kAudioConverterErrUnspecified;
  mem.base = memory_;
  if (VEK_AACENC_Create(&param, &mem, &encoder_) != 1) {
    // Both pointers go back to null so that a later call starts afresh and the destructor does not
    // free the block twice.
    free(memory_);
    memory_ = nullptr;
    encoder_ = nullptr;
    return kAudioConverterErrFormatNotSupported;
  }
  return 0;
}

int32_t AudioConverter::FillComplexBuffer(AudioConverterComplexInputDataProc proc, void* user,
                                          uint32_t* io_output_packets, AudioBufferList* out,
                                          AudioStreamPacketDescription* desc) {
  if (proc == nullptr || io_output_packets == nullptr || out == nullptr ||
      out->number_buffers != 1 || out->buffers[0].data == nullptr) {
    return kAudioConverterErrParam;
  }
  if (*io_output_packets == 0) return 0;
  if (int32_t rc = EnsureEncoder(); rc != 0) return rc;
  const uint32_t channels = in_.channels_per_frame;
  // Zeroing the whole packet first provides the silence at the end: if the input stops after 1000
  // frames, the last 24 stay zero.
  pcm_.assign(static_cast<size_t>(kFramesPerPacket) * channels, 0);
  uint32_t have = 0;
  while (have < kFramesPerPacket) {
    uint32_t n = kFramesPerPacket - have;
    AudioBufferList in{};
    in.number_buffers = 1;
    AudioStreamPacketDescription* ignored = nullptr;
    const int32_t rc = proc(this, &n, &in, &ignored, user);
    // The procedure's error is passed on unchanged, and frames gathered earlier in this call are
    // discarded.
    if (rc != 0) {
      *io_output_packets = 0;
      return rc;
    }
    if (n == 0) break;
    // Take no more than was asked for nor more than the buffer holds.
    n = std::min(
        {n, kFramesPerPacket - have,
         in.buffers[0].data == nullptr ? 0u : in.buffers[0].data_byte_size / in_.bytes_per_frame});
    // Without this a buffer holding less than one frame would make no progress and the loop would
    // never end.
    if (n == 0) break;
    memcpy(pcm_.data() + static_cast<size_t>(have) * channels, in.buffers[0].data,
           static_cast<size_t>(n) * in_.bytes_per_frame);
    have += n;
  }
  if (have == 0) {
    *io_output_packets = 0;
    return 0;
  }
  adts_.resize(AACENC_MAX_FRAME_BYTES);
  _AUDIOENC_PROCESS_PARAM_ p{};
  p.in_buf = reinterpret_cast<uint8_t*>(pcm_.data());
  p.out_buf = adts_.data();
  p.reserved[0] = 16;
  // 7 bytes is the smallest ADTS header, so anything shorter cannot be a frame.
  if (VEK_AACENC_Encode(encoder_, &p) != 1 || p.out_frame_size < 7) {
    *io_output_packets = 0;
    return kAudioConverterErrUnspecified;
  }
  // The encoder writes ADTS; the converter hands out the raw data block behind the header.
  const uint32_t header = (adts_[1] & 1) ? 7 : 9;
  const uint32_t raw = p.out_frame_size - header;
  // data_byte_size is the buffer's capacity on entry and the packet's size on return, so the
  // caller must set it again before each call. By this point the input has been consumed, so a
  // retry encodes the frames that follow.
  if (raw > out->buffers[0].data_byte_size) {
    *io_output_packets = 0;
    return kAudioConverterErrInvalidOutputSize;
  }
  memcpy(out->buffers[0].data, adts_.data() + header, raw);
  out->buffers[0].data_byte_size = raw;
  if (desc != nullptr) *desc = AudioStreamPacketDescription{0, 0, raw};
  *io_output_packets = 1;
  return 0;
}

}  // namespace platform
