// Damaged x264 streams: slices dropped by this test with fixed seeds,
// ffmpeg's noise filter (bytes and whole packets), bit flips and
// truncations decode at every concealment mode with only the three
// documented results at 1 and 4 frame threads, every picture whose first
// slice arrived is output, and the maps agree with the counts. With a tenth of the slices lost, our
// concealment (mode 4) stays within 3 dB luma PSNR of ffmpeg's own, both
// measured by ffmpeg's psnr filter against the clean decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "h264_oracle_util.h"
#include "h264_test_util.h"

namespace qv::h264test {
namespace {

constexpr int32_t kOk = 1;
constexpr int32_t kStream = static_cast<int32_t>(0x80000004);
constexpr int32_t kDamaged = static_cast<int32_t>(0x80000005);

// NAL units of an access unit, each with its start code.
std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& au) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
    out.emplace_back(au.begin() + starts[k], au.begin() + end);
  }
  return out;
}

uint8_t NalType(const std::vector<uint8_t>& nal) {
  const size_t header = nal[2] == 1 ? 3 : 4;
  return nal.size() > header ? nal[header] & 0x1F : 0;
}

// Drops a fraction `loss` of the slices, chosen with a fixed seed; counts
// the pictures whose first slice (the first one in the unit) is kept.
struct Dropped {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> stream;
  int first_slice_kept = 0;
  int slices = 0, lost = 0;
};

bool IsSlice(const std::vector<uint8_t>& nal) {
  const uint8_t t = NalType(nal);
  return t == 1 || t == 5;
}

Dropped DropSlices(const std::vector<uint8_t>& clean, double loss, uint32_t seed) {
  const std::vector<AvcAccessUnit> units = SplitUnits(clean);
  Dropped d;
  for (const AvcAccessUnit& au : units)
    for (const auto& nal : NalUnits(au.bytes)) d.slices += IsSlice(nal);
  std::vector<int> order(d.slices);
  for (int i = 0; i < d.slices; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::vector<bool> drop(d.slices, false);
  d.lost = static_cast<int>(d.slices * loss + 0.5);
  for (int i = 0; i < d.lost; ++i) drop[order[i]] = true;
  int index = 0;
  for (const AvcAccessUnit& au : units) {
    std::vector<uint8_t> kept;
    bool first = true;
    for (const auto& nal : NalUnits(au.bytes)) {
      if (IsSlice(nal)) {
        const bool dropped = drop[index++];
        if (first && !dropped) d.first_slice_kept++;
        first = false;
        if (dropped) continue;
      }
      Append(&kept, nal);
    }
    Append(&d.stream, kept);
    if (!kept.empty()) d.units.push_back(std::move(kept));
  }
  return d;
}

struct Clips {
  TempDir dir;
  std::vector<uint8_t> cif, small;  // 352x288 and 176x144

  static const Clips& Get() {
    static const Clips c;
    return c;
  }

 private:
  Clips() {
    if (!HaveJudges()) return;
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 20 "
        "-pix_fmt yuv420p " +
        dir.File("cif.y4m"));
    RunCommand("x264 --quiet --bframes 2 --slice-max-mbs 40 --qp 28 -o " + dir.File("cif.264") +
               " " + dir.File("cif.y4m") + " 2>/dev/null");
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 10 "
        "-pix_fmt yuv420p " +
        dir.File("small.y4m"));
    RunCommand("x264 --quiet --bframes 2 --slices 3 --ref 2 --qp 30 -o " + dir.File("small.264") +
               " " + dir.File("small.y4m") + " 2>/dev/null");
    cif = ReadBytes(dir.File("cif.264"));
    small = ReadBytes(dir.File("small.264"));
  }
};

// Luma PSNR of a raw I420 file against another, by ffmpeg's psnr filter.
double LumaPsnr(const std::string& a, const std::string& b, const std::string& size) {
  const std::string raw = "-f rawvideo -pix_fmt yuv420p -s " + size + " -i ";
  const std::string out =
      Capture("ffmpeg -nostdin -v info " + raw + a + " " + raw + b + " -lavfi psnr -f null - 2>&1");
  const size_t at = out.rfind("PSNR y:");
  if (at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + 7);
}

TEST(H264DecConcealOracle, TenPercentOfSlicesLostStaysWithinThreeDbOfFfmpeg) {
  REQUIRE_JUDGES();
  const Clips& c = Clips::Get();
  ASSERT_FALSE(c.cif.empty());
  const Dropped d = DropSlices(c.cif, 0.10, 7);
  const std::string damaged = c.dir.File("cif_damaged.264");
  WriteBytes(damaged, d.stream);
  const std::string clean_yuv = c.dir.File("cif_clean.yuv");
  const std::string ffmpeg_yuv = c.dir.File("cif_ffmpeg.yuv");
  const std::string ours_yuv = c.dir.File("cif_ours.yuv");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + c.dir.File("cif.264") +
                       " -f rawvideo -pix_fmt yuv420p " + clean_yuv),
            0);
  RunCommand("ffmpeg -nostdin -v quiet -y -i " + damaged + " -f rawvideo -pix_fmt yuv420p " +
             ffmpeg_yuv);
  RunCommand(DecoderPath() + " -i " + damaged + " --conceal 4 -f yuv --quiet -o " + ours_yuv);
  const double ffmpeg = LumaPsnr(ffmpeg_yuv, clean_yuv, "352x288");
  const double ours = LumaPsnr(ours_yuv, clean_yuv, "352x288");
  ASSERT_GT(ffmpeg, 0);
  EXPECT_GE(ours, ffmpeg - 3.0) << "ours " << ours << " dB, ffmpeg " << ffmpeg << " dB";
  // Without concealment our pictures keep whatever the buffers held.
  std::printf("luma PSNR with %d of %d slices lost: ours %.2f dB, ffmpeg %.2f dB\n", d.lost,
              d.slices, ours, ffmpeg);
}

struct Damage {
  std::string what;
  std::vector<std::vector<uint8_t>> units;
  int first_slice_kept;  // -1: not known
};

std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  for (const AvcAccessUnit& au : SplitUnits(stream))
    if (au.has_picture) out.push_back(au.bytes);
  return out;
}

std::vector<Damage> DamagedSmallStreams() {
  const Clips& c = Clips::Get();
  std::vector<Damage> out;
  for (uint32_t seed : {1u, 2u}) {
    const Dropped d = DropSlices(c.small, 0.25, seed);
    out.push_back({"slices dropped, seed " + std::to_string(seed), d.units, d.first_slice_kept});
  }
  const std::string in = c.dir.File("small.264");
  for (const char* bsf : {"noise=amount=64", "noise=dropamount=4"}) {
    const std::string out_path = c.dir.File("noise.264");
    RunCommand("ffmpeg -nostdin -v quiet -y -i " + in + " -c copy -bsf:v " + bsf + " -f h264 " +
               out_path);
    out.push_back({bsf, Units(ReadBytes(out_path)), -1});
  }
  for (uint32_t seed : {3u, 4u}) {
    std::vector<uint8_t> b = c.small;
    std::mt19937 rng(seed);
    for (int i = 0; i < 30; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    out.push_back({"bit flips, seed " + std::to_string(seed), Units(b), -1});
  }
  for (double keep : {0.37, 0.81}) {
    std::vector<uint8_t> b(c.small.begin(),
                           c.small.begin() + static_cast<long>(c.small.size() * keep));
    out.push_back({"truncated to " + std::to_string(keep), Units(b), -1});
  }
  return out;
}

TEST(H264DecConcealOracle, DamagedStreamsGiveOnlyDocumentedResults) {
  REQUIRE_JUDGES();
  ASSERT_FALSE(Clips::Get().small.empty());
  for (const Damage& d : DamagedSmallStreams()) {
    ASSERT_FALSE(d.units.empty()) << d.what;
    for (int run = 0; run < 8; ++run) {
      const int mode = 1 + run % 4, threads = run < 4 ? 1 : 4;
      TestDecoder dec(176, 144, 4, true, mode, threads);
      ASSERT_EQ(dec.create_result(), 1);
      for (const auto& au : d.units) {
        const int32_t r = dec.Decode(au);
        EXPECT_TRUE(r == kOk || r == kStream) << d.what << " mode " << mode;
      }
      dec.Wait();
      int output = 0;
      for (const Picture& p : dec.pictures()) {
        EXPECT_TRUE(p.result == kOk || p.result == kStream || p.result == kDamaged)
            << d.what << " mode " << mode << " result " << std::hex << p.result;
        if (p.result == kStream) continue;
        output++;
        int lost = 0;
        for (uint8_t s : p.map) lost += s & 1;
        EXPECT_EQ(lost, p.concealed) << d.what << " mode " << mode;
        if (p.concealed > 0) {
          EXPECT_EQ(p.result, kDamaged) << d.what << " mode " << mode;
        }
      }
      if (d.first_slice_kept >= 0) {
        EXPECT_GE(output, d.first_slice_kept) << d.what << " mode " << mode;
      }
    }
  }
}

// Hash column of framemd5 lines.
std::vector<std::string> Hashes(const std::string& lines) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end - at);
    out.push_back(line.substr(line.rfind(',') + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// A P picture turned into an IDR slice with a non-zero frame_num fails its
// frame thread before its lists: the pool fails for good, and the tool, as a
// player must, starts a new decoder at the next IDR and counts the restart.
TEST(H264DecConcealOracle, ToolRestartsAfterTheFailedPoolAtTheNextIdr) {
  REQUIRE_JUDGES();
  const Clips& c = Clips::Get();
  const std::string y4m = c.dir.File("gop.y4m"), clean = c.dir.File("gop.264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 24 -pix_fmt yuv420p " +
                       y4m),
            0);
  ASSERT_EQ(RunCommand("x264 --quiet --bframes 0 --keyint 8 --min-keyint 8 --qp 30 -o " + clean +
                       " " + y4m + " 2>/dev/null"),
            0);
  std::vector<uint8_t> broken;
  int index = 0;
  for (const AvcAccessUnit& au : SplitUnits(ReadBytes(clean))) {
    if (!au.has_picture) {
      Append(&broken, au.bytes);
      continue;
    }
    for (auto nal : NalUnits(au.bytes)) {
      const size_t h = nal[2] == 1 ? 3 : 4;
      if (index == 3 && NalType(nal) == 1) nal[h] = static_cast<uint8_t>((nal[h] & 0xE0) | 5);
      Append(&broken, nal);
    }
    index++;
  }
  ASSERT_EQ(index, 24);
  const std::string path = c.dir.File("gop_broken.264");
  WriteBytes(path, broken);
  const std::vector<std::string> expected = Hashes(
      Md5Lines(Capture("ffmpeg -nostdin -v error -i " + clean + " -f framemd5 - 2>/dev/null")));
  ASSERT_EQ(expected.size(), 24u);
  const std::string summary =
      Capture(DecoderPath() + " -i " + path + " --threads 3 -f framemd5 -o " +
              c.dir.File("gop.md5") + " 2>&1 >/dev/null");
  EXPECT_NE(summary.find("19 pictures, 5 failed, 0 concealed macroblocks, 1 restarts"),
            std::string::npos)
      << summary;
  const std::vector<uint8_t> ours_bytes = ReadBytes(c.dir.File("gop.md5"));
  const std::vector<std::string> ours =
      Hashes(Md5Lines(std::string(ours_bytes.begin(), ours_bytes.end())));
  ASSERT_EQ(ours.size(), 19u);
  // The first three pictures, then the second and third groups whole.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ours[i], expected[i]) << i;
  for (int i = 8; i < 24; ++i) EXPECT_EQ(ours[i - 5], expected[i]) << i;
}

// Luma PSNR of one I420 picture against another of the same size.
double PictureLumaPsnr(const uint8_t* a, const uint8_t* b, size_t luma) {
  double sse = 0;
  for (size_t i = 0; i < luma; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sse += d * d;
  }
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(luma) / sse);
}

// Streams that lost whole reference pictures (later IDRs, one P picture, the
// first IDR) decode at several concealment modes and thread counts; every
// picture reported good matches ffmpeg's decode of the clean stream within
// 35 dB luma PSNR: one predicted from a picture that was never decoded is
// reported damaged or failed, whatever concealment made of it. The clean
// streams stay good throughout.
TEST(H264DecConcealOracle, PicturesPredictedFromMissingReferencesAreNotReportedGood) {
  REQUIRE_JUDGES();
  const Clips& c = Clips::Get();
  const std::string y4m = c.dir.File("refs.y4m");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 50 -pix_fmt yuv420p " +
                       y4m),
            0);
  constexpr size_t kLuma = 176 * 144, kPicture = kLuma * 3 / 2;
  struct Case {
    const char* what;
    std::vector<int> removed;  // picture indices of the clean stream
  };
  const Case cases[] = {
      {"clean", {}},
      {"IDRs after the first", {20, 40}},
      {"one P picture", {4}},
      {"the first IDR", {0}},
  };
  for (const char* entropy : {"", "--no-cabac "}) {
    const std::string clean = c.dir.File(std::string("refs") + (*entropy ? "_cavlc" : "") + ".264");
    ASSERT_EQ(RunCommand("x264 --quiet --bframes 0 --keyint 20 --min-keyint 20 --qp 26 " +
                         std::string(entropy) + "-o " + clean + " " + y4m + " 2>/dev/null"),
              0);
    const std::string clean_yuv = clean + ".yuv";
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + clean +
                         " -f rawvideo -pix_fmt yuv420p " + clean_yuv),
              0);
    const std::vector<uint8_t> reference = ReadBytes(clean_yuv);
    ASSERT_EQ(reference.size(), 50 * kPicture);
    std::vector<AvcAccessUnit> units = SplitUnits(ReadBytes(clean));
    for (const Case& k : cases) {
      // The kept units and, for each, its picture's clean index; a removed
      // unit's parameter sets go with the next one kept.
      std::vector<std::vector<uint8_t>> kept;
      std::vector<int> index;
      std::vector<uint8_t> sets;
      int picture = 0;
      for (const AvcAccessUnit& au : units) {
        const bool drop = au.has_picture &&
                          std::find(k.removed.begin(), k.removed.end(), picture) != k.removed.end();
        if (!au.has_picture || drop) {
          for (const auto& nal : NalUnits(au.bytes)) {
            if (!IsSlice(nal)) Append(&sets, nal);
          }
        } else {
          Append(&sets, au.bytes);
          kept.push_back(std::move(sets));
          sets.clear();
          index.push_back(picture);
        }
        if (au.has_picture) picture++;
      }
      ASSERT_EQ(picture, 50);
      // Concealment modes and frame threads; without concealment frame
      // threads stop at the first failure.
      const struct { int mode, threads; } runs[] = {{0, 1}, {1, 1}, {4, 1}, {4, 4}};
      for (const auto& run : runs) {
        SCOPED_TRACE(std::string(k.what) + " " + entropy + "mode " + std::to_string(run.mode) +
                     " threads " + std::to_string(run.threads));
        TestDecoder dec(176, 144, 4, true, run.mode, run.threads);
        ASSERT_EQ(dec.create_result(), 1);
        for (const auto& au : kept) dec.Decode(au);
        dec.Wait();
        // One call back per unit, in submission order.
        ASSERT_EQ(dec.pictures().size(), index.size());
        int good = 0;
        for (size_t i = 0; i < index.size(); ++i) {
          const Picture& p = dec.pictures()[i];
          if (p.result != kOk) continue;
          ++good;
          ASSERT_EQ(p.yuv.size(), kPicture);
          const double psnr =
              PictureLumaPsnr(p.yuv.data(), reference.data() + index[i] * kPicture, kLuma);
          EXPECT_GE(psnr, 35.0) << "picture " << index[i] << " reported good";
        }
        if (k.removed.empty()) {
          EXPECT_EQ(good, 50);
        }
      }
    }
  }
}

// A damaged copy of a clean stream: the units kept (a unit whose slices all
// went carries its parameter sets to the next one kept) and, for each, its
// picture's decode index in the clean stream.
struct Kept {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> picture;
};

// `drop(picture, slice)` says which slices go (indices in decode order).
template <typename Drop>
Kept DropFromUnits(const std::vector<AvcAccessUnit>& units, Drop drop) {
  Kept k;
  std::vector<uint8_t> carried;
  int picture = 0;
  for (const AvcAccessUnit& au : units) {
    std::vector<uint8_t> bytes = std::move(carried);
    carried.clear();
    int slice = 0;
    bool any = false;
    for (const auto& nal : NalUnits(au.bytes)) {
      if (IsSlice(nal)) {
        if (!au.has_picture || drop(picture, slice++)) continue;
        any = true;
      }
      Append(&bytes, nal);
    }
    if (any) {
      k.units.push_back(std::move(bytes));
      k.picture.push_back(picture);
    } else {
      carried = std::move(bytes);
    }
    if (au.has_picture) picture++;
  }
  return k;
}

// A clean x264 stream, ffmpeg's decode of it (display order, cropped to the
// display size) and, for each picture in decode order, its display index,
// found by matching our decode of the clean stream to ffmpeg's frame by
// frame (bit-exact on clean streams).
struct Judged {
  std::vector<AvcAccessUnit> units;
  std::vector<uint8_t> reference;
  std::vector<int> display;
  int width = 0, height = 0, coded_height = 0;
  size_t luma() const { return static_cast<size_t>(width) * height; }
  size_t frame() const { return luma() * 3 / 2; }
};

void JudgeClean(const std::string& clean, int width, int height, Judged* j) {
  j->width = width;
  j->height = height;
  j->coded_height = (height + 15) / 16 * 16;
  j->units = SplitUnits(ReadBytes(clean));
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + clean +
                       " -f rawvideo -pix_fmt yuv420p " + clean + ".yuv"),
            0);
  j->reference = ReadBytes(clean + ".yuv");
  ASSERT_EQ(j->reference.size(), j->units.size() * j->frame());
  TestDecoder dec(width, j->coded_height, 4, true);
  ASSERT_EQ(dec.create_result(), 1);
  for (const AvcAccessUnit& au : j->units) dec.Decode(au.bytes);
  dec.Wait();
  ASSERT_EQ(dec.pictures().size(), j->units.size());
  for (const Picture& p : dec.pictures()) {
    ASSERT_EQ(p.result, kOk);
    int found = -1;
    for (size_t k = 0; k < j->units.size() && found < 0; ++k) {
      if (std::equal(p.yuv.begin(), p.yuv.begin() + static_cast<long>(j->luma()),
                     j->reference.begin() + static_cast<long>(k * j->frame()))) {
        found = static_cast<int>(k);
      }
    }
    ASSERT_GE(found, 0) << "clean picture " << j->display.size() << " differs from ffmpeg's";
    j->display.push_back(found);
  }
}

// Decodes the kept units; returns, per kept unit, whether its picture was
// reported good, and counts a picture reported good under 35 dB luma PSNR
// against ffmpeg's clean decode as a failure of the test.
std::vector<bool> DecodeAndJudge(const Judged& j, const Kept& k, int mode, int threads) {
  TestDecoder dec(j.width, j.coded_height, 4, true, mode, threads);
  EXPECT_EQ(dec.create_result(), 1);
  for (const auto& au : k.units) dec.Decode(au);
  dec.Wait();
  std::vector<bool> good;
  EXPECT_EQ(dec.pictures().size(), k.units.size());
  if (dec.pictures().size() != k.units.size()) return good;
  for (size_t i = 0; i < k.units.size(); ++i) {
    const Picture& p = dec.pictures()[i];
    good.push_back(p.result == kOk);
    if (p.result != kOk) continue;
    const int shown = j.display[k.picture[i]];
    const double psnr =
        PictureLumaPsnr(p.yuv.data(), j.reference.data() + shown * j.frame(), j.luma());
    EXPECT_GE(psnr, 35.0) << "picture " << k.picture[i] << " (shown " << shown << ") reported good";
  }
  return good;
}

// The RBSP of a NAL unit (with its start code), read bit by bit.
struct RbspBits {
  uint8_t header = 0;
  std::vector<uint8_t> rbsp;
  size_t bit = 0;
  explicit RbspBits(const std::vector<uint8_t>& nal) {
    const size_t h = nal[2] == 1 ? 3 : 4;
    header = nal[h];
    for (size_t i = h + 1; i < nal.size(); ++i) {
      if (i >= h + 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      rbsp.push_back(nal[i]);
    }
  }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      const uint8_t byte = bit / 8 < rbsp.size() ? rbsp[bit / 8] : 0;
      v = (v << 1) | ((byte >> (7 - bit % 8)) & 1);
    }
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }
};

uint32_t SliceTypeOf(const std::vector<uint8_t>& nal) {
  RbspBits b(nal);
  b.ue();  // first_mb_in_slice
  return b.ue();
}

// The clean stream's pictures in decode order whose first slice is of `type`
// (NAL unit type 5: IDR; slice type 2 or 7: I).
std::vector<int> PicturesOfType(const std::vector<AvcAccessUnit>& units, bool idr) {
  std::vector<int> out;
  int picture = 0;
  for (const AvcAccessUnit& au : units) {
    if (!au.has_picture) continue;
    for (const auto& nal : NalUnits(au.bytes)) {
      if (!IsSlice(nal)) continue;
      if (idr ? NalType(nal) == 5 : SliceTypeOf(nal) % 5 == 2) out.push_back(picture);
      break;
    }
    picture++;
  }
  return out;
}

// A CABAC 640x360 stream with B pictures (x264's default pyramid) that lost
// two of its three IDRs: every picture reported good, in display order
// mapped to ffmpeg's clean decode, is within 35 dB.
TEST(H264DecConcealOracle, BPicturesAfterMissingIdrsAreNotReportedGood) {
  REQUIRE_JUDGES();
  const Clips& c = Clips::Get();
  const std::string y4m = c.dir.File("b360.y4m"), clean = c.dir.File("b360.264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
                       "-frames:v 36 -pix_fmt yuv420p " +
                       y4m),
            0);
  ASSERT_EQ(RunCommand("x264 --quiet --bframes 3 --keyint 12 --min-keyint 12 --qp 26 -o " + clean +
                       " " + y4m + " 2>/dev/null"),
            0);
  Judged j;
  JudgeClean(clean, 640, 360, &j);
  if (HasFatalFailure()) return;
  const std::vector<int> idrs = PicturesOfType(j.units, true);
  ASSERT_EQ(idrs.size(), 3u);
  const Kept k = DropFromUnits(
      j.units, [&](int picture, int) { return picture == idrs[1] || picture == idrs[2]; });
  const struct { int mode, threads; } runs[] = {{0, 1}, {4, 4}};
  for (const auto& run : runs) {
    SCOPED_TRACE("mode " + std::to_string(run.mode) + " threads " + std::to_string(run.threads));
    const std::vector<bool> good = DecodeAndJudge(j, k, run.mode, run.threads);
    // The first group decodes whole.
    for (size_t i = 0; i < good.size() && k.picture[i] < idrs[1]; ++i) EXPECT_TRUE(good[i]) << i;
  }
}

// A reference picture that lost one slice is concealed (or, without
// concealment, left as it is): the pictures predicted from it, and from
// those, are reported damaged until they predict from clean pictures again
// (the next I picture here). 16 variants of lost slices in P and I
// pictures per entropy coder, every concealment mode run at 1 and 4 frame
// threads; judged per picture against ffmpeg's decode of the clean stream.
TEST(H264DecConcealOracle, DamageSpreadsFromConcealedReferencesUntilCleanAgain) {
  REQUIRE_JUDGES();
  const Clips& c = Clips::Get();
  const std::string y4m = c.dir.File("spread.y4m"), qpfile = c.dir.File("spread.qp");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 30 -pix_fmt yuv420p " +
                       y4m),
            0);
  // Non-IDR I pictures at 10 and 20, one reference: after them the chain
  // is clean again.
  WriteBytes(qpfile, {'1', '0', ' ', 'i', '\n', '2', '0', ' ', 'i', '\n'});
  for (const char* entropy : {"", "--no-cabac "}) {
    const std::string clean =
        c.dir.File(std::string("spread") + (*entropy ? "_cavlc" : "") + ".264");
    ASSERT_EQ(
        RunCommand("x264 --quiet --bframes 0 --ref 1 --slices 4 --keyint 200 "
                   "--min-keyint 100 --qpfile " +
                   qpfile + " --qp 26 " + entropy + "-o " + clean + " " + y4m + " 2>/dev/null"),
        0);
    Judged j;
    JudgeClean(clean, 176, 144, &j);
    if (HasFatalFailure()) return;
    const std::vector<int> intra = PicturesOfType(j.units, false);
    ASSERT_EQ(intra, (std::vector<int>{0, 10, 20}));
    std::mt19937 rng(*entropy ? 11 : 12);
    for (int variant = 0; variant < 16; ++variant) {
      // A P or I picture before the last I picture, one of its 4 slices.
      const int lost_picture = 1 + static_cast<int>(rng() % 18);
      const int lost_slice = static_cast<int>(rng() % 4);
      const Kept k = DropFromUnits(j.units, [&](int picture, int slice) {
        return picture == lost_picture && slice == lost_slice;
      });
      const int clean_from = lost_picture < 10 ? 10 : 20;
      const struct { int mode, threads; } runs[] = {{0, 1}, {1, 1}, {4, 4}};
      for (const auto& run : runs) {
        SCOPED_TRACE(std::string(entropy) + "picture " + std::to_string(lost_picture) + " slice " +
                     std::to_string(lost_slice) + " mode " + std::to_string(run.mode) +
                     " threads " + std::to_string(run.threads));
        const std::vector<bool> good = DecodeAndJudge(j, k, run.mode, run.threads);
        ASSERT_EQ(good.size(), 30u);
        for (int i = 0; i < 30; ++i) {
          // Before the loss and from the next I picture on: good.
          if (i < lost_picture || i >= clean_from) {
            EXPECT_TRUE(good[i]) << "picture " << i;
          }
        }
        EXPECT_FALSE(good[lost_picture]);
      }
    }
  }
}

// Sets gaps_in_frame_num_value_allowed_flag in the unit's SPS (rewritten
// through its RBSP, emulation prevention redone).
void AllowFrameNumGaps(std::vector<uint8_t>* unit) {
  std::vector<uint8_t> out;
  for (const auto& nal : NalUnits(*unit)) {
    if (NalType(nal) != 7) {
      Append(&out, nal);
      continue;
    }
    RbspBits b(nal);
    const uint32_t profile = b.u(8);
    b.u(16);
    b.ue();  // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
      if (b.ue() == 3) b.u(1);
      b.ue();
      b.ue();
      b.u(1);
      ASSERT_EQ(b.u(1), 0u);  // x264 writes no scaling matrices by default
    }
    b.ue();  // log2_max_frame_num_minus4
    const uint32_t poc_type = b.ue();
    ASSERT_NE(poc_type, 1u);
    if (poc_type == 0) b.ue();
    b.ue();  // max_num_ref_frames
    b.rbsp[b.bit / 8] |= static_cast<uint8_t>(0x80 >> (b.bit % 8));
    Append(&out, Nal(b.header >> 5, 7, b.rbsp));
  }
  *unit = std::move(out);
}

// A stream that allows frame_num gaps lost reference pictures: the decoder
// makes the gap frames as the standard says (they take their places in the
// sliding window) and reports damaged only the pictures predicted from
// them, never the ones after for the gap alone (here the I picture that
// follows and the pictures predicted from it).
TEST(H264DecConcealOracle, FrameNumGapsOfAStreamThatAllowsThemDamageOnlyWhatUsesThem) {
  REQUIRE_JUDGES();
  const Clips& c = Clips::Get();
  const std::string y4m = c.dir.File("gaps.y4m"), qpfile = c.dir.File("gaps.qp"),
                    clean = c.dir.File("gaps.264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 40 -pix_fmt yuv420p " +
                       y4m),
            0);
  WriteBytes(qpfile, {'2', '0', ' ', 'i', '\n'});
  ASSERT_EQ(RunCommand("x264 --quiet --bframes 0 --ref 1 --keyint 200 --min-keyint 100 --qpfile " +
                       qpfile + " --qp 26 -o " + clean + " " + y4m + " 2>/dev/null"),
            0);
  Judged j;
  JudgeClean(clean, 176, 144, &j);
  if (HasFatalFailure()) return;
  AllowFrameNumGaps(&j.units[0].bytes);
  if (HasFatalFailure()) return;
  const struct {
    std::vector<int> removed;
    std::vector<std::pair<int, int>> damaged;  // pictures reported damaged: [first, end)
  } cases[] = {
      {{19}, {}},          // the gap frame is never used: the I picture comes next
      {{18, 19}, {}},      // two gap frames
      {{10}, {{11, 20}}},  // the pictures up to the I picture predict from it
      {{5, 25}, {{6, 20}, {26, 40}}},
  };
  for (const auto& k : cases) {
    const Kept kept = DropFromUnits(j.units, [&](int picture, int) {
      return std::find(k.removed.begin(), k.removed.end(), picture) != k.removed.end();
    });
    const struct { int mode, threads; } runs[] = {{0, 1}, {4, 1}, {4, 4}};
    for (const auto& run : runs) {
      SCOPED_TRACE("removed " + std::to_string(k.removed[0]) + " mode " + std::to_string(run.mode) +
                   " threads " + std::to_string(run.threads));
      const std::vector<bool> good = DecodeAndJudge(j, kept, run.mode, run.threads);
      ASSERT_EQ(good.size(), kept.picture.size());
      for (size_t i = 0; i < good.size(); ++i) {
        const int p = kept.picture[i];
        bool damaged = false;
        for (const auto& [first, end] : k.damaged) damaged = damaged || (p >= first && p < end);
        EXPECT_EQ(good[i], !damaged) << "picture " << p;
      }
    }
  }
}

}  // namespace
}  // namespace qv::h264test
