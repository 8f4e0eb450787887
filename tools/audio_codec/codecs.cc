/*
 * Turns each codec library's C calls into a Coder that main can run on a whole file held in
 * memory. A factory from the table maps the options to the library's parameters, has Build create
 * the codec state, and wraps the library's process call in a lambda that captures the raw handle.
 * FrameEncoder or StreamDecoder then drives that lambda in a loop, moving through the input and
 * appending output. The coder also owns the memory given to the library, so the captured handle
 * must not be used once the coder is gone. Container details such as length prefixes and sync
 * words are dealt with inside the lambdas, which keeps the two loops free of codec knowledge.
 */
#include "codecs.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "aacld_codec.h"
#include "audio_codec_api.h"
#include "g711_codec.h"
#include "g7221_codec.h"
#include "g726_codec.h"
#include "mpaudio_decoder.h"
#include "mpl2enc.h"
#include "vek_aac.h"
#include "vek_opus.h"

namespace qv_tools {
namespace {

// Printing through unsigned shows a negative code as its 32-bit pattern: -1 becomes 0xFFFFFFFF.
// The ten characters and the terminator fit in text.
std::string Hex(int32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// Memory from std::aligned_alloc has to go back through std::free, and a unique_ptr to void has no
// usable default deleter.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, FreeDeleter>;

// Allocates the block GetMemSize asked for and runs Create in it.
template <class Param, class GetMemSize, class Create>
bool Build(const Param& param, GetMemSize get_mem_size, Create create, Block* block, void** handle,
           std::string* error) {
  // Zeroed so that a codec asking for no memory reaches create with a null base and size 0.
  _MEM_TAB mem{};
  int32_t r = get_mem_size(&param, &mem);
  if (r == AUDIOCODEC_S_OK && mem.size > 0) {
    // std::aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded
    // up: 100 bytes at alignment 16 become 112. An alignment of 0 counts as 16.
    const size_t align = mem.alignment ? mem.alignment : 16;
    block->reset(std::aligned_alloc(align, (mem.size + align - 1) / align * align));
    mem.base = block->get();
  }
  // Skipped when the size query failed, so r still holds that first code; either failure is
  // reported with the same "create failed" text. The block belongs to the caller even then, and is
  // freed when the caller's Block goes out of scope.
  if (r == AUDIOCODEC_S_OK) r = create(&param, &mem, handle);
  if (r != AUDIOCODEC_S_OK) *error = "create failed with " + Hex(r);
  return r == AUDIOCODEC_S_OK;
}

// An encoder that takes fixed PCM frames; the last one is padded.
class FrameEncoder : public Coder {
 public:
  using EncodeFn = std::function<int32_t(_AUDIOENC_PROCESS_PARAM_*)>;
  // frame_bytes must not be zero, because Run advances by it, and max_out must cover the largest
  // frame encode can write. The block is the memory behind any handle that encode has captured.
  FrameEncoder(Block block, size_t frame_bytes, size_t max_out, EncodeFn encode)
      : block_(std::move(block)),
        frame_bytes_(frame_bytes),
        max_out_(max_out),
        encode_(std::move(encode)) {}

  // With empty input the encoder is never called and the result is an empty success. After an
  // error, frames coded earlier remain in out.
  bool Run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, std::string* error) override {
    std::vector<uint8_t> frame(frame_bytes_);
    std::vector<uint8_t> coded(max_out_);
    for (size_t pos = 0; pos < in.size(); pos += frame_bytes_) {
      const size_t n = std::min(frame_bytes_, in.size() - pos);
      // The buffer is reused, so the zero fill also clears what the previous frame left behind.
      // With 320-byte frames, 700 bytes of input give two full frames and a third of 60 bytes plus
      // 260 zeros.
      std::fill(std::copy(in.begin() + pos, in.begin() + pos + n, frame.begin()), frame.end(), 0);
      _AUDIOENC_PROCESS_PARAM_ proc{};
      proc.in_buf = frame.data();
      proc.out_buf = coded.data();
      // Set for the first frame alone, so each Run starts afresh while later frames keep the
      // adaptive state. It is filled in for every codec, not just G.726.
      proc.g726enc_reset = pos == 0;
      const int32_t r = encode_(&proc);
      if (r != AUDIOCODEC_S_OK) {
        *error = "encode failed with " + Hex(r);
        return false;
      }
      // coded has room for the largest frame; only the bytes this call reported are kept.
      out->insert(out->end(), coded.begin(), coded.begin() + proc.out_frame_size);
    }
    return true;
  }

 private:
  // Not read again; held so that the memory given to create lives as long as encode_ may use it.
  Block block_;
  size_t frame_bytes_;
  size_t max_out_;
  EncodeFn encode_;
};

// A decoder fed the whole stream; it stops when less than a frame is left.
class StreamDecoder : public Coder {
 public:
  using DecodeFn = std::function<int32_t(_AUDIODEC_PROCESS_PARAM_*)>;
  // max_out must cover the most PCM a single decode call can write, since the buffer is not grown.
  // An empty block is fine for a decoder without state.
  StreamDecoder(Block block, size_t max_out, DecodeFn decode)
      : block_(std::move(block)), max_out_(max_out), decode_(std::move(decode)) {}

  // Each call is offered everything that is left and reports how much it used. Running out of data
  // is a normal end that returns true, while any other code ends the run with false and leaves the
  // PCM decoded so far in out.
  bool Run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, std::string* error) override {
    std::vector<uint8_t> pcm(max_out_);
    size_t pos = 0;
    while (pos < in.size()) {
      _AUDIODEC_PROCESS_PARAM_ proc{};
      proc.in_buf = const_cast<uint8_t*>(in.data() + pos);
      proc.in_data_size = static_cast<uint32_t>(in.size() - pos);
      proc.out_buf = pcm.data();
      proc.g726dec_reset = pos == 0;
      const int32_t r = decode_(&proc);
      if (r == AUDIOCODEC_S_NEED_MORE_DATA) break;
      if (r != AUDIOCODEC_S_OK) {
        *error = "decode failed with " + Hex(r);
        return false;
      }
      // Without progress the next call would see the same bytes again and the loop would not end.
      // A decoder that may legitimately consume nothing has to hide that inside its lambda, as
      // AacLdDecoder does.
      if (proc.proc_data_size == 0) break;
      pos += proc.proc_data_size;
      out->insert(out->end(), pcm.begin(), pcm.begin() + proc.out_data_size);
    }
    // Leftover bytes are only mentioned on stderr; the decode still counts as a success.
    if (pos < in.size()) {
      std::fprintf(stderr, "audio_codec: %zu trailing bytes less than a frame\n", in.size() - pos);
    }
    return true;
  }

 private:
  Block block_;
  size_t max_out_;
  DecodeFn decode_;
};

// G.711: stateless; 160-sample frames (20 ms).
template <int32_t kLaw>
std::unique_ptr<Coder> G711Encoder(const CodecOptions&, std::string* error) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 8000;
  param.num_channels = 1;
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_G711ENC_GetMemSize, VEK_G711ENC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // 160 samples of 16 bits are 320 bytes in, and G.711 codes each sample in one byte, so 160 out.
  // The encode call gets a null handle, and the law and sample count travel with each frame
  // instead.
  return std::make_unique<FrameEncoder>(std::move(block), 320, 160,
                                        [](_AUDIOENC_PROCESS_PARAM_* p) {
                                          p->g711_type = kLaw;
                                          p->reserved[AUDIOENC_RESERVED_G711_SAMPLES] = 160;
                                          return VEK_G711ENC_Encode(nullptr, p);
                                        });
}

// Nothing is created here: the block is empty and the decode handle null. kLaw must match the
// encoder's, as raw G.711 does not say which law it uses.
template <int32_t kLaw>
std::unique_ptr<Coder> G711Decoder(const CodecOptions&, std::string*) {
  return std::make_unique<StreamDecoder>(Block(), 2 * 160, [](_AUDIODEC_PROCESS_PARAM_* p) {
    p->g711_type = kLaw;
    // Run offers the whole rest of the stream, but pcm holds only 160 samples, so the input is cut
    // to match. A 400-byte stream is decoded as 160, 160 and 80 bytes.
    if (p->in_data_size > 160) p->in_data_size = 160;
    return VEK_G711DEC_Decode(nullptr, p);
  });
}

// Zero stands for "not given", so an explicit 0 on the command line also selects the default.
uint32_t Or(uint32_t value, uint32_t fallback) { return value ? value : fallback; }

std::unique_ptr<Coder> G726Encoder(const CodecOptions& o, std::string* error) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 8000;
  param.num_channels = 1;
  param.bitrate = Or(o.bitrate, 32000);
  const uint32_t samples = Or(o.frame_samples, 320);
  // Checked before Build, so that a refused frame size costs no allocation and leaves its own
  // message.
  if (samples > G726_MAX_FRAME_SAMPLES) {
    *error = "at most 4096 samples per frame";
    return nullptr;
  }
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_G726ENC_GetMemSize, VEK_G726ENC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // One output byte per sample is enough, since the highest rate, 40000 bit/s at 8000 Hz, needs 5
  // bits a sample. The default 320 samples at 32000 bit/s take 4 bits each, or 160 bytes.
  return std::make_unique<FrameEncoder>(
      std::move(block), 2 * samples, samples, [handle, samples](_AUDIOENC_PROCESS_PARAM_* p) {
        p->reserved[AUDIOENC_RESERVED_G726_SAMPLES] = static_cast<int32_t>(samples);
        return VEK_G726ENC_Encode(handle, p);
      });
}

// Raw G.726 has no header, so the bitrate must be the one used for encoding. The PCM buffer is
// sized for the largest frame, whatever frame length was requested.
std::unique_ptr<Coder> G726Decoder(const CodecOptions& o, std::string* error) {
  _AUDIODEC_PARAM_ param{};
  param.param[0] = Or(o.bitrate, 32000);
  param.param[1] = o.frame_samples;
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_G726DEC_GetMemSize, VEK_G726DEC_Create, &block, &handle, error)) {
    return nullptr;
  }
  return std::make_unique<StreamDecoder>(
      std::move(block), 2 * G726_MAX_FRAME_SAMPLES,
      [handle](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_G726DEC_Decode(handle, p); });
}

// Returns true for 20 ms and false for 40 ms or unset. A bad value such as 30 also returns false
// and is told apart only by the message, so callers must pass in an empty error string and test it
// afterwards.
bool TwentyMs(const CodecOptions& o, std::string* error) {
  if (o.frame_ms != 0 && o.frame_ms != 20 && o.frame_ms != 40) *error = "frames are 20 or 40 ms";
  return o.frame_ms == 20;
}

std::unique_ptr<Coder> G7221Encoder(const CodecOptions& o, std::string* error) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 16000;
  param.num_channels = 1;
  param.bitrate = Or(o.bitrate, 24000);
  const bool twenty = TwentyMs(o, error);
  if (!error->empty()) return nullptr;
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_G722ENC_GetMemSize, VEK_G722ENC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // At 16000 Hz, 20 ms are 320 samples or 640 bytes, and 40 ms are 1280 bytes. The largest coded
  // frame is 40 ms at 32000 bit/s: 1280 bits, exactly 160 bytes.
  return std::make_unique<FrameEncoder>(std::move(block), twenty ? 640 : 1280, 160,
                                        [handle, twenty](_AUDIOENC_PROCESS_PARAM_* p) {
                                          // The process parameters are new for every frame, so the
                                          // frame length has to be set on each call.
                                          p->reserved[AUDIOENC_RESERVED_G7221_20MS] = twenty;
                                          return VEK_G722ENC_Encode(handle, p);
                                        });
}

std::unique_ptr<Coder> G7221Decoder(const CodecOptions& o, std::string* error) {
  _AUDIODEC_PARAM_ param{};
  param.param[0] = Or(o.bitrate, 24000);
  // Bitrate and frame length must repeat the encoder's choice. The 1280-byte PCM buffer below fits
  // a 40 ms frame, and a 20 ms one fills half of it.
  param.param[2] = TwentyMs(o, error) ? 1 : 0;
  if (!error->empty()) return nullptr;
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_G722DEC_GetMemSize, VEK_G722DEC_Create, &block, &handle, error)) {
    return nullptr;
  }
  return std::make_unique<StreamDecoder>(
      std::move(block), 1280,
      [handle](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_G722DEC_Decode(handle, p); });
}

// AAC-LC: 1024-sample frames in ADTS; the decoder takes rate and channels
// from the stream.
std::unique_ptr<Coder> AacEncoder(const CodecOptions& o, std::string* error) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = Or(o.sample_rate, 44100);
  param.num_channels = Or(o.channels, 1);
  // Needs num_channels to be set already, because the default grows with it: 64000 for mono,
  // 128000 for stereo.
  param.bitrate = Or(o.bitrate, 64000 * param.num_channels);
  param.bit_ctrl_level = 1;
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_AACENC_GetMemSize, VEK_AACENC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // A frame is 1024 samples of 2 bytes for each channel, so 2048 bytes mono and 4096 stereo.
  return std::make_unique<FrameEncoder>(
      std::move(block), 2048 * param.num_channels, AACENC_MAX_FRAME_BYTES,
      [handle](_AUDIOENC_PROCESS_PARAM_* p) { return VEK_AACENC_Encode(handle, p); });
}

std::unique_ptr<Coder> AacDecoder(const CodecOptions&, std::string* error) {
  _AUDIODEC_PARAM_ param{};
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_AACDEC_GetMemSize, VEK_AACDEC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // Room for 1024 stereo samples of 2 bytes, since the channel count is not known before the
  // stream is read.
  return std::make_unique<StreamDecoder>(
      std::move(block), 2 * 2 * 1024,
      [handle](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_AACDEC_Decode(handle, p); });
}

// Opus: 20 ms frames; packets are stored each behind a 16-bit big-endian
// length, since Opus packets carry none.
std::unique_ptr<Coder> OpusEncoder(const CodecOptions& o, std::string* error) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = Or(o.sample_rate, 16000);
  param.num_channels = Or(o.channels, 1);
  param.bitrate = Or(o.bitrate, param.sample_rate == 48000 ? 64000 : 32000);
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_OPUSENC_GetMemSize, VEK_OPUSENC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // A fiftieth of a second, per channel: 320 samples at 16000 Hz, 960 at 48000 Hz.
  const int32_t samples = static_cast<int32_t>(param.sample_rate / 50);
  return std::make_unique<FrameEncoder>(std::move(block), 2 * samples * param.num_channels,
                                        2 + OPUSENC_MAX_PACKET_BYTES,
                                        [handle, samples](_AUDIOENC_PROCESS_PARAM_* p) {
                                          uint8_t* out = p->out_buf;
                                          // The packet is written two bytes in, leaving space for
                                          // its length, which is known only after encoding. The
                                          // coded buffer is two bytes larger for this reason.
                                          p->out_buf = out + 2;
                                          // The slot named for G.711 carries the sample count for
                                          // Opus as well.
                                          p->reserved[AUDIOENC_RESERVED_G711_SAMPLES] = samples;
                                          const int32_t r = VEK_OPUSENC_Encode(handle, p);
                                          p->out_buf = out;
                                          if (r == AUDIOCODEC_S_OK) {
                                            // A 300-byte packet gets the prefix 0x01 0x2C and is
                                            // reported as 302 bytes, so that FrameEncoder copies
                                            // prefix and packet together.
                                            out[0] = static_cast<uint8_t>(p->out_frame_size >> 8);
                                            out[1] = static_cast<uint8_t>(p->out_frame_size);
                                            p->out_frame_size += 2;
                                          }
                                          return r;
                                        });
}

std::unique_ptr<Coder> OpusDecoder(const CodecOptions& o, std::string* error) {
  _AUDIODEC_PARAM_ param{};
  // The param slots mean something different for each codec: slot 1 is the rate here but the frame
  // length for G.726, and slot 2 is the channel count here but the 20 ms flag for G.722.1.
  param.param[1] = Or(o.sample_rate, 16000);
  param.param[2] = Or(o.channels, 1);
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_OPUSDEC_GetMemSize, VEK_OPUSDEC_Create, &block, &handle, error)) {
    return nullptr;
  }
  const uint32_t channels = param.param[2];
  return std::make_unique<StreamDecoder>(
      std::move(block), OPUSDEC_MAX_OUTPUT_BYTES, [handle, channels](_AUDIODEC_PROCESS_PARAM_* p) {
        // This test must come first, or the subtraction two lines on would wrap around for a
        // single leftover byte. Either early return makes StreamDecoder stop and report the rest
        // as trailing.
        if (p->in_data_size < 2) return AUDIOCODEC_S_NEED_MORE_DATA;
        const uint32_t len = static_cast<uint32_t>(p->in_buf[0]) << 8 | p->in_buf[1];
        if (len > p->in_data_size - 2) return AUDIOCODEC_S_NEED_MORE_DATA;
        p->in_buf += 2;
        p->in_data_size = len;
        const int32_t r = VEK_OPUSDEC_Decode(handle, p);
        // Replaces the decoder's own count with the whole record, so the next call starts on the
        // next length prefix.
        p->proc_data_size = 2 + len;
        // The decoder counts the bytes of one channel.
        p->out_data_size *= channels;
        return r;
      });
}

// Hands a core's heap state back before the coder (and its block) goes.
class Releasing : public Coder {
 public:
  // inner must own the block that handle was created in, and release must be the matching function
  // of the same library.
  Releasing(std::unique_ptr<Coder> inner, void* handle, void (*release)(void*))
      : inner_(std::move(inner)), handle_(handle), release_(release) {}
  // A destructor's body runs before its members are destroyed, so inner_ and its block are still
  // alive during this call. The unique_ptr member makes the class non-copyable, which keeps the
  // release to one per handle.
  ~Releasing() override { release_(handle_); }
  bool Run(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, std::string* error) override {
    return inner_->Run(in, out, error);
  }

 private:
  std::unique_ptr<Coder> inner_;
  void* handle_;
  void (*release_)(void*);
};

// MPEG audio: layer II frames out of the encoder; the decoder reads layers
// I to III of MPEG-1, 2 and 2.5 and writes the stream's own rate and
// channels.
std::unique_ptr<Coder> MpegEncoder(const CodecOptions& o, std::string* error) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = Or(o.sample_rate, 44100);
  param.num_channels = Or(o.channels, 1);
  // Unlike the AAC default, this one does not grow with the channel count.
  param.bitrate = Or(o.bitrate, 128000);
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_MPL2ENC_GetMemSize, VEK_MPL2ENC_Create, &block, &handle, error)) {
    return nullptr;
  }
  auto inner = std::make_unique<FrameEncoder>(
      std::move(block), MPL2ENC_FRAME_SAMPLES * 2 * param.num_channels, MPL2ENC_MAX_FRAME_BYTES,
      [handle](_AUDIOENC_PROCESS_PARAM_* p) { return VEK_MPL2ENC_Encode(handle, p); });
  // Wrapped only after Build succeeded, so release never sees a handle from a failed create.
  return std::make_unique<Releasing>(std::move(inner), handle, VEK_MPL2ENC_Release);
}

std::unique_ptr<Coder> MpegDecoder(const CodecOptions&, std::string* error) {
  _AUDIODEC_PARAM_ param{};
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_MPAUDDEC_GetMemSize, VEK_MPAUDDEC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // 1152 samples is the longest MPEG audio frame, here with two channels of 2 bytes each: 4608
  // bytes.
  auto inner = std::make_unique<StreamDecoder>(
      std::move(block), 2 * 2 * 1152,
      [handle](_AUDIODEC_PROCESS_PARAM_* p) { return VEK_MPAUDDEC_Decode(handle, p); });
  return std::make_unique<Releasing>(std::move(inner), handle, VEK_MPAUDDEC_Release);
}

// AAC-LD: AudioMuxElements in LOAS framing (an 11-bit sync word and a 13-bit
// length in front of each), which ffmpeg reads as -f loas.
std::unique_ptr<Coder> AacLdEncoder(const CodecOptions& o, std::string* error) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = Or(o.sample_rate, 48000);
  param.num_channels = Or(o.channels, 1);
  param.bitrate = Or(o.bitrate, 64000 * param.num_channels);
  if (o.frame_samples != 0 && o.frame_samples != 480 && o.frame_samples != 512) {
    *error = "frames are 480 (default) or 512 samples";
    return nullptr;
  }
  // The choice of 512 is made here for the core and again in frame below for the PCM size; the two
  // must agree.
  param.reserved[0] = o.frame_samples == 512 ? AACLDENC_SELECT_512 : 0;
  Block block;
  void* handle = nullptr;
  // Build hands over a const param, so the create call is given a writable copy that lasts for the
  // length of that call.
  if (!Build(
          param, VEK_AACLDENC_GetMemSize,
          [](const _AUDIOENC_PARAM_* p, _MEM_TAB* m, void** h) {
            _AUDIOENC_PARAM_ copy = *p;
            return VEK_AACLDENC_Create(&copy, m, h);
          },
          &block, &handle, error)) {
    return nullptr;
  }
  const size_t frame = o.frame_samples == 512 ? 512 : 480;
  return std::make_unique<FrameEncoder>(std::move(block), frame * 2 * param.num_channels,
                                        3 + AACLDENC_MAX_OUTPUT_BYTES,
                                        [handle](_AUDIOENC_PROCESS_PARAM_* p) {
                                          uint8_t* out = p->out_buf;
                                          // Leaves three bytes for the LOAS header, which is
                                          // filled in once the element's size is known.
                                          p->out_buf = out + 3;
                                          const int32_t r = VEK_AACLDENC_Encode(handle, p);
                                          p->out_buf = out;
                                          if (r == AUDIOCODEC_S_OK) {
                                            const uint32_t n = p->out_frame_size;
                                            // The sync word 0x2B7 spans 0x56 and the top three
                                            // bits of the second byte; the low five bits and the
                                            // third byte hold the length. An element of 300 bytes
                                            // gets 0x56 0xE1 0x2C. The 13-bit field can express at
                                            // most 8191.
                                            out[0] = 0x56;
                                            out[1] = static_cast<uint8_t>(0xE0 | (n >> 8));
                                            out[2] = static_cast<uint8_t>(n);
                                            p->out_frame_size += 3;
                                          }
                                          return r;
                                        });
}

std::unique_ptr<Coder> AacLdDecoder(const CodecOptions&, std::string* error) {
  _AUDIODEC_PARAM_ param{};
  Block block;
  void* handle = nullptr;
  if (!Build(param, VEK_AACLDDEC_GetMemSize, VEK_AACLDDEC_Create, &block, &handle, error)) {
    return nullptr;
  }
  // An element of several sub-frames comes out one frame per call; the
  // calls before the last consume nothing.
  return std::make_unique<StreamDecoder>(
      std::move(block), 64 * 2 * 2 * 512, [handle](_AUDIODEC_PROCESS_PARAM_* p) {
        if (p->in_data_size < 3) return AUDIOCODEC_S_NEED_MORE_DATA;
        const uint8_t* h = p->in_buf;
        // Rebuilds the 11 bits: 0x56 << 3 is 0x2B0, and 0xE0 >> 5 adds 7, giving 0x2B7. A mismatch
        // ends the decode with an error, with no search for the next sync word.
        if ((h[0] << 3 | h[1] >> 5) != 0x2B7) return AACLD_E_LATM;
        const uint32_t len = static_cast<uint32_t>(h[1] & 0x1F) << 8 | h[2];
        if (len > p->in_data_size - 3) return AUDIOCODEC_S_NEED_MORE_DATA;
        p->in_buf += 3;
        p->in_data_size = len;
        int32_t r;
        uint8_t* out = p->out_buf;
        uint32_t produced = 0;
        // Repeats on the same element until the core reports it consumed, placing each sub-frame's
        // PCM behind the last. The loop has to be here because StreamDecoder takes a zero
        // proc_data_size as the end of the stream. If a call fails, its code goes back to Run,
        // which drops the PCM gathered for this element.
        for (int sub_frame = 0; sub_frame < 64; ++sub_frame) {
          p->out_buf = out + produced;
          r = VEK_AACLDDEC_Decode(handle, p);
          if (r != AUDIOCODEC_S_OK) break;
          produced += p->out_data_size;
          if (p->proc_data_size != 0) break;
        }
        // The core's per-call figures are replaced with totals for the element: all PCM produced,
        // and header plus payload consumed.
        p->out_data_size = produced;
        p->proc_data_size = 3 + len;
        return r;
      });
}

}  // namespace

// Built on the first call and never changed, so main can keep a pointer to an entry. Names must be
// unique, as main's search would settle on the last match. The rates and defaults given here
// repeat values set in the factories, so a change to one needs the same change in the other. The
// G.711 template argument is 0 for mu-law and 1 for A-law.
const std::vector<CodecEntry>& Codecs() {
  static const std::vector<CodecEntry> codecs = {
      {"g711u", "G.711 mu-law", 8000, G711Encoder<0>, G711Decoder<0>, VEK_G711CODEC_GetVersion},
      {"g711a", "G.711 A-law", 8000, G711Encoder<1>, G711Decoder<1>, VEK_G711CODEC_GetVersion},
      {"g726", "G.726 ADPCM, --bitrate 16000|24000|32000 (default)|40000, --frame-samples N", 8000,
       G726Encoder, G726Decoder, G726CODEC_GetVersion},
      {"g7221", "G.722.1, --bitrate 16000|24000 (default)|32000, --frame-ms 20|40 (default)", 16000,
       G7221Encoder, G7221Decoder, G722CODEC_GetVersion},
      {"aac", "AAC-LC in ADTS, --rate 8000-96000 (default 44100), --channels 1|2, --bitrate N",
       44100, AacEncoder, AacDecoder, VEK_AACCODEC_GetVersion},
      {"opus",
       "Opus, 20 ms packets behind 16-bit lengths, --rate 8000|16000 (default)|48000, "
       "--channels 1|2, --bitrate N",
       16000, OpusEncoder, OpusDecoder, VEK_OPUSCODEC_GetVersion},
      {"aacld",
       "AAC-LD in LOAS/LATM, --rate 8000-48000 (default 48000), --channels 1|2, --bitrate N, "
       "--frame-samples 480 (default)|512",
       48000, AacLdEncoder, AacLdDecoder, VEK_CODECAACLD_GetVersion},
      {"mpa",
       "MPEG audio: encodes layer II (--rate 32000|44100|48000 or half, --channels 1|2, "
       "--bitrate N), decodes layers I-III at the stream's rate and channels",
       44100, MpegEncoder, MpegDecoder, VEK_MPAUDDEC_GetVision},
  };
  return codecs;
}

}  // namespace qv_tools
