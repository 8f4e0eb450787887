#include "g7221_categorize.h"

namespace qv::acodec::g7221 {
namespace {

inline int RawCategory(int offset, int rms_index) {
  const int c = (offset - rms_index) >> 1;
  return c < 0 ? 0 : c > kCategories - 1 ? kCategories - 1 : c;
}

}  // namespace

int calc_offset(const int* rms_index, int available_bits) {
  int answer = -32;
  for (int delta = 32; delta > 0; delta >>= 1) {
    const int test = answer + delta;
    int bits = 0;
    for (int region = 0; region < kRegions; ++region) {
      bits += kExpectedBits[RawCategory(test, rms_index[region])];
    }
    if (bits >= available_bits - 32) answer = test;
  }
  return answer;
}

void compute_raw_pow_categories(int* power_categories, const int* rms_index, int offset) {
  for (int region = 0; region < kRegions; ++region) {
    power_categories[region] = RawCategory(offset, rms_index[region]);
  }
}

void comp_powercat_and_catbalance(int* power_categories, int* category_balances,
                                  const int* rms_index, int available_bits, int offset) {
  int max_categories[kRegions];
  int min_categories[kRegions];
  int balances[2 * kCategoryControls];
  int expected = 0;
  for (int region = 0; region < kRegions; ++region) {
    max_categories[region] = min_categories[region] = power_categories[region];
    expected += kExpectedBits[power_categories[region]];
  }
  int max_bits = expected;
  int min_bits = expected;
  int max_pointer = kCategoryControls;
  int min_pointer = kCategoryControls;
  for (int step = 0; step < kCategoryControls - 1; ++step) {
    if (max_bits + min_bits <= 2 * available_bits) {
      // Spend more: lower the category of the region that deserves it most.
      int best = 99;
      int chosen = -1;
      for (int region = 0; region < kRegions; ++region) {
        if (max_categories[region] > 0) {
          const int value = offset - rms_index[region] - 2 * max_categories[region];
          if (value < best) {
            best = value;
            chosen = region;
          }
        }
      }
      // Every region already at category 0: nothing left to move (cannot
      // happen at these frame sizes); the entry then leaves categories alone.
      if (chosen < 0) chosen = 0;
      balances[--max_pointer] = chosen;
      if (max_categories[chosen] > 0) {
        max_bits +=
            kExpectedBits[max_categories[chosen] - 1] - kExpectedBits[max_categories[chosen]];
        --max_categories[chosen];
      }
    } else {
      // Spend less: raise the category of the region that can spare it best.
      int best = -99;
      int chosen = -1;
      for (int region = kRegions - 1; region >= 0; --region) {
        if (min_categories[region] < kCategories - 1) {
          const int value = offset - rms_index[region] - 2 * min_categories[region];
          if (value > best) {
            best = value;
            chosen = region;
          }
        }
      }
      if (chosen < 0) chosen = 0;
      balances[min_pointer++] = chosen;
      if (min_categories[chosen] < kCategories - 1) {
        min_bits +=
            kExpectedBits[min_categories[chosen] + 1] - kExpectedBits[min_categories[chosen]];
        ++min_categories[chosen];
      }
    }
  }
  for (int region = 0; region < kRegions; ++region) {
    power_categories[region] = max_categories[region];
  }
  for (int i = 0; i < kCategoryControls - 1; ++i) category_balances[i] = balances[max_pointer++];
}

void categorize(int available_bits, const int* rms_index, int* power_categories,
                int* category_balances) {
  // Categories spend more bits per region at higher rates than the expected
  // counts say; pretend to have fewer bits to make up for it.
  if (available_bits > kFrameSize) {
    available_bits = kFrameSize + (((available_bits - kFrameSize) * 5) >> 3);
  }
  const int offset = calc_offset(rms_index, available_bits);
  compute_raw_pow_categories(power_categories, rms_index, offset);
  comp_powercat_and_catbalance(power_categories, category_balances, rms_index, available_bits,
                               offset);
}

}  // namespace qv::acodec::g7221
