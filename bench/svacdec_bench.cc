// SVAC decoding speed: no SVAC decoder exists outside this project, so our
// SVAC_* decoder runs beside our own H.265 decoder (HEVCDEC_*, one thread)
// in paired rounds of one program (thread CPU time, the order
// alternating): 1080p streams of the test writer, one per entropy mode, in
// slices of four macroblock rows (an IDR picture and P pictures of skips, 16x16, 16x8, 8x16 and 8x8
// partitions with quarter-sample vectors, intra 4x4 and 8x8 macroblocks and residuals in every
// block), beside a 1080p x265 clip (preset veryfast) made by ffmpeg at bench time. Prints pictures
// per second of each side; the ratio is the H.265 decoder's time per picture over SVAC's (no
// target).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/paired_rounds.h"
#include "hevc_access_unit.h"
#include "hevc_decoder.h"
#include "svac_slice_writer.h"
#include "svacdec.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;
// MakeSvac writes random but repeatable macroblock data through the svac_test writer, CachedSvac
// keeps the result on disk, and MakeHevc has ffmpeg encode the clip once and splits it into one
// unit per picture. Svac and HevcDecoder each wrap a decoder so that Decode runs the whole stream
// from a fresh instance while reusing the memory of earlier runs. main decodes each stream once
// untimed, which counts the pictures and does the first allocations, and then times the two in
// pairs. Both wrappers hold references to their streams, which must outlive them.
constexpr int kMbw = 120, kMbh = 68;  // 1920x1088 coded

// ---- SVAC writer streams ----------------------------------------------------

svac_test::Pairs RandomPairs(std::mt19937* rng, int max_pos, int max_level) {
  // Each entry is a non-zero signed level and the run of positions skipped before it, and pos
  // tracks the last position used so that none passes max_pos. With max_pos 15 and runs of 3, the
  // positions are 3, 7, 11 and 15, and a fifth pair is refused.
  svac_test::Pairs p;
  int pos = -1;
  const int n = 1 + int((*rng)() % 6);
  for (int k = 0; k < n; ++k) {
    const int run = int((*rng)() % 4);
    if (pos + run + 1 > max_pos) break;
    pos += run + 1;
    const int level = 1 + int((*rng)() % uint32_t(max_level));
    p.push_back({((*rng)() & 1) != 0 ? -level : level, run});
  }
  // Callers ask for a block after setting its coded bit, so the list must not be empty; that could
  // arise here with a max_pos under 3.
  if (p.empty()) p.push_back({1, 0});
  return p;
}

// An intra macroblock: any mode where both neighbours are there, the
// predicted one elsewhere; a pattern and its blocks.
svac_test::Mb IntraMb(std::mt19937* rng, bool inner) {
  svac_test::Mb m;
  m.intra4 = (*rng)() % 3 == 0;
  for (int k = 0; k < (m.intra4 ? 16 : 4); ++k) {
    m.modes.push_back(inner && (*rng)() % 2 != 0 ? std::pair{0, int((*rng)() % 4)}
                                                 : std::pair{1, 0});
  }
  m.chroma_mode = inner ? int((*rng)() % 4) : 0;
  // Starts from 1, so at least one of the six blocks carries residuals. Bits 0 to 3 are the luma
  // blocks and bits 4 and 5 the chroma ones: 17 codes the first luma and the first chroma block.
  m.cbp = 1 + int((*rng)() % 63);
  for (int b = 0; b < 4; ++b) {
    if ((m.cbp & 1 << b) == 0) continue;
    if (m.intra4) {
      m.sub_cbp[b] = 1 + int((*rng)() % 15);
      for (int k = 0; k < 4; ++k) {
        if ((m.sub_cbp[b] & 1 << k) != 0) m.blocks.push_back(RandomPairs(rng, 15, 6));
      }
    } else {
      m.blocks.push_back(RandomPairs(rng, 63, 6));
    }
  }
  for (int c = 4; c < 6; ++c) {
    if ((m.cbp & 1 << c) != 0) m.blocks.push_back(RandomPairs(rng, 63, 3));
  }
  return m;
}

// Of ten picks, four skip the macroblock, three give p_type 2 with one vector, and three share
// types 3 to 5 with two, two and four vectors. The cbp may be 0 here, which leaves blocks empty.
svac_test::Mb InterMb(std::mt19937* rng) {
  svac_test::Mb m;
  const uint32_t pick = (*rng)() % 10;
  if (pick < 4) {
    m.skip = true;
    return m;
  }
  m.p_type = pick < 7 ? 2 : 3 + int((*rng)() % 3);
  const int parts = m.p_type == 2 ? 1 : m.p_type == 5 ? 4 : 2;
  for (int i = 0; i < parts; ++i) {
    m.mvd.push_back({int((*rng)() % 9) - 4, int((*rng)() % 9) - 4});
  }
  m.cbp = int((*rng)() % 64);
  for (int b = 0; b < 6; ++b) {
    if ((m.cbp & 1 << b) != 0) m.blocks.push_back(RandomPairs(rng, 63, b < 4 ? 4 : 2));
  }
  return m;
}

// Slices of kSliceRows macroblock rows (the arithmetic writer searches its
// bits slice by slice).
constexpr int kSliceRows = 4;

// The fixed seeds make each stream the same from run to run. The order of the rng draws is part of
// that: adding or moving one changes what follows it.
Units MakeSvac(bool arithmetic, int pictures) {
  std::mt19937 rng(arithmetic ? 2 : 1);
  svac_test::Sequence seq;
  seq.width_mbs = kMbw;
  seq.height_mbs = kMbh;
  svac_test::Pps pps;
  pps.arithmetic = arithmetic;
  pps.initial_qp = 30;
  Units aus;
  for (int n = 0; n < pictures; ++n) {
    std::vector<uint8_t> au;
    if (n == 0) {
      au = svac_test::Unit(7, svac_test::SequencePayload(seq));
      svac_test::Append(&au, svac_test::Unit(8, svac_test::PpsPayload(pps)));
    }
    for (int row = 0; row < kMbh; row += kSliceRows) {
      svac_test::SliceHeader h;
      svac_test::SliceData d;
      d.mbw = kMbw;
      d.mbh = kMbh;
      d.arithmetic = arithmetic;
      h.first_mb = d.first_mb = row * kMbw;
      const int end = std::min(row + kSliceRows, kMbh) * kMbw;
      if (n == 0) {
        for (int a = d.first_mb; a < end; ++a) {
          // Both neighbours must be in the same slice. In the slice starting at 480, macroblock
          // 601 has 600 and 481 and counts as inner, while 481 would need 361 above it and does
          // not.
          d.mbs.push_back(IntraMb(&rng, a % kMbw > 0 && a - kMbw >= d.first_mb));
        }
      } else {
        h.idr = false;
        h.slice_type = 0;
        h.distance = n;
        d.p_loop = true;
        for (int a = d.first_mb; a < end; ++a) {
          d.mbs.push_back((rng() % 20 == 0) ? IntraMb(&rng, false) : InterMb(&rng));
        }
      }
      svac_test::Append(&au, svac_test::Unit(n == 0 ? 2 : 1, svac_test::SlicePayload(h, d)));
    }
    aus.push_back(std::move(au));
  }
  return aus;
}

// The streams are written once and kept beside the x265 clip (the
// arithmetic writer takes about a minute): each access unit as a 32-bit
// length and its bytes.
const std::string kDir = "/tmp/qv_svacdec_bench";

// Returns the file's units when it parses to its end and holds the wanted number of pictures, and
// otherwise writes it anew. Nothing else is compared, so a change to MakeSvac takes effect once
// the old file is deleted.
Units CachedSvac(bool arithmetic, int pictures) {
  const std::string path = kDir + (arithmetic ? "/aec.svac" : "/vlc.svac");
  {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> b(std::istreambuf_iterator<char>(f), {});
    Units aus;
    size_t at = 0;
    while (at + 4 <= b.size()) {
      const size_t n = size_t(b[at]) | size_t(b[at + 1]) << 8 | size_t(b[at + 2]) << 16 |
                       size_t(b[at + 3]) << 24;
      at += 4;
      // The length is tested against the bytes left, which avoids an overflowing sum. A file cut
      // inside a unit leaves at short of the end and is rejected below.
      if (n > b.size() - at) break;
      aus.emplace_back(b.begin() + long(at), b.begin() + long(at + n));
      at += n;
    }
    if (int(aus.size()) == pictures && at == b.size()) return aus;
  }
  const double made = qv_bench::ProcessCpuSeconds();
  Units aus = MakeSvac(arithmetic, pictures);
  fprintf(stderr, "SVAC %s stream written in %.1f s\n",
          arithmetic ? "arithmetic" : "variable-length", qv_bench::ProcessCpuSeconds() - made);
  // The directory has to exist first, since ofstream does not create it.
  std::system(("mkdir -p " + kDir).c_str());
  std::ofstream f(path, std::ios::binary);
  for (const auto& au : aus) {
    const uint32_t n = uint32_t(au.size());
    const char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    f.write(len, 4);
    f.write(reinterpret_cast<const char*>(au.data()), long(au.size()));
  }
  return aus;
}

class Svac {
 public:
  explicit Svac(const Units& aus) : aus_(aus) {
    SVAC_DECODER_PARAM p{};
    p.width = 1920;
    p.height = 1080;
    p.two_layer = &two_;
    SVAC_GetDecoderMemSize(&p);
    block_.resize(size_t(p.size));
    planes_ = static_cast<uint8_t*>(aligned_alloc(64, 1920 * 1088 * 3 / 2));
  }
  ~Svac() { free(planes_); }
  // One whole decode, the instance made anew in the kept block.
  int Decode() {
    SVAC_DECODER_PARAM p{};
    p.buffer = block_.data();
    p.size = int32_t(block_.size());
    p.width = 1920;
    p.height = 1080;
    p.two_layer = &two_;
    void* h = nullptr;
    if (SVAC_CreateDecoder(&p, &h) != SVAC_OK) return -1;
    int good = 0;
    int32_t field = 0;
    for (const auto& au : aus_) {
      // aus_ has to stay intact for the next round, so the decoder gets a copy. That copy is part
      // of the timed work, as it is in HevcDecoder.
      work_ = au;  // decoded in place
      SVAC_DECODE_FRAME_PARAM f{};
      f.y = planes_;
      f.cb = planes_ + 1920 * 1080;
      f.cr = planes_ + 1920 * 1080 * 5 / 4;
      f.stream = work_.data();
      f.stream_length = int32_t(work_.size());
      f.field_flag = &field;
      if (SVAC_DecodeOneFrame(h, &f, nullptr) == SVAC_OK) ++good;
      benchmark::DoNotOptimize(planes_[0]);
    }
    return good;
  }

 private:
  const Units& aus_;
  int32_t two_ = 0;
  std::vector<uint8_t> block_, work_;
  uint8_t* planes_;
};

// ---- The H.265 clip -----------------------------------------------------------

struct Hevc {
  Units units;
  int width = 0, height = 0, refs = 1, log2_ctb = 6;
};

Hevc MakeHevc() {
  std::system(("mkdir -p " + kDir).c_str());
  const std::string src = kDir + "/src1080.y4m", out = kDir + "/veryfast.hevc";
  // An existing clip is reused as it is. If ffmpeg can't be run, there is no clip to read, units
  // stays empty and main stops with its message.
  if (!std::ifstream(out).good()) {
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                 "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 20 "
                 "-pix_fmt yuv420p " +
                 src)
                    .c_str());
    std::system(("ffmpeg -nostdin -v error -y -i " + src +
                 " -c:v libx265 -preset veryfast -x265-params log-level=0:keyint=60:crf=26 "
                 "-f hevc " +
                 out)
                    .c_str());
    std::remove(src.c_str());
  }
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  Hevc s;
  qv::HevcAccessUnitSplitter splitter;
  splitter.Push(bytes.data(), bytes.size());
  splitter.Finish();
  qv::HevcAccessUnit au;
  std::vector<uint8_t> sets;
  while (splitter.Next(&au)) {
    // Bytes that come without a picture are held back and put in front of the next picture, so
    // each unit can be decoded with one call and the first one carries the SPS that is read below.
    if (!au.has_picture) {
      sets.insert(sets.end(), au.bytes.begin(), au.bytes.end());
      continue;
    }
    std::vector<uint8_t> unit = sets;
    unit.insert(unit.end(), au.bytes.begin(), au.bytes.end());
    sets.clear();
    s.units.push_back(std::move(unit));
  }
  if (!s.units.empty()) {
    HEVC_STREAM_DETAIL d{};
    HEVC_STREAM_INFO info{0, 0, &d};
    HEVCDEC_InterpretSPS(s.units[0].data(), int32_t(s.units[0].size()), &info);
    s.width = info.width;
    s.height = info.height;
    s.refs = d.max_ref_frames;
    s.log2_ctb = d.log2_ctb_size;
  }
  return s;
}

// all owns the buffers and free_list names those not in use, so a buffer taken must come back
// through free_list to be reused. bytes must be set before the first Take.
struct Pool {
  std::vector<uint8_t*> free_list, all;
  size_t bytes = 0;
  uint8_t* Take() {
    if (free_list.empty()) {
      auto* b = static_cast<uint8_t*>(aligned_alloc(64, (bytes + 63) / 64 * 64));
      memset(b, 0, bytes);
      all.push_back(b);
      return b;
    }
    uint8_t* b = free_list.back();
    free_list.pop_back();
    return b;
  }
  ~Pool() {
    for (uint8_t* b : all) free(b);
  }
};

struct Run {
  Pool* pool;
  int pictures = 0;
};

// The decoder reports here which buffers it has released. Take's pointer is passed in as the luma
// plane, so the luma address alone identifies the whole buffer.
int OnPicture(int32_t status, HEVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<Run*>(user);
  for (int i = 0; i < rec->released->count; ++i)
    run->pool->free_list.push_back(rec->released->luma[i]);
  if (status == 1) run->pictures++;
  benchmark::DoNotOptimize(rec->luma[0]);
  return 0;
}

class HevcDecoder {
 public:
  explicit HevcDecoder(const Hevc& s) : s_(s) { pool_.bytes = size_t(s.width) * s.height * 3 / 2; }
  ~HevcDecoder() {
    free(blocks_[0]);
    free(blocks_[1]);
  }
  int Decode() {
    HEVC_DECODER_ABILITY ability{};
    ability.max_ref_frames = s_.refs;
    ability.log2_ctb_size = s_.log2_ctb;
    ability.external_pic = 1;
    ability.tiles_per_frame = 1;
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = s_.width;
    p.height = s_.height;
    p.ability = &ability;
    p.sizes = sizes;
    p.thread_count = 1;
    HEVCDEC_GetDecoderMemSize(&p);
    // The size inputs are the same for each Decode of one clip, so the blocks from the first call
    // serve the later ones. The + 1 avoids a request for zero bytes, for which malloc may return
    // null.
    if (blocks_[0] == nullptr) {
      blocks_[0] = malloc(sizes[0]);
      blocks_[1] = malloc(sizes[1] + 1);
    }
    p.blocks = blocks_;
    void* h = nullptr;
    HEVCDEC_CreateDecoder(&p, &h);
    Run run{&pool_};
    HEVCDEC_SetPostDecodeCallBack(h, OnPicture, &run);
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
    const size_t luma = size_t(s_.width) * s_.height;
    for (const auto& unit : s_.units) {
      work_ = unit;  // decoded in place
      HEVC_DECODE_FRAME_PARAM rec{};
      uint8_t* b = pool_.Take();
      rec.luma = b;
      rec.cb = b + luma;
      rec.cr = b + luma + luma / 4;
      rec.stream = work_.data();
      rec.stream_length = int32_t(work_.size());
      rec.status = &status;
      rec.released = &released;
      HEVCDEC_DecodeOneFrame(h, &rec);
    }
    HEVCDEC_WaitThreadsAndDestroy(h);
    // This comes after the decoder is destroyed, because OnPicture uses the free list while
    // decoding goes on. Buffers not reported as released by then are taken back too, so the next
    // Decode starts with the whole pool.
    pool_.free_list = pool_.all;
    return run.pictures;
  }

 private:
  const Hevc& s_;
  std::vector<uint8_t> work_;
  Pool pool_;
  void* blocks_[2] = {nullptr, nullptr};
};

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int pairs = 8;
  const Hevc hevc = MakeHevc();
  if (hevc.units.empty()) {
    fprintf(stderr, "no x265 clip (ffmpeg with libx265 missing?)\n");
    return 1;
  }
  HevcDecoder theirs(hevc);
  const int hevc_pictures = theirs.Decode();
  for (const bool arithmetic : {false, true}) {
    const Units aus = CachedSvac(arithmetic, 10);
    size_t bytes = 0;
    for (const auto& au : aus) bytes += au.size();
    Svac ours(aus);
    const int svac_pictures = ours.Decode();
    if (svac_pictures != int(aus.size())) {
      fprintf(stderr, "SVAC %s: %d of %zu pictures decoded\n",
              arithmetic ? "arithmetic" : "variable-length", svac_pictures, aus.size());
      return 1;
    }
    double svac_s = 0, hevc_s = 0;
    std::vector<double> svac_times, hevc_times;
    const std::string name = std::string("SVAC 1080p ") +
                             (arithmetic ? "arithmetic" : "variable-length") + " vs H.265 1080p";
    qv_bench::PairedMeasuredRounds(
        name.c_str(), pairs, 0.0,
        [&] {
          // Dividing by the picture count lets streams of different length be compared: 10
          // pictures here against hevc_pictures for the clip.
          const double t = qv_bench::CpuSecondsOf([&] { ours.Decode(); });
          svac_times.push_back(t / double(aus.size()));
          return t / double(aus.size());
        },
        [&] {
          const double t = qv_bench::CpuSecondsOf([&] { theirs.Decode(); });
          hevc_times.push_back(t / double(hevc_pictures));
          return t / double(hevc_pictures);
        });
    std::sort(svac_times.begin(), svac_times.end());
    std::sort(hevc_times.begin(), hevc_times.end());
    // With an even number of rounds this is the upper of the two middle times; 8 samples give
    // index 4.
    svac_s = svac_times[svac_times.size() / 2];
    hevc_s = hevc_times[hevc_times.size() / 2];
    printf(
        "  SVAC %s: %.1f pictures/s (%zu pictures, %.1f kB a picture); H.265: %.1f pictures/s "
        "(%d pictures)\n",
        arithmetic ? "arithmetic" : "variable-length", 1.0 / svac_s, aus.size(),
        double(bytes) / 1024.0 / double(aus.size()), 1.0 / hevc_s, hevc_pictures);
  }
  return 0;
}
