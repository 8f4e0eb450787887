// Designs the fixed packet-mask tables of the FEC engine and prints them as the
// source of libqvrtc/src/fec_private_tables.cc (run by make_fec_tables.sh).
//
// For m = 1..12 media packets and k = 1..m FEC packets it picks k rows over the
// m packets that leave the fewest media packets lost after the receiver's
// iterative XOR recovery (a FEC packet that misses exactly one of its packets
// rebuilds it, which may complete another). The random table is scored under
// independent losses, the burst table under two-state (Gilbert) losses in
// sending order: the m media packets, then the k FEC packets. The rows that the
// engine's tests pin down (all-ones for k = 1, the listed small groups, the
// 12 x 12 random rows and the burst table's staircase for k = m) are kept as
// given; every other entry comes from a deterministic local search.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxMedia = 12;

struct LossModel {
  double loss;        // long-run loss rate
  double mean_burst;  // mean run of losses; 1 / (1 - loss) for independent losses
};

// Independent losses at a few rates, and bursts of a few mean lengths.
const LossModel kRandomModels[] = {{0.03, 1 / 0.97}, {0.08, 1 / 0.92}, {0.15, 1 / 0.85}};
const LossModel kBurstModels[] = {{0.05, 2.0}, {0.10, 3.0}, {0.15, 4.0}};

// Patterns less likely than this are left out of the score.
constexpr double kMinPatternProbability = 2e-7;
// Breaks ties towards sparser rows: fewer XORs per FEC packet.
constexpr double kBitPenalty = 1e-9;

struct Pattern {
  uint16_t lost_media;
  uint16_t received_fec;
  double weight;
};

// Probability weights (per media packet, averaged over the models) of every
// loss pattern that loses at least one media packet.
std::vector<Pattern> EnumeratePatterns(int m, int k, const LossModel* models, int num_models) {
  std::unordered_map<uint32_t, double> weights;
  const int n = m + k;
  for (int i = 0; i < num_models; ++i) {
    const double r = models[i].loss;
    const double stay_lost = 1.0 - 1.0 / models[i].mean_burst;
    // Chosen so that the long-run loss rate is r.
    const double become_lost = r * (1.0 - stay_lost) / (1.0 - r);
    const double scale = 1.0 / (num_models * m);
    // Depth-first over positions: (position, previous lost, probability, bits).
    struct Node {
      int pos;
      bool prev_lost;
      double prob;
      uint32_t lost;
    };
    std::vector<Node> stack;
    stack.push_back({0, false, 1.0, 0});
    while (!stack.empty()) {
      Node node = stack.back();
      stack.pop_back();
      if (node.pos == n) {
        const uint32_t lost_media = node.lost & ((1u << m) - 1);
        if (lost_media == 0) continue;
        const uint32_t received = ~(node.lost >> m) & ((1u << k) - 1);
        weights[lost_media | (received << 16)] += node.prob * scale;
        continue;
      }
      const double p_loss = node.pos == 0 ? r : (node.prev_lost ? stay_lost : become_lost);
      const double lost = node.prob * p_loss;
      const double kept = node.prob * (1.0 - p_loss);
      if (lost >= kMinPatternProbability)
        stack.push_back({node.pos + 1, true, lost, node.lost | (1u << node.pos)});
      if (kept >= kMinPatternProbability) stack.push_back({node.pos + 1, false, kept, node.lost});
    }
  }
  std::vector<Pattern> patterns;
  patterns.reserve(weights.size());
  for (const auto& [key, weight] : weights) {
    patterns.push_back(
        {static_cast<uint16_t>(key & 0xFFFF), static_cast<uint16_t>(key >> 16), weight});
  }
  // A fixed order makes the floating-point sums, and so the search, reproducible.
  std::sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
    return a.lost_media != b.lost_media ? a.lost_media < b.lost_media
                                        : a.received_fec < b.received_fec;
  });
  return patterns;
}

// Media packets still missing after iterative recovery.
int Residual(const uint16_t* rows, int k, uint32_t lost, uint32_t received) {
  bool progress = true;
  while (progress && lost) {
    progress = false;
    for (int i = 0; i < k; ++i) {
      if (!(received >> i & 1)) continue;
      const uint32_t missing = rows[i] & lost;
      if (missing && !(missing & (missing - 1))) {
        lost ^= missing;
        progress = true;
      }
    }
  }
  return std::popcount(lost);
}

double Score(const std::vector<uint16_t>& rows, const std::vector<Pattern>& patterns) {
  double score = 0;
  for (const Pattern& p : patterns)
    score += p.weight *
             Residual(rows.data(), static_cast<int>(rows.size()), p.lost_media, p.received_fec);
  for (uint16_t row : rows) score += kBitPenalty * std::popcount(row);
  return score;
}

// Rows are m-bit sets here, bit j = media packet j; no row empty, every packet
// covered. Burst masks must also bring back every run of up to k lost media
// packets when all FEC packets arrive.
bool Valid(const std::vector<uint16_t>& rows, int m, bool bursty) {
  uint32_t covered = 0;
  for (uint16_t row : rows) {
    if (row == 0) return false;
    covered |= row;
  }
  if (covered != (1u << m) - 1) return false;
  if (!bursty) return true;
  const int k = static_cast<int>(rows.size());
  const uint32_t all_fec = (1u << k) - 1;
  for (int run = 2; run <= k; ++run)
    for (int start = 0; start + run <= m; ++start)
      if (Residual(rows.data(), k, ((1u << run) - 1) << start, all_fec) != 0) return false;
  return true;
}

std::vector<uint16_t> Search(int m, int k, bool bursty, const std::vector<Pattern>& patterns,
                             uint32_t seed) {
  std::mt19937 rng(seed);
  const int starts = 3;
  const int kicks = 4;
  std::vector<uint16_t> best;
  double best_score = 1e300;
  for (int s = 0; s < starts; ++s) {
    std::vector<uint16_t> rows(k);
    // Start from the interleaved rule (packet j in row j mod k) plus noise.
    for (int j = 0; j < m; ++j) rows[j % k] |= 1u << j;
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < m; ++j)
        if (s > 0 && rng() % 4 == 0) rows[i] ^= 1u << j;
    for (int i = 0; i < k; ++i)
      if (!rows[i]) rows[i] = 1u << (rng() % m);
    for (int j = 0; j < m; ++j) {
      bool covered = false;
      for (uint16_t row : rows) covered |= (row >> j & 1);
      if (!covered) rows[rng() % k] |= 1u << j;
    }
    if (!Valid(rows, m, bursty)) {
      // The plain interleaved rows always qualify.
      rows.assign(k, 0);
      for (int j = 0; j < m; ++j) rows[j % k] |= 1u << j;
    }
    double score = Score(rows, patterns);
    std::vector<std::pair<int, int>> moves;
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < m; ++j) moves.push_back({i, j});
    for (int kick = 0; kick <= kicks; ++kick) {
      bool improved = true;
      while (improved) {
        improved = false;
        std::shuffle(moves.begin(), moves.end(), rng);
        for (auto [i, j] : moves) {
          rows[i] ^= 1u << j;
          if (Valid(rows, m, bursty)) {
            const double candidate = Score(rows, patterns);
            if (candidate < score - 1e-15) {
              score = candidate;
              improved = true;
              continue;
            }
          }
          rows[i] ^= 1u << j;
        }
      }
      if (score < best_score) {
        best_score = score;
        best = rows;
      }
      // Perturb the best rows found and climb again.
      rows = best;
      for (int f = 0; f < 3; ++f) {
        const int i = rng() % k, j = rng() % m;
        rows[i] ^= 1u << j;
        if (!Valid(rows, m, bursty)) rows[i] ^= 1u << j;
      }
      score = Score(rows, patterns);
    }
  }
  // Row order does not matter to the receiver; list the rows canonically.
  std::sort(best.begin(), best.end(), [](uint16_t a, uint16_t b) { return a > b; });
  return best;
}

// Given rows as 16-bit table words (packet 0 in the most significant bit).
using Fixed = std::map<std::pair<int, int>, std::vector<uint16_t>>;

const Fixed kRandomFixed = {
    {{2, 2}, {0xc000, 0x8000}},
    {{3, 2}, {0xc000, 0xa000}},
    {{3, 3}, {0xc000, 0xa000, 0x6000}},
    {{4, 2}, {0xc000, 0xb000}},
    {{4, 3}, {0xc000, 0xb000, 0x6000}},
    {{4, 4}, {0xc000, 0xa000, 0x3000, 0x5000}},
    {{5, 5}, {0xc000, 0x3000, 0x1800, 0xa000, 0x4800}},
    {{12, 12},
     {0x1060, 0x0230, 0x4050, 0x2180, 0x8110, 0x1480, 0x9800, 0x0890, 0x6200, 0x2420, 0x8a00,
      0x8440}},
};

const Fixed kBurstFixed = {
    {{2, 2}, {0x8000, 0xc000}},
    {{3, 2}, {0xc000, 0xa000}},
    {{4, 2}, {0xa000, 0xd000}},
    {{4, 3}, {0xc000, 0x6000, 0x9000}},
};

uint16_t ToWord(uint16_t bits) {
  uint16_t word = 0;
  for (int j = 0; j < 16; ++j)
    if (bits >> j & 1) word |= static_cast<uint16_t>(0x8000u >> j);
  return word;
}

uint16_t FromWord(uint16_t word) {
  uint16_t bits = 0;
  for (int j = 0; j < 16; ++j)
    if (word & (0x8000u >> j)) bits |= static_cast<uint16_t>(1u << j);
  return bits;
}

struct Entry {
  int m, k;
  std::vector<uint16_t> words;
  bool searched;
  double residual;  // media loss left per media packet under the table's models
};

std::vector<Entry> Design(bool bursty) {
  const Fixed& fixed = bursty ? kBurstFixed : kRandomFixed;
  const LossModel* models = bursty ? kBurstModels : kRandomModels;
  std::vector<Entry> entries;
  for (int m = 1; m <= kMaxMedia; ++m)
    for (int k = 1; k <= m; ++k) entries.push_back({m, k, {}, false, 0});
  // Largest groups first, so that the threads finish together.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t e; (e = next.fetch_add(1)) < entries.size();) {
      Entry& entry = entries[order[e]];
      const int m = entry.m, k = entry.k;
      const auto patterns = EnumeratePatterns(m, k, models, 3);
      std::vector<uint16_t> rows;
      if (k == 1) {
        rows = {static_cast<uint16_t>((1u << m) - 1)};
      } else if (auto it = fixed.find({m, k}); it != fixed.end()) {
        for (uint16_t w : it->second) rows.push_back(FromWord(w));
      } else if (bursty && k == m) {
        // Staircase: every run of lost packets unwinds from its first packet.
        rows.push_back(1);
        for (int r = 1; r < k; ++r) rows.push_back(static_cast<uint16_t>(3u << (r - 1)));
      } else {
        rows = Search(m, k, bursty, patterns, 1000u * m + k + (bursty ? 500000u : 0u));
        entry.searched = true;
      }
      double residual = 0;
      for (const Pattern& p : patterns)
        residual += p.weight * Residual(rows.data(), k, p.lost_media, p.received_fec);
      fprintf(stderr, "%s m=%d k=%d: %zu patterns, residual %.5f\n", bursty ? "burst" : "random", m,
              k, patterns.size(), residual);
      entry.residual = residual;
      for (uint16_t r : rows) entry.words.push_back(ToWord(r));
    }
  };
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return entries;
}

void Print(const char* name, const char* what, const std::vector<Entry>& entries) {
  printf("// %s\n", what);
  printf("const uint8_t %s[%s] = {\n", name, "kPacketMaskTableSize");
  printf("    %d,\n", kMaxMedia);
  int m = 0;
  for (const Entry& e : entries) {
    if (e.m != m) {
      m = e.m;
      printf("    // %d media packet%s\n    %d,\n", m, m > 1 ? "s" : "", m);
    }
    printf("    ");
    for (uint16_t w : e.words) printf("0x%02x, 0x%02x, ", w >> 8, w & 0xFF);
    printf("// k = %d%s, residual loss %.5f\n", e.k, e.searched ? "" : " (fixed)", e.residual);
  }
  printf("};\n");
}

}  // namespace

int main() {
  const auto random = Design(false);
  const auto bursty = Design(true);
  printf(
      "// Generated by tools/fec/make_fec_tables.sh (tools/fec/fec_mask_design.cc): do not\n"
      "// edit by hand. Rows pinned by the engine's contract are kept; the others come\n"
      "// from a local search that minimises the media loss left after XOR recovery.\n"
      "// The residual loss after each entry is per media packet, averaged over the\n"
      "// table's loss models (random: independent losses of 3, 8 and 15 %%; burst:\n"
      "// two-state losses of 5, 10 and 15 %% in runs of 2, 3 and 4 on average).\n"
      "#include \"libqvrtc/src/fec_private_tables.h\"\n\n"
      "namespace qvrtc {\nnamespace fec_private_tables {\n\n// clang-format off\n");
  Print("kPacketMaskRandomTbl", "Masks for independent losses.", random);
  printf("\n");
  Print("kPacketMaskBurstyTbl", "Masks for losses in runs.", bursty);
  printf("// clang-format on\n\n}  // namespace fec_private_tables\n}  // namespace qvrtc\n");
  return 0;
}
