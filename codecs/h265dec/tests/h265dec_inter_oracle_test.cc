// Outside judges of P and B pictures: x265 (through ffmpeg's libx265) makes a
// matrix of small clips at test time, with deblocking and SAO on unless a
// clip turns them off; ffmpeg's framemd5 judges hevcdec's pictures with the
// vector kernels and with the plain ones, every picture matches its MD5
// decoded-picture-hash SEI, and libde265 decodes the same pictures.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "h265_test_util.h"

namespace qv::h265test {

namespace {

bool HaveJudges() {
  return qv_testing::HaveProgram("ffmpeg") &&
         Capture("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") != std::string::npos;
}

#define REQUIRE_JUDGES() QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg with libx265")

struct Clip {
  std::string name;
  std::string source;
  std::string params;
  // ffmpeg 5.1 decodes a few chroma samples of cu_lossless differently
  // from the encoder's own picture hashes and from libde265 (both of which
  // agree with ours), libde265 fails the hashes of slices4 (which ffmpeg
  // and ours match): such a clip is judged by the other two.
  bool ffmpeg_differs = false;
  bool de265_differs = false;
  std::string ffmpeg_md5;
  int pictures = 0;
};

const char* kBase = "log-level=0:hash=1:scenecut=0";

class Streams {
 public:
  static Streams& Get() {
    static Streams s;
    return s;
  }
  const TempDir& dir() const { return dir_; }
  const std::vector<Clip>& clips() const { return clips_; }
  std::string Path(const std::string& name) const { return dir_.File(name + ".hevc"); }

 private:
  Streams() {
    if (!HaveJudges()) return;
    struct Source {
      const char* name;
      const char* lavfi;
      int frames;
    };
    // 208x120 and 176x136 are not multiples of any CTB size; "far" moves
    // its content far past the edges of a small picture.
    const Source sources[] = {
        {"s208", "testsrc2=size=208x120:rate=25", 12},
        {"fade", "testsrc2=size=176x136:rate=25,fade=in:0:6,fade=out:6:6", 12},
        {"far", "testsrc2=size=208x120:rate=25,scroll=h=0.23:v=-0.17", 10}};
    for (const Source& src : sources) {
      RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"") + src.lavfi +
                 "\" -frames:v " + std::to_string(src.frames) + " -pix_fmt yuv420p " +
                 dir_.File(std::string(src.name) + ".y4m"));
    }
    for (int b : {0, 1, 3, 8}) {
      Add("b" + std::to_string(b) + "_pyramid", "s208",
          "bframes=" + std::to_string(b) + ":b-pyramid=1:b-adapt=0");
      Add("b" + std::to_string(b) + "_flat", "s208",
          "bframes=" + std::to_string(b) + ":b-pyramid=0:b-adapt=0");
    }
    for (int r : {1, 3, 6}) Add("ref" + std::to_string(r), "s208", "ref=" + std::to_string(r));
    Add("rect", "s208", "rect=1:amp=0");
    Add("amp", "s208", "rect=1:amp=1");
    for (int m : {1, 2, 5})
      Add("merge" + std::to_string(m), "s208", "max-merge=" + std::to_string(m));
    Add("weightp", "fade", "weightp=1:bframes=0");
    Add("weightb", "fade", "weightp=1:weightb=1:bframes=3");
    Add("no_tmvp", "s208", "temporal-mvp=0");
    Add("slices4", "s208", "slices=4", false, true);
    Add("wpp", "s208", "wpp=1:bframes=2");
    Add("deblock_m6", "s208", "deblock=-6,-6");
    Add("deblock_6", "s208", "deblock=6,6");
    Add("deblock_2_m3", "s208", "deblock=2,-3");
    // x265 stalls with SAO left on without deblocking.
    Add("no_deblock", "s208", "no-deblock=1:no-sao=1");
    for (int s = 1; s <= 4; ++s)
      Add("ssao" + std::to_string(s), "s208", "selective-sao=" + std::to_string(s));
    Add("no_sao", "s208", "no-sao=1");
    for (int t = 1; t <= 4; ++t)
      Add("limit_tu" + std::to_string(t), "s208", "limit-tu=" + std::to_string(t));
    Add("tskip", "s208", "tskip=1");
    Add("open_gop", "s208", "open-gop=1:keyint=5:min-keyint=5:bframes=3");
    Add("radl", "s208", "radl=2:keyint=6:min-keyint=6:bframes=3");
    Add("temporal_layers", "s208", "temporal-layers=1");
    Add("poc_lsb4", "s208", "log2-max-poc-lsb=4:bframes=4");
    Add("far", "far", "merange=64:bframes=2:ref=2");
    Add("ctu32_cu8", "s208", "ctu=32:min-cu-size=8:bframes=3");
    Add("lossless", "s208", "lossless=1:bframes=2");
    Add("ctu16", "s208", "ctu=16:bframes=3");
    Add("cu_lossless", "s208", "cu-lossless=1", true);
    // One encoder a process, four at a time: many x265 instances in one
    // ffmpeg can stall.
    std::string enc;
    for (size_t i = 0; i < clips_.size(); ++i) {
      enc += "timeout -s KILL 120 ffmpeg -nostdin -v error -y -i " +
             dir_.File(clips_[i].source + ".y4m") + " -c:v libx265 -x265-params " + kBase + ":" +
             clips_[i].params + " -f hevc " + Path(clips_[i].name) + " 2>/dev/null " +
             (i % 4 == 3 ? "; wait; " : "& ");
    }
    RunCommand(enc + "wait");
    std::string dec = "ffmpeg -nostdin -v error -y";
    for (const Clip& c : clips_) dec += " -i " + Path(c.name);
    for (size_t i = 0; i < clips_.size(); ++i)
      dec += " -map " + std::to_string(i) + ":v -f framemd5 " + dir_.File(clips_[i].name + ".md5");
    RunCommand(dec);
    for (Clip& c : clips_) {
      const std::vector<uint8_t> b = ReadBytes(dir_.File(c.name + ".md5"));
      c.ffmpeg_md5 = Md5Lines(std::string(b.begin(), b.end()));
      c.pictures = static_cast<int>(std::count(c.ffmpeg_md5.begin(), c.ffmpeg_md5.end(), '\n'));
    }
  }

  void Add(const std::string& name, const std::string& source, const std::string& params,
           bool ffmpeg_differs = false, bool de265_differs = false) {
    clips_.push_back(Clip{name, source, params, ffmpeg_differs, de265_differs, "", 0});
  }

  TempDir dir_;
  std::vector<Clip> clips_;
};

std::string Ours(const std::string& path, const std::string& env, const std::string& args = "") {
  return Md5Lines(Capture(env + " " HEVCDEC_PATH " -i " + path + " -f framemd5 --quiet " + args +
                          " 2>/dev/null"));
}

TEST(H265DecInterOracle, EveryClipEqualsFfmpegWithBothKernelSets) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  ASSERT_GE(s.clips().size(), 40u);
  for (const Clip& c : s.clips()) {
    SCOPED_TRACE(c.name + " (" + c.params + ")");
    ASSERT_GE(c.pictures, 10);
    const std::string ours = Ours(s.Path(c.name), "");
    EXPECT_EQ(Ours(s.Path(c.name), "QV_KERNELS=plain"), ours);
    if (c.ffmpeg_differs) {
      EXPECT_NE(ours, c.ffmpeg_md5) << "ffmpeg agrees now: judge this clip by it";
      EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), c.pictures);
    } else {
      EXPECT_EQ(ours, c.ffmpeg_md5);
    }
  }
}

// Frame threads give the single thread's pictures, which are ffmpeg's: every
// clip with 4 threads, a few of each kind with 2, 3 and 8.
TEST(H265DecInterOracle, FrameThreadsGiveFfmpegsPictures) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  for (const Clip& c : s.clips()) {
    if (c.ffmpeg_differs) continue;
    SCOPED_TRACE(c.name + " (" + c.params + ")");
    EXPECT_EQ(Ours(s.Path(c.name), "", "--threads 4"), c.ffmpeg_md5);
  }
  for (const char* name : {"b3_pyramid", "wpp", "open_gop", "far"}) {
    const Clip* clip = nullptr;
    for (const Clip& c : s.clips())
      if (c.name == name) clip = &c;
    ASSERT_NE(clip, nullptr) << name;
    for (const char* threads : {"--threads 2", "--threads 3", "--threads 8"}) {
      SCOPED_TRACE(std::string(name) + " " + threads);
      EXPECT_EQ(Ours(s.Path(name), "", threads), clip->ffmpeg_md5);
    }
  }
}

TEST(H265DecInterOracle, EveryPictureMatchesItsHashAndLibde265) {
  REQUIRE_JUDGES();
  QV_JUDGED_BY_LIBRARY("libde265");
  const Streams& s = Streams::Get();
  for (const Clip& c : s.clips()) {
    SCOPED_TRACE(c.name + " (" + c.params + ")");
    const std::string err = Capture(std::string(HEVCDEC_PATH) + " -i " + s.Path(c.name) +
                                    " -f framemd5 -o /dev/null --verify-hash 2>&1; echo exit=$?");
    EXPECT_NE(err.find(" " + std::to_string(c.pictures) + " hashes checked, 0 mismatched"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("exit=0"), std::string::npos) << err;
    // libde265 keeps the last picture of a reordered stream to itself:
    // every picture it gives equals ours.
    if (c.de265_differs) continue;
    const De265Result d = De265Decode(ReadBytes(s.Path(c.name)));
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.hash_mismatches, 0);
    EXPECT_GE(d.pictures, c.pictures - 1);
    const std::string ours = HashesOf(Ours(s.Path(c.name), ""));
    EXPECT_EQ(ours.substr(0, d.hashes.size()), d.hashes);
  }
}

// Damaged copies of P/B clips (ffmpeg's noise filter over their bytes, a
// different amount a copy so each is hit elsewhere) decode to the end under
// the sanitizers: every access unit decoded or refused with a code, no
// report. QV_H265_NOISE_COPIES sets the copies a clip (4; 250 makes the
// 1000-copy run).
TEST(H265DecInterOracle, NoiseDamagedCopiesDecodeWithoutAFault) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  const char* env = std::getenv("QV_H265_NOISE_COPIES");
  const int copies = env != nullptr ? std::max(1, std::atoi(env)) : 4;
  int decoded = 0;
  for (const char* name : {"b3_pyramid", "weightb", "wpp", "slices4"}) {
    for (int first = 0; first < copies; first += 50) {
      const int n = std::min(50, copies - first);
      std::string make = "ffmpeg -nostdin -v error -y -i " + s.Path(name);
      std::string decode;
      for (int k = first; k < first + n; ++k) {
        const std::string out = s.dir().File(std::string("noise_") + name + std::to_string(k));
        make += " -map 0 -c copy -bsf:v noise=amount=" + std::to_string(300 + 37 * k) +
                " -f hevc " + out;
        decode += std::string(HEVCDEC_PATH) + " -i " + out +
                  " -f framemd5 -o /dev/null --quiet 2>&1; echo \"exit=$?\"; ";
      }
      RunCommand(make);
      const std::string log = Capture(decode);
      SCOPED_TRACE(std::string(name) + " copies from " + std::to_string(first));
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
      size_t at = 0;
      while ((at = log.find("exit=", at)) != std::string::npos) {
        const int code = std::atoi(log.c_str() + at + 5);
        EXPECT_TRUE(code >= 0 && code <= 2) << log;
        decoded++;
        at += 5;
      }
    }
  }
  EXPECT_EQ(decoded, 4 * copies);
}

// A P picture whose reference was lost: it is refused with 0x80000004 (no
// concealment) and the pictures before it equal ffmpeg's.
TEST(H265DecInterOracle, LostReferenceIsRefused) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  const std::vector<uint8_t> bytes = ReadBytes(s.Path("b0_flat"));
  qv::HevcAccessUnitSplitter splitter;
  splitter.Push(bytes.data(), bytes.size());
  splitter.Finish();
  std::vector<uint8_t> cut;
  qv::HevcAccessUnit au;
  int pictures = 0;
  while (splitter.Next(&au)) {
    if (au.has_picture && pictures++ == 3) continue;  // the fourth picture is lost
    cut.insert(cut.end(), au.bytes.begin(), au.bytes.end());
  }
  const std::string path = s.dir().File("lost_ref.hevc");
  WriteBytes(path, cut);
  const std::string err = Capture(std::string(HEVCDEC_PATH) + " -i " + path + " -f framemd5 -o " +
                                  path + ".md5 2>&1; echo exit=$?");
  EXPECT_NE(err.find("access unit 3 failed (0x80000004)"), std::string::npos) << err;
  EXPECT_NE(err.find("exit=1"), std::string::npos) << err;
  const std::vector<uint8_t> ours = ReadBytes(path + ".md5");
  const std::string lines = Md5Lines(std::string(ours.begin(), ours.end()));
  const Clip* clip = nullptr;
  for (const Clip& c : s.clips())
    if (c.name == "b0_flat") clip = &c;
  ASSERT_NE(clip, nullptr);
  size_t three = 0;
  for (int i = 0; i < 3; ++i) three = clip->ffmpeg_md5.find('\n', three) + 1;
  EXPECT_EQ(lines.substr(0, three), clip->ffmpeg_md5.substr(0, three));
}

// A lost picture with frame threads: the picture predicted from it fails,
// the decoder refuses what follows, and hevcdec starts a new one at the next
// IRAP picture, whose pictures are ffmpeg's again; one thread gives the same
// pictures without a restart.
TEST(H265DecInterOracle, FrameThreadsRestartAtTheNextIrapAfterALoss) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  const std::string clean = s.dir().File("gop10.hevc"), lossy = s.dir().File("gop10_lost.hevc");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 30 -c:v libx265 -x265-params " +
                       std::string(kBase) + ":bframes=0:keyint=10:min-keyint=10 " + clean),
            0);
  const std::string reference =
      Md5Lines(Capture("ffmpeg -nostdin -v error -i " + clean + " -f framemd5 -"));
  const std::vector<uint8_t> bytes = ReadBytes(clean);
  qv::HevcAccessUnitSplitter splitter;
  splitter.Push(bytes.data(), bytes.size());
  splitter.Finish();
  std::vector<uint8_t> cut;
  int pictures = 0;
  for (qv::HevcAccessUnit au; splitter.Next(&au);) {
    if (au.has_picture && pictures++ == 5) continue;
    cut.insert(cut.end(), au.bytes.begin(), au.bytes.end());
  }
  WriteBytes(lossy, cut);
  std::vector<std::string> want;
  {
    std::istringstream in(HashesOf(reference));
    for (std::string line; std::getline(in, line);) want.push_back(line);
  }
  ASSERT_EQ(want.size(), 30u);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const std::string err =
        Capture(std::string(HEVCDEC_PATH) + " -i " + lossy + " --threads " + threads +
                " -f framemd5 -o " + lossy + ".md5 2>&1; echo exit=$?");
    EXPECT_NE(err.find("exit=1"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(threads) == "1" ? "0 restarts" : "1 restarts"),
              std::string::npos)
        << err;
    const std::vector<uint8_t> out = ReadBytes(lossy + ".md5");
    std::istringstream in(HashesOf(Md5Lines(std::string(out.begin(), out.end()))));
    std::vector<std::string> ours;
    for (std::string line; std::getline(in, line);) ours.push_back(line);
    ASSERT_EQ(ours.size(), 25u);
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 5),
              std::vector<std::string>(want.begin(), want.begin() + 5));
    EXPECT_EQ(std::vector<std::string>(ours.begin() + 5, ours.end()),
              std::vector<std::string>(want.begin() + 10, want.end()));
  }
}

// The clips carry the features they are named after.
TEST(H265DecInterOracle, ClipsCarryTheirFeatures) {
  REQUIRE_JUDGES();
  const Streams& s = Streams::Get();
  auto trace = [&](const std::string& n) { return TraceHeaders(s.Path(n)); };
  EXPECT_TRUE(Has(TraceValues(trace("b8_pyramid"), "slice_type"), 0));  // B
  EXPECT_FALSE(Has(TraceValues(trace("b0_flat"), "slice_type"), 0));
  EXPECT_TRUE(Has(TraceValues(trace("amp"), "amp_enabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("merge1"), "five_minus_max_num_merge_cand"), 4));
  EXPECT_TRUE(Has(TraceValues(trace("weightp"), "weighted_pred_flag"), 1));
  EXPECT_FALSE(TraceValues(trace("weightp"), "luma_log2_weight_denom").empty());
  EXPECT_TRUE(Has(TraceValues(trace("weightb"), "weighted_bipred_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("no_tmvp"), "sps_temporal_mvp_enabled_flag"), 0));
  EXPECT_TRUE(Has(TraceValues(trace("wpp"), "entropy_coding_sync_enabled_flag"), 1));
  EXPECT_GE(TraceValues(trace("slices4"), "slice_segment_address").size(), 10u);
  EXPECT_TRUE(Has(TraceValues(trace("no_deblock"), "pps_deblocking_filter_disabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("no_sao"), "sample_adaptive_offset_enabled_flag"), 0));
  EXPECT_TRUE(Has(TraceValues(trace("open_gop"), "nal_unit_type"), 21));  // CRA
  EXPECT_TRUE(Has(TraceValues(trace("temporal_layers"), "nuh_temporal_id_plus1"), 2));
  EXPECT_TRUE(Has(TraceValues(trace("tskip"), "transform_skip_enabled_flag"), 1));
  EXPECT_TRUE(Has(TraceValues(trace("cu_lossless"), "transquant_bypass_enabled_flag"), 1));
}

}  // namespace
}  // namespace qv::h265test
