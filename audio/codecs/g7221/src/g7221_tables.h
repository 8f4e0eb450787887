// Constants and tables of the G.722.1 coder, 7 kHz mode: 20 ms frames of 320
// samples, 14 coded regions of 20 transform coefficients, 8 categories.
#ifndef QV_AUDIO_CODECS_G7221_TABLES_H_
#define QV_AUDIO_CODECS_G7221_TABLES_H_

#include <cstdint>

namespace qv::acodec::g7221 {

constexpr int kFrameSize = 320;
constexpr int kRegionSize = 20;
constexpr int kRegions = 14;
constexpr int kCodedCoefs = kRegions * kRegionSize;  // 280; the rest are zero
constexpr int kCategories = 8;
constexpr int kCodedCategories = 7;  // category 7 carries no bits
constexpr int kCategoryControlBits = 4;
constexpr int kCategoryControls = 1 << kCategoryControlBits;
// The first region's power is sent as 5 bits holding the index plus this.
constexpr int kEsfAdjustment = 7;
constexpr int kDiffMin = -12;
constexpr int kDiffMax = 11;
// Decoded region power indices are held in this range.
constexpr int kMinPowerIndex = -24;
constexpr int kMaxPowerIndex = 39;

// Per category 0..7.
constexpr int kVectorDimension[kCategories] = {2, 2, 2, 4, 4, 5, 5, 1};
constexpr int kVectorsPerRegion[kCategories] = {10, 10, 10, 5, 5, 4, 4, 20};
constexpr int kMaxBin[kCategories] = {13, 9, 6, 4, 3, 2, 1, 0};
constexpr int kExpectedBits[kCategories] = {52, 47, 43, 37, 29, 22, 16, 0};
// Width of one component's field in a tree leaf.
constexpr int kComponentBits[kCodedCategories] = {4, 4, 3, 3, 2, 2, 1};
// Reconstruction points in units of the region's standard deviation, Q12
// (the numbers of the same source as g7221_trees.cc, scaled).
constexpr int16_t kCentroidQ12[kCodedCategories][14] = {
    {0, 1606, 3117, 4588, 6050, 7504, 8942, 10408, 11850, 13292, 14737, 16146, 17564, 19350},
    {0, 2228, 4342, 6402, 8471, 10531, 12583, 14590, 16671, 18924},
    {0, 3056, 5997, 8929, 11805, 14680, 17678},
    {0, 4121, 8192, 12259, 16323},
    {0, 5411, 11071, 16314},
    {0, 6787, 14299},
    {0, 8045},
};
// Quantizer steps are 2^((c - 3) / 2) standard deviations; the inverse, Q14.
constexpr int32_t kInverseStepQ14[kCodedCategories] = {46341, 32768, 23170, 16384,
                                                       11585, 8192,  5793};
// Rounding offsets of the quantizer, Q16 (0.30 0.33 0.36 0.39 0.42 0.45 0.50).
constexpr int32_t kDeadZoneQ16[kCodedCategories] = {19661, 21627, 23593, 25559,
                                                    27525, 29491, 32768};
// Noise levels of categories 5, 6 and 7 in standard deviations, Q15.
constexpr int32_t kNoiseFillQ15[3] = {5793, 8192, 23170};

// Code words for the encoder, read off the trees.
struct Code {
  uint16_t bits;
  uint8_t length;  // 0: the vector has no code word
};

// Region power difference code of region 1..13 for difference index 0..23.
const Code& DiffCode(int region, int index);
// Vector code of a category for a vector packed as in the tree leaves.
const Code& VectorCode(int category, int packed);

}  // namespace qv::acodec::g7221

#endif  // QV_AUDIO_CODECS_G7221_TABLES_H_
