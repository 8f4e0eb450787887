/*
 * Pins down what callers of the shared codec API depend on: the bit positions of the version word,
 * the byte layout of the records, the alignment check and unaligned sample access. Layouts are
 * checked with static_assert, so a moved field stops the build rather than failing a run.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "audio_codec_api.h"
#include "audio_codec_util.h"

namespace qv::acodec {
namespace {

// One version in its three forms; the test goes from fields to word, word to fields and word to
// text.
struct VersionCase {
  uint32_t word;
  VersionFields fields;
  const char* text;
};

TEST(VersionWord, PacksAndUnpacksTheLibraryVersions) {
  const VersionCase cases[] = {
      {0x0C20174Fu, {12, 2, 0, 2011, 10, 15}, "12.2.0 (2011-10-15)"},
      {0x0440216Fu, {4, 4, 0, 2016, 11, 15}, "4.4.0 (2016-11-15)"},
      {0x08211C63u, {8, 2, 1, 2014, 3, 3}, "8.2.1 (2014-03-03)"},
  };
  for (const auto& c : cases) {
    const auto& f = c.fields;
    EXPECT_EQ(AUDIOCODEC_VERSION_WORD(f.major, f.minor, f.revision, f.year, f.month, f.day),
              c.word);
    // Unpacking starts from the literal word, not the macro's result, so matching mistakes in
    // packing and unpacking cannot cancel out.
    const VersionFields back = DecodeVersionWord(c.word);
    EXPECT_EQ(back.major, f.major);
    EXPECT_EQ(back.minor, f.minor);
    EXPECT_EQ(back.revision, f.revision);
    EXPECT_EQ(back.year, f.year);
    EXPECT_EQ(back.month, f.month);
    EXPECT_EQ(back.day, f.day);
    EXPECT_EQ(FormatVersionWord(c.word), c.text);
  }
  // Usable where a constant is needed.
  static_assert(AUDIOCODEC_VERSION_WORD(255, 15, 15, 2127, 15, 31) == 0xFFFFFFFFu);
}

TEST(Records, AreThePlainWordLayoutsCallersFill) {
  // Five parameter words plus 16 reserved ones; inserting a field shifts every later offset for
  // callers already built.
  static_assert(sizeof(_AUDIOENC_PARAM_) == 21 * 4);
  static_assert(offsetof(_AUDIOENC_PARAM_, bit_ctrl_level) == 16);
  static_assert(offsetof(_AUDIOENC_PARAM_, reserved) == 20);
  static_assert(sizeof(_AUDIOENCInfo) == 17 * 4);
  static_assert(sizeof(_AUDIODEC_PARAM_) == 17 * 4);
  static_assert(offsetof(_MEM_TAB, size) == sizeof(void*));
  static_assert(offsetof(_AUDIOENC_PROCESS_PARAM_, out_frame_size) == 2 * sizeof(void*));
  static_assert(offsetof(_AUDIOENC_PROCESS_PARAM_, reserved) == 2 * sizeof(void*) + 16);
  static_assert(offsetof(_AUDIODEC_PROCESS_PARAM_, in_data_size) == 2 * sizeof(void*));
  // Two pointers, the six words from in_data_size to profile, then the 16 words of reserved1.
  static_assert(offsetof(_AUDIODEC_PROCESS_PARAM_, g726dec_reset) ==
                2 * sizeof(void*) + 6 * 4 + 16 * 4);
  static_assert(offsetof(_AUDIODEC_PROCESS_PARAM_, g711_type) ==
                offsetof(_AUDIODEC_PROCESS_PARAM_, g726dec_reset) + 4);
  static_assert(AUDIOCODEC_E_NULL_POINTER < 0 && AUDIOCODEC_E_DATA < 0);
  EXPECT_EQ(static_cast<uint32_t>(AUDIOCODEC_E_MEM_TAB), 0x80000009u);
}

TEST(MemoryBlock, AlignmentCheck) {
  // The 256-byte alignment makes the results certain: block + 64 is a multiple of 64 but can never
  // be one of 128.
  alignas(256) static uint8_t block[512];
  EXPECT_TRUE(IsAligned(block, 128));
  EXPECT_TRUE(IsAligned(block + 64, 64));
  EXPECT_FALSE(IsAligned(block + 64, 128));  // 64-aligned where 128 was asked
  EXPECT_FALSE(IsAligned(block, 0));
  EXPECT_TRUE(IsAligned(block + 1, 1));
}

TEST(Pcm, LoadsAndStoresAtAnyAddress) {
  // Sample 3 from offset 1 fills bytes 7 and 8, the last of the nine; sample 1 is never written
  // and must still read 0.
  uint8_t bytes[9] = {};
  StoreSample(bytes + 1, 0, -2);
  StoreSample(bytes + 1, 3, 0x1234);
  EXPECT_EQ(LoadSample(bytes + 1, 0), -2);
  EXPECT_EQ(LoadSample(bytes + 1, 3), 0x1234);
  EXPECT_EQ(LoadSample(bytes + 1, 1), 0);
}

}  // namespace
}  // namespace qv::acodec
