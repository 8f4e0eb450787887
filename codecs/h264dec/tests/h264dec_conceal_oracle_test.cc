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

}  // namespace
}  // namespace qv::h264test
