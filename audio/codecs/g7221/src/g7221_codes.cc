// The encoder's code words, read off the decoding trees at compile time: a
// leaf's path from the root, first branch in the highest bit, is its code.
#include <array>

#include "g7221_tables.h"
#include "g7221_trees.h"

namespace qv::acodec::g7221 {
namespace {

// Turns the decoder's trees into lookup tables, so that the encoder finds a code by index. Both
// builders walk a tree depth first with an explicit stack of Walk entries, and an entry that no
// leaf reaches keeps length 0. DiffCode and VectorCode only read the finished constants.
struct Walk {
  int node;
  int code;
  int length;
};

struct DiffCodes {
  Code code[kRegions][24] = {};
};

constexpr DiffCodes MakeDiffCodes() {
  DiffCodes out;
  // Region 0 is sent as a plain 5-bit index, so it has no tree and its row stays empty.
  for (int region = 1; region < kRegions; ++region) {
    const auto& tree = kDiffTree[region - 1];
    Walk stack[32] = {};
    int top = 0;
    stack[top++] = {0, 0, 0};
    while (top > 0) {
      const Walk at = stack[--top];
      for (int bit = 0; bit < 2; ++bit) {
        const int child = tree[at.node][bit];
        // The path 1, 0, 1 gives 1, 2, 5 with length 3; the length preserves leading zeros.
        const int code = (at.code << 1) | bit;
        // Zero is the leaf of index 0, not a link to the root, which is also node 0.
        if (child <= 0) {
          out.code[region][-child] = {static_cast<uint16_t>(code),
                                      static_cast<uint8_t>(at.length + 1)};
        } else {
          stack[top++] = {child, code, at.length + 1};
        }
      }
    }
  }
  return out;
}

// One entry per packed vector: 2 components of 3 bits would need 1 << 6 = 64.
constexpr int PackedSize(int category) {
  return 1 << (kComponentBits[category] * kVectorDimension[category]);
}

template <int kCategory>
constexpr std::array<Code, PackedSize(kCategory)> MakeVectorCodes() {
  std::array<Code, PackedSize(kCategory)> out{};
  const uint16_t* tree = kVqTrees[kCategory];
  Walk stack[64] = {};
  int top = 0;
  stack[top++] = {0, 0, 0};
  while (top > 0) {
    const Walk at = stack[--top];
    for (int bit = 0; bit < 2; ++bit) {
      const int value = tree[at.node + bit];
      const int code = (at.code << 1) | bit;
      // Odd values are leaves holding the packed vector above the low bit; even ones are the
      // offset of the next pair.
      if (value & 1) {
        out[value >> 1] = {static_cast<uint16_t>(code), static_cast<uint8_t>(at.length + 1)};
      } else {
        stack[top++] = {value, code, at.length + 1};
      }
    }
  }
  return out;
}

constexpr DiffCodes kDiffCodes = MakeDiffCodes();
constexpr auto kCodes0 = MakeVectorCodes<0>();
constexpr auto kCodes1 = MakeVectorCodes<1>();
constexpr auto kCodes2 = MakeVectorCodes<2>();
constexpr auto kCodes3 = MakeVectorCodes<3>();
constexpr auto kCodes4 = MakeVectorCodes<4>();
constexpr auto kCodes5 = MakeVectorCodes<5>();
constexpr auto kCodes6 = MakeVectorCodes<6>();
constexpr const Code* kVectorCodes[kCodedCategories] = {
    kCodes0.data(), kCodes1.data(), kCodes2.data(), kCodes3.data(),
    kCodes4.data(), kCodes5.data(), kCodes6.data()};

// Every difference has a code, and the zero vector of every category too.
static_assert([] {
  for (int region = 1; region < kRegions; ++region) {
    for (int i = 0; i < 24; ++i) {
      if (kDiffCodes.code[region][i].length == 0) return false;
    }
  }
  for (const Code* codes : kVectorCodes) {
    // CodedVector in the encoder lowers components until a code exists, so the zero vector must
    // end that search.
    if (codes[0].length == 0) return false;
  }
  return true;
}());

}  // namespace

const Code& DiffCode(int region, int index) { return kDiffCodes.code[region][index]; }

// A length of 0 tells the caller that the vector has no code; category must be below
// kCodedCategories.
const Code& VectorCode(int category, int packed) { return kVectorCodes[category][packed]; }

}  // namespace qv::acodec::g7221
