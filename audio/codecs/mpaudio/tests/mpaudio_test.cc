/*
 * Checks the header reader, the dither and the instance interface with literal values, without any
 * encoder or decoded music. Header bytes go straight into MPAUDDEC_GetParam, and the dither runs
 * on a generator state held by the test. The interface tests carve an aligned block out of a
 * vector, create an instance in it, probe the argument checks and release the handle while the
 * vector still owns the memory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mpaudio_decoder.h"

namespace {

// The info field counts only when result is 1; rejected rows leave it empty.
struct HeaderCase {
  uint8_t bytes[4];
  int32_t result;
  MPAUDDEC_STREAM_INFO info;
};

TEST(MpAudioGetParam, ReadsTheHeaderFields) {
  // In the first row 0xFB gives MPEG-1 layer III, the high half of 0x90 is index 9 for 128 kbit/s,
  // its rate index 0 means 44100 Hz, and mode 1 in 0x64 means two channels. Each rejected row
  // changes a single byte of that row, so that byte alone must cause the rejection.
  const HeaderCase cases[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, 1, {128, 44100, 2}},  // MPEG-1 layer III
      {{0xFF, 0xF3, 0x90, 0xC4}, 1, {80, 22050, 1}},   // MPEG-2 layer III, mono
      {{0xFF, 0xE3, 0x10, 0xC4}, 1, {8, 11025, 1}},    // MPEG-2.5 layer III
      {{0xFF, 0xE3, 0x18, 0x44}, 1, {8, 8000, 2}},     // MPEG-2.5 at its lowest rate
      {{0xFF, 0xFD, 0xA4, 0x00}, 1, {192, 48000, 2}},  // MPEG-1 layer II, CRC follows
      {{0xFF, 0xFF, 0x18, 0xC0}, 1, {32, 32000, 1}},   // MPEG-1 layer I
      {{0xFF, 0xF7, 0x14, 0x00}, 1, {32, 24000, 2}},   // MPEG-2 layer I
      {{0xFF, 0xFB, 0x04, 0x00}, 1, {0, 48000, 2}},    // free format
      {{0xFF, 0xF9, 0x90, 0x64}, -1, {}},              // layer bits 00
      {{0xFF, 0xFB, 0xF0, 0x64}, -1, {}},              // bit-rate index 15
      {{0xFF, 0xFB, 0x9C, 0x64}, -1, {}},              // sampling index 3
      {{0xFF, 0xEB, 0x90, 0x64}, -1, {}},              // reserved version
      {{0xFE, 0xFB, 0x90, 0x64}, -1, {}},              // no sync
      {{0xFF, 0xD0, 0x90, 0x64}, -1, {}},              // sync cut short
  };
  for (const auto& c : cases) {
    // The sevens match no expected field, so a field left unwritten fails the comparison.
    MPAUDDEC_STREAM_INFO info{7, 7, 7};
    EXPECT_EQ(MPAUDDEC_GetParam(&info, c.bytes, 4), c.result) << std::hex << int(c.bytes[1]);
    if (c.result != 1) continue;
    EXPECT_EQ(info.bitrate_kbps, c.info.bitrate_kbps);
    EXPECT_EQ(info.sample_rate, c.info.sample_rate);
    EXPECT_EQ(info.channels, c.info.channels);
  }
}

TEST(MpAudioGetParam, NeedsFourBytesAndLeavesInfoAlone) {
  const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x64};
  MPAUDDEC_STREAM_INFO info{7, 7, 7};
  EXPECT_EQ(MPAUDDEC_GetParam(&info, header, 3), 0);
  EXPECT_EQ(info.bitrate_kbps, 7u);
  EXPECT_EQ(info.sample_rate, 7u);
  // The length is tested before the pointers, so a null pointer gives -1 only once four bytes are
  // claimed.
  EXPECT_EQ(MPAUDDEC_GetParam(nullptr, header, 4), -1);
  EXPECT_EQ(MPAUDDEC_GetParam(&info, nullptr, 4), -1);
}

TEST(MpAudioDither, ClipsFullScaleAndAddsAtMostOneStep) {
  uint32_t state = 0xA8B9FF7Eu;
  // From this state the dither adds 197 - 8062 + 4096 = -3769. Positive full scale therefore ends
  // just below the clip limit and the shift itself yields 32767, while negative full scale below
  // is pushed past its limit and clips.
  EXPECT_EQ(VEK_Mp3dec_sae(0x10000000, &state), 32767);
  EXPECT_EQ(state, 0xA8B9FF7Eu * 1664525u + 1013904223u);
  state = 0xA8B9FF7Eu;  // the generator value every Decode call starts from
  EXPECT_EQ(VEK_Mp3dec_sae(-0x10000000, &state), -32768);
  // The dither and rounding add at most 8191 + 4096 = 12287, less than 0x3000, so the sum can't
  // wrap to a negative value.
  EXPECT_EQ(VEK_Mp3dec_sae(0x7FFFFFFF - 0x3000, &state), 32767);

  // One 16-bit step is 1 << 13 decoder units; the dither moves a value by
  // less than one step either way, centred on rounding.
  for (int32_t s : {0, 1 << 13, -(5 << 13), 12345678, -7654321}) {
    for (int i = 0; i < 200; ++i) {
      const int16_t v = VEK_Mp3dec_sae(s, &state);
      const double exact = s / 8192.0;
      // Rounding contributes up to half a step and the dither less than one, which gives the bound
      // of 1.5.
      EXPECT_LE(std::abs(v - exact), 1.5) << s;
    }
  }
}

TEST(MpAudioApi, ReportsItsBlockAndVersion) {
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_MPAUDDEC_GetMemSize(nullptr, &mem), AUDIOCODEC_S_OK);
  EXPECT_EQ(mem.size, 30320u);
  EXPECT_EQ(mem.alignment, 128u);
  // Only size and alignment are filled in; the caller supplies the memory.
  EXPECT_EQ(mem.base, nullptr);
  EXPECT_EQ(VEK_MPAUDDEC_GetMemSize(nullptr, nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_MPAUDDEC_GetVision(), 0x08622175u);
}

TEST(MpAudioApi, CreateChecksPointersAndSize) {
  std::vector<uint8_t> storage(40000 + 128);
  // Moves on to the next multiple of 128, by 1 to 128 bytes; an address that is already aligned
  // moves the full 128.
  uint8_t* base = storage.data() + (128 - reinterpret_cast<uintptr_t>(storage.data()) % 128);
  _AUDIODEC_PARAM_ param{};
  void* handle = nullptr;

  _MEM_TAB mem{base, 30320, 128, 0, 0};
  EXPECT_EQ(VEK_MPAUDDEC_Create(nullptr, &mem, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_MPAUDDEC_Create(&param, nullptr, &handle), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_MPAUDDEC_Create(&param, &mem, nullptr), AUDIOCODEC_E_NULL_POINTER);
  _MEM_TAB no_base{nullptr, 30320, 128, 0, 0};
  EXPECT_EQ(VEK_MPAUDDEC_Create(&param, &no_base, &handle), AUDIOCODEC_E_NULL_POINTER);
  _MEM_TAB small{base, 30319, 128, 0, 0};
  EXPECT_EQ(VEK_MPAUDDEC_Create(&param, &small, &handle), AUDIOCODEC_E_DATA);
  // Create stores the handle only on success.
  EXPECT_EQ(handle, nullptr);
  // The size is sufficient here, so the call gets as far as the alignment check, which asks for
  // the state's own alignment and not for 128.
  _MEM_TAB skewed{base + 1, 30320, 128, 0, 0};
  EXPECT_EQ(VEK_MPAUDDEC_Create(&param, &skewed, &handle), AUDIOCODEC_E_MEM_TAB);

  // A larger block and a weaker alignment than reported are both accepted.
  _MEM_TAB large{base + 64, 40000, 128, 0, 0};
  ASSERT_EQ(VEK_MPAUDDEC_Create(&param, &large, &handle), AUDIOCODEC_S_OK);
  // The state sits at the very start of the block, so the handle is the block's address.
  EXPECT_EQ(handle, base + 64);
  VEK_MPAUDDEC_Release(handle);
}

TEST(MpAudioApi, DecodeChecksItsArguments) {
  std::vector<uint8_t> block(30320 + 128);
  uint8_t* base = block.data() + (128 - reinterpret_cast<uintptr_t>(block.data()) % 128);
  _AUDIODEC_PARAM_ param{};
  _MEM_TAB mem{base, 30320, 128, 0, 0};
  void* handle = nullptr;
  ASSERT_EQ(VEK_MPAUDDEC_Create(&param, &mem, &handle), AUDIOCODEC_S_OK);

  uint8_t in[16] = {};
  // Room for the largest frame, 1152 samples x 2 channels x 2 bytes.
  uint8_t out[4608];
  _AUDIODEC_PROCESS_PARAM_ proc{};
  proc.in_buf = in;
  proc.out_buf = out;
  proc.in_data_size = sizeof in;
  EXPECT_EQ(VEK_MPAUDDEC_Decode(nullptr, &proc), AUDIOCODEC_E_NULL_HANDLE);
  EXPECT_EQ(VEK_MPAUDDEC_Decode(handle, nullptr), AUDIOCODEC_E_NULL_POINTER);
  proc.in_buf = nullptr;
  EXPECT_EQ(VEK_MPAUDDEC_Decode(handle, &proc), AUDIOCODEC_E_NULL_POINTER);
  proc.in_buf = in;
  proc.out_buf = nullptr;
  EXPECT_EQ(VEK_MPAUDDEC_Decode(handle, &proc), AUDIOCODEC_E_NULL_POINTER);

  // Zeros hold no frame: the decoder asks for more and consumes nothing past
  // the input.
  proc.out_buf = out;
  EXPECT_EQ(VEK_MPAUDDEC_Decode(handle, &proc), AUDIOCODEC_S_NEED_MORE_DATA);
  EXPECT_LE(proc.proc_data_size, sizeof in);
  proc.in_data_size = 0;
  // With no input the padded copy is nothing but guard zeros. The search may step into them, but
  // offsets are capped at the input size, so 0 is reported.
  EXPECT_EQ(VEK_MPAUDDEC_Decode(handle, &proc), AUDIOCODEC_S_NEED_MORE_DATA);
  EXPECT_EQ(proc.proc_data_size, 0u);
  VEK_MPAUDDEC_Release(handle);
}

}  // namespace
