// The Opus wrapper against raw libopus: same packets, same PCM; the mode
// pinned by rate, concealment of a lost packet, and the API's refusals.
#include <gtest/gtest.h>
#include <opus.h>
#include <qv_testing/judge.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vek_opus.h"

namespace {

// Drives the VEK_OPUS encoder and decoder through their C interface and checks them against
// libopus. Each wrapper class asks for a memory size, allocates a block, creates a codec in it and
// frees that block at the end. Tone supplies the PCM, OpusEnc turns it into packets, and OpusDec
// decodes them. The API test calls the functions directly, because it needs blocks of the wrong
// size or alignment. AllocBlock rounds up to a multiple of the alignment, as aligned_alloc
// requires, and adds one more unit: 100 bytes at 128 become 256.
void* AllocBlock(uint32_t size, uint32_t alignment) {
  const size_t rounded = (size + 2 * static_cast<size_t>(alignment) - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

// Interleaved test signal with 300 Hz on the first channel and 500 Hz on the second, so swapped or
// merged channels would show. A 3 Hz envelope swings between 0 and 2, which makes the loudness
// vary while the peak stays within 12000 and cannot overflow int16_t.
std::vector<int16_t> Tone(int rate, int channels, int samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * channels);
  for (int i = 0; i < samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(i) / rate;
      pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(
          6000 * std::sin(2 * M_PI * (300 + 200 * c) * t) * (1 + std::sin(2 * M_PI * 3 * t)));
    }
  }
  return pcm;
}

// Owns the memory the encoder lives in. There is no destroy call: freeing the block ends the
// encoder, so handle_ must not be used after that.
class OpusEnc {
 public:
  OpusEnc(uint32_t rate, uint32_t channels, uint32_t bitrate) : channels_(channels) {
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = rate;
    p.num_channels = channels;
    p.bitrate = bitrate;
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_OPUSENC_GetMemSize(&p, &mem), AUDIOCODEC_S_OK);
    block_ = AllocBlock(mem.size, mem.alignment);
    mem.base = block_;
    EXPECT_EQ(VEK_OPUSENC_Create(&p, &mem, &handle_), AUDIOCODEC_S_OK);
  }
  ~OpusEnc() { std::free(block_); }

  // One packet per whole frame. `frame` counts samples per channel while `pos` counts interleaved
  // values, hence the product with channels_; a trailing part shorter than a frame is dropped.
  std::vector<std::vector<uint8_t>> Encode(const std::vector<int16_t>& pcm, int frame) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t pos = 0; pos + frame * channels_ <= pcm.size(); pos += frame * channels_) {
      uint8_t out[OPUSENC_MAX_PACKET_BYTES];
      _AUDIOENC_PROCESS_PARAM_ proc{};
      proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + pos));
      proc.out_buf = out;
      // The frame length travels in a reserved field, in samples per channel.
      proc.reserved[0] = frame;
      EXPECT_EQ(VEK_OPUSENC_Encode(handle_, &proc), AUDIOCODEC_S_OK);
      packets.emplace_back(out, out + proc.out_frame_size);
    }
    return packets;
  }

 private:
  uint32_t channels_;
  void* block_ = nullptr;
  void* handle_ = nullptr;
};

class OpusDec {
 public:
  OpusDec(uint32_t rate, uint32_t channels) {
    _AUDIODEC_PARAM_ p{};
    // The decoder takes its settings by position: rate in slot 1, channel count in slot 2.
    p.param[1] = rate;
    p.param[2] = channels;
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_OPUSDEC_GetMemSize(&p, &mem), AUDIOCODEC_S_OK);
    block_ = AllocBlock(mem.size, mem.alignment);
    mem.base = block_;
    EXPECT_EQ(VEK_OPUSDEC_Create(&p, &mem, &handle_), AUDIOCODEC_S_OK);
  }
  ~OpusDec() { std::free(block_); }

  // An empty packet stands for a lost one and is passed as a null pointer with length zero. The
  // whole output buffer is copied whatever the result, so the caller must compare no more than the
  // decoded part.
  int32_t Decode(const std::vector<uint8_t>& packet, std::vector<int16_t>* pcm,
                 uint32_t* out_size) {
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = packet.empty() ? nullptr : const_cast<uint8_t*>(packet.data());
    proc.in_data_size = static_cast<uint32_t>(packet.size());
    // Odd address: the caller's buffer need not be aligned.
    proc.out_buf = out_ + 1;
    const int32_t r = VEK_OPUSDEC_Decode(handle_, &proc);
    *out_size = proc.out_data_size;
    pcm->resize(OPUSDEC_MAX_OUTPUT_BYTES / 2);
    std::memcpy(pcm->data(), out_ + 1, OPUSDEC_MAX_OUTPUT_BYTES);
    return r;
  }

 private:
  void* block_ = nullptr;
  void* handle_ = nullptr;
  uint8_t out_[OPUSDEC_MAX_OUTPUT_BYTES + 1];
};

// The top five bits of an Opus packet's first byte give its configuration: 0 to 11 is SILK, 12 to
// 15 hybrid, 16 to 31 CELT. A first byte of 0x48 gives 9, a SILK packet. The packet must not be
// empty.
int TocConfig(const std::vector<uint8_t>& packet) { return packet[0] >> 3; }

TEST(OpusEncoder, ModeFollowsTheRate) {
  struct Case {
    uint32_t rate, channels, bitrate;
    bool silk;
  };
  for (const Case& c :
       {Case{8000, 1, 16000, true}, Case{16000, 1, 32000, true}, Case{16000, 2, 64000, true},
        Case{48000, 1, 64000, false}, Case{48000, 2, 128000, false}}) {
    OpusEnc enc(c.rate, c.channels, c.bitrate);
    // A 20 ms frame, for example 160 samples at 8 kHz. The tone is exactly 20 frames long, so 20
    // packets are expected with nothing left over.
    const int frame = static_cast<int>(c.rate / 50);
    const auto packets = enc.Encode(Tone(c.rate, c.channels, frame * 20), frame);
    ASSERT_EQ(packets.size(), 20u);
    for (const auto& p : packets) {
      ASSERT_FALSE(p.empty());
      ASSERT_LE(p.size(), OPUSENC_MAX_PACKET_BYTES);
      if (c.silk) {
        EXPECT_LT(TocConfig(p), 12) << c.rate;  // SILK-only configurations
      } else {
        EXPECT_GE(TocConfig(p), 16) << c.rate;  // CELT-only configurations
      }
      // Bit 2 of the first byte is the stereo flag.
      EXPECT_EQ((p[0] >> 2) & 1, c.channels == 2 ? 1 : 0);
    }
  }
}

// Our decoder against a libopus decoder of its own on the same packets,
// including a lost one in the middle.
TEST(OpusDecoder, EqualsRawLibopusAndConcealsLoss) {
  QV_JUDGED_BY_LIBRARY("libopus");
  for (uint32_t rate : {8000u, 16000u, 48000u}) {
    for (uint32_t channels : {1u, 2u}) {
      OpusEnc enc(rate, channels, rate == 48000 ? 64000 : 32000);
      const int frame = static_cast<int>(rate / 50);
      auto packets = enc.Encode(Tone(rate, channels, frame * 15), frame);
      // The entry is emptied, not erased, so later packets keep their place and both decoders meet
      // the loss at the same moment. Packets 8 to 14 then also check that the decoder state after
      // concealment agrees.
      packets[7].clear();  // lost
      OpusDec ours(rate, channels);
      int err = 0;
      OpusDecoder* ref =
          opus_decoder_create(static_cast<opus_int32>(rate), static_cast<int>(channels), &err);
      ASSERT_EQ(err, OPUS_OK);
      for (size_t i = 0; i < packets.size(); ++i) {
        std::vector<int16_t> got;
        uint32_t size = 0;
        ASSERT_EQ(ours.Decode(packets[i], &got, &size), AUDIOCODEC_S_OK);
        // 5760 samples is 120 ms at 48 kHz, the longest Opus packet, times two channels.
        std::vector<int16_t> want(5760 * 2);
        // With null data libopus fills the frame size it is given, so that must be the length of
        // the lost frame; passing 5760 here would conceal far more than one frame.
        const int n = packets[i].empty() ? opus_decode(ref, nullptr, 0, want.data(), frame, 0)
                                         : opus_decode(ref, packets[i].data(),
                                                       static_cast<opus_int32>(packets[i].size()),
                                                       want.data(), 5760, 0);
        ASSERT_EQ(n, frame);
        // The reported size covers one channel, whereas the comparison below spans all of them: a
        // 160-sample stereo frame reports 320 bytes and compares 640.
        EXPECT_EQ(size, static_cast<uint32_t>(2 * n)) << "packet " << i;
        EXPECT_EQ(std::memcmp(got.data(), want.data(), static_cast<size_t>(n) * channels * 2), 0)
            << rate << " Hz, " << channels << " ch, packet " << i;
      }
      opus_decoder_destroy(ref);
    }
  }
}

TEST(OpusDecoder, DecodesOtherEncodersPacketsAndRefusesOversizedInput) {
  // A hybrid-mode packet from libopus' own encoder at its defaults.
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(24000));
  const auto pcm = Tone(48000, 1, 960);
  std::vector<uint8_t> packet(1500);
  const int n = opus_encode(e, pcm.data(), 960, packet.data(), 1500);
  opus_encoder_destroy(e);
  ASSERT_GT(n, 0);
  packet.resize(n);
  OpusDec dec(24000, 1);  // the decoder resamples to any of its rates
  std::vector<int16_t> out;
  uint32_t size = 0;
  ASSERT_EQ(dec.Decode(packet, &out, &size), AUDIOCODEC_S_OK);
  // The 20 ms packet, encoded from 960 samples at 48 kHz, becomes 480 samples at 24 kHz, two bytes
  // each.
  EXPECT_EQ(size, 2u * 480);
  EXPECT_EQ(dec.Decode(std::vector<uint8_t>(8193, 0), &out, &size), AUDIOCODEC_E_LENGTH);
  // A 120 ms packet (6 x 20 ms frames of code 3) is more than the 8192-byte
  // output holds at 48 kHz: libopus refuses it instead of writing past it.
  OpusDec big(48000, 1);
  // Keeps the configuration and stereo bits and sets the frame-count code to 3. The second byte
  // holds the count 6 with its padding and variable-size flags clear, so the frames must be
  // equally long.
  std::vector<uint8_t> six = {static_cast<uint8_t>((packet[0] & 0xFC) | 3), 6};
  // The first byte is left out of each copy because all six frames share the one at the front.
  for (int i = 0; i < 6; ++i) six.insert(six.end(), packet.begin() + 1, packet.end());
  // Six frames of 960 samples need 11520 bytes. The refusal arrives as libopus' own error code,
  // not as one of the AUDIOCODEC values.
  EXPECT_EQ(big.Decode(six, &out, &size), OPUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(big.Decode(packet, &out, &size), AUDIOCODEC_S_OK);  // still usable
}

TEST(OpusApi, InfoSizesAndRefusals) {
  _AUDIOENCInfo info{};
  EXPECT_EQ(VEK_OPUSENC_GetInfoParam(nullptr), AUDIOCODEC_E_NULL_POINTER);
  struct InfoCase {
    int32_t rate, ms;
    int32_t want;
    uint32_t bytes;
  };
  // The expected size is rate * ms / 1000 samples of two bytes: 48000 at 10 ms is 480 samples, so
  // 960 bytes.
  for (const InfoCase& c :
       {InfoCase{48000, 10, AUDIOCODEC_S_OK, 960}, InfoCase{8000, 40, AUDIOCODEC_S_OK, 640},
        InfoCase{16000, 20, AUDIOCODEC_S_OK, 640}, InfoCase{16000, 30, OPUSENC_E_FRAME_DURATION, 0},
        InfoCase{12000, 20, AUDIOCODEC_E_SAMPLE_RATE, 0}}) {
    // Cleared for every case so that a size left by an earlier one cannot satisfy the check.
    info = {};
    info.reserved[0] = c.rate;
    info.reserved[1] = c.ms;
    EXPECT_EQ(VEK_OPUSENC_GetInfoParam(&info), c.want);
    if (c.want == AUDIOCODEC_S_OK) {
      EXPECT_EQ(info.in_frame_size, c.bytes);
    }
  }

  struct EncCase {
    uint32_t rate, channels, bitrate;
    int32_t want;
  };
  // The accepted bitrate depends on the other settings: 128000 is refused for 16 kHz mono, while
  // 192000 passes for 48 kHz stereo.
  for (const EncCase& c : {EncCase{16000, 1, 128000, AUDIOCODEC_E_BITRATE},
                           EncCase{48000, 1, 6000, AUDIOCODEC_E_BITRATE},
                           EncCase{12000, 1, 16000, AUDIOCODEC_E_SAMPLE_RATE},
                           EncCase{16000, 3, 16000, AUDIOCODEC_E_CHANNELS},
                           EncCase{48000, 2, 192000, AUDIOCODEC_S_OK}}) {
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = c.rate;
    p.num_channels = c.channels;
    p.bitrate = c.bitrate;
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_OPUSENC_GetMemSize(&p, &mem), c.want) << c.rate << " " << c.bitrate;
    if (c.want == AUDIOCODEC_S_OK) {
      // The encoder's own state size is asked from libopus, so the check does not tie itself to
      // one build of the library. The accepted row is stereo, hence the 2.
      EXPECT_EQ(mem.size, static_cast<uint32_t>(opus_encoder_get_size(2)) + 139952u);
      EXPECT_EQ(mem.alignment, 128u);
    }
  }

  // Exact size and alignment on Create.
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = 16000;
  p.num_channels = 1;
  p.bitrate = 16000;
  _MEM_TAB mem{};
  ASSERT_EQ(VEK_OPUSENC_GetMemSize(&p, &mem), AUDIOCODEC_S_OK);
  // The 256 spare bytes let the base move by 64 while the described block still fits in the
  // allocation.
  uint8_t* block = static_cast<uint8_t*>(AllocBlock(mem.size + 256, 128));
  void* h = nullptr;
  mem.base = block;
  const uint32_t size = mem.size;
  mem.size = size - 1;
  EXPECT_EQ(VEK_OPUSENC_Create(&p, &mem, &h), AUDIOCODEC_E_MEM_TAB);
  mem.size = size;
  // The block starts on a 128-byte boundary, so 64 bytes further on is aligned to 64 but not to
  // 128.
  mem.base = block + 64;
  EXPECT_EQ(VEK_OPUSENC_Create(&p, &mem, &h), AUDIOCODEC_E_MEM_TAB);
  mem.base = nullptr;
  EXPECT_EQ(VEK_OPUSENC_Create(&p, &mem, &h), AUDIOCODEC_E_NULL_POINTER);
  mem.base = block;
  ASSERT_EQ(VEK_OPUSENC_Create(&p, &mem, &h), AUDIOCODEC_S_OK);
  // The handle is the start of the caller's block.
  EXPECT_EQ(h, static_cast<void*>(block));
  _AUDIOENC_PROCESS_PARAM_ proc{};
  EXPECT_EQ(VEK_OPUSENC_Encode(nullptr, &proc), AUDIOCODEC_E_NULL_HANDLE);
  // The zeroed record has null buffers, which must be refused even with a valid handle.
  EXPECT_EQ(VEK_OPUSENC_Encode(h, &proc), AUDIOCODEC_E_NULL_POINTER);
  std::free(block);

  _AUDIODEC_PARAM_ dp{};
  dp.param[1] = 12000;
  dp.param[2] = 1;
  _MEM_TAB dm{};
  ASSERT_EQ(VEK_OPUSDEC_GetMemSize(&dp, &dm), AUDIOCODEC_S_OK);  // decoder-only rates
  dp.param[1] = 24000;
  ASSERT_EQ(VEK_OPUSDEC_GetMemSize(&dp, &dm), AUDIOCODEC_S_OK);
  EXPECT_EQ(dm.size, static_cast<uint32_t>(opus_decoder_get_size(1)) + 105800u);
  dp.param[2] = 3;
  EXPECT_EQ(VEK_OPUSDEC_GetMemSize(&dp, &dm), AUDIOCODEC_E_CHANNELS);
  dp.param[2] = 1;
  dp.param[1] = 44100;
  EXPECT_EQ(VEK_OPUSDEC_GetMemSize(&dp, &dm), AUDIOCODEC_E_SAMPLE_RATE);
  dp.param[1] = 48000;
  ASSERT_EQ(VEK_OPUSDEC_GetMemSize(&dp, &dm), AUDIOCODEC_S_OK);
  uint8_t* dblock = static_cast<uint8_t*>(AllocBlock(dm.size + 256, 128));
  dm.base = dblock + 64;
  EXPECT_EQ(VEK_OPUSDEC_Create(&dp, &dm, &h), AUDIOCODEC_E_MEM_TAB);
  dm.base = dblock;
  dm.size -= 1;
  EXPECT_EQ(VEK_OPUSDEC_Create(&dp, &dm, &h), AUDIOCODEC_E_MEM_TAB);
  dm.size += 1;
  // `h` still holds the address of the freed encoder block, so a failure has to stop the test here
  // before Decode could use it.
  ASSERT_EQ(VEK_OPUSDEC_Create(&dp, &dm, &h), AUDIOCODEC_S_OK);
  _AUDIODEC_PROCESS_PARAM_ dproc{};
  EXPECT_EQ(VEK_OPUSDEC_Decode(nullptr, &dproc), AUDIOCODEC_E_NULL_HANDLE);
  EXPECT_EQ(VEK_OPUSDEC_Decode(h, &dproc), AUDIOCODEC_E_NULL_POINTER);
  std::free(dblock);
  EXPECT_EQ(VEK_OPUSCODEC_GetVersion(), 0x04032898u);
}

}  // namespace
