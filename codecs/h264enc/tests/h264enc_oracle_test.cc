// The encoder's streams judged by ffmpeg and by our own decoder: every stream
// decodes without a message, and ffmpeg's pictures, h264dec's pictures and
// the encoder's reconstruction are equal picture for picture.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "h264_oracle_util.h"

namespace {

using qv::h264test::Capture;
using qv::h264test::TraceValues;

// The encoder and decoder run here as command line programs, and their files are compared through
// ffmpeg. Source renders a raw clip, EncodeAndJudge encodes it and compares picture hashes, and
// several tests then dump the stream's headers as text to check single fields. Other tests call
// the encoder through Shell or Capture and take its output file apart themselves. The clips and
// streams share one temporary directory for the suite, so file names must not clash between uses
// that differ.
int Shell(const std::string& cmd) { return system(cmd.c_str()); }

// The md5 column of framemd5 lines.
std::vector<std::string> Md5s(const std::string& text) {
  // Lines starting with # are headers; in the rest the hash follows the last comma, padded with
  // spaces. The result keeps one entry per picture in order, so comparing two lists also compares
  // their length and sequence.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(std::remove(md5.begin(), md5.end(), ' '), md5.end());
    out.push_back(md5);
  }
  return out;
}

// ffmpeg traces the parameter sets of the first access unit twice (as extra
// data too): checks compare the set of values where that matters.
bool AllEqual(const std::vector<long>& v, long x) {
  // all_of is true for an empty list, so without the first test a field missing from the trace
  // would pass.
  return !v.empty() && std::all_of(v.begin(), v.end(), [x](long e) { return e == x; });
}

class H264EncOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's files.
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("h264enc_oracle_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    // This also removes the cached clips and streams, so nothing may use the directory after the
    // suite ends.
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { QV_REQUIRE_PROGRAM("ffmpeg"); }

  static std::string File(const std::string& name) { return *dir_ + "/" + name; }

  // I420 made by lavfi once per name.
  static std::string Source(const std::string& name, const std::string& graph, double seconds) {
    // The name alone is the cache key: tests that share one, such as mandel_352, must pass the
    // same graph and duration, or the later one silently gets the earlier clip.
    const std::string path = File(name + ".yuv");
    if (!std::filesystem::exists(path)) {
      // The clip length fixes the picture counts tested later: 0.32 seconds at 25 pictures per
      // second are 8 pictures, and 0.4 seconds are 10.
      const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + graph + "\" -t " +
                              std::to_string(seconds) + " -pix_fmt yuv420p -f rawvideo " + path;
      // ASSERT macros need a void function, so a failure is recorded here and the path is returned
      // anyway.
      EXPECT_EQ(Shell(cmd), 0) << cmd;
    }
    return path;
  }

  // The summary is the encoder's own console output; pictures counts what ffmpeg decoded, not what
  // went in.
  struct Result {
    std::string stream;
    std::string summary;
    size_t pictures = 0;
  };

  // Encodes, then checks the three ways of seeing the pictures agree.
  Result EncodeAndJudge(const std::string& src, const std::string& size, const std::string& args,
                        const std::string& tag) {
    Result r;
    r.stream = File(tag + ".264");
    const std::string recon = File(tag + ".recon.yuv");
    r.summary = Capture(std::string(H264ENC_PATH) + " -i " + src + " -s " + size + " --fps 25 " +
                        args + " --recon " + recon + " -o " + r.stream + " 2>&1");
    EXPECT_NE(r.summary.find("pictures"), std::string::npos) << r.summary;
    // With explode and xerror, ffmpeg treats damage it would otherwise conceal as an error. At
    // this log level a good stream prints nothing, so the output must be empty.
    const std::string errors = Capture("ffmpeg -nostdin -v error -xerror -err_detect +explode -i " +
                                       r.stream + " -f null - 2>&1");
    EXPECT_EQ(errors, "") << tag;
    // Messages are discarded here, because the strict run before has already judged them and they
    // must not mix with the hash lines.
    const auto ffmpeg =
        Md5s(Capture("ffmpeg -nostdin -v error -i " + r.stream + " -f framemd5 - 2>/dev/null"));
    const auto ours = Md5s(Capture(std::string(H264DEC_PATH) + " -i " + r.stream +
                                   " -f framemd5 --quiet 2>/dev/null"));
    // Raw video has no header, so format and size are given by hand. The size is the visible one,
    // so the reconstruction must be written without its padding.
    const auto rec = Md5s(Capture("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s " +
                                  size + " -i " + recon + " -f framemd5 - 2>/dev/null"));
    // Empty lists compare equal, so a run in which each program failed would otherwise pass the
    // comparisons.
    EXPECT_FALSE(ffmpeg.empty()) << tag;
    EXPECT_EQ(ffmpeg, rec) << tag << ": ffmpeg and the reconstruction differ";
    EXPECT_EQ(ffmpeg, ours) << tag << ": ffmpeg and h264dec differ";
    r.pictures = ffmpeg.size();
    return r;
  }

  static std::string* dir_;
};

std::string* H264EncOracle::dir_ = nullptr;

TEST_F(H264EncOracle, EveryOptionAndCoderIsBitExactThreeWays) {
  const std::string qcif = Source("testsrc2_176", "testsrc2=size=176x144:rate=25", 0.4);
  const std::string cif = Source("mandel_352", "mandelbrot=size=352x288:rate=25", 0.32);
  for (int cabac = 0; cabac < 2; ++cabac)
    for (int me = 0; me <= 6; ++me) {
      // The rate control mode follows the parity of the effort level, which covers both modes
      // without doubling the runs. GOP 6 is shorter than the 8 pictures, so the clip holds a
      // second intra start.
      const std::string args = "--kbps 300 --gop 6 --cabac " + std::to_string(cabac) + " --me " +
                               std::to_string(me) + " --rc-mode " + std::to_string(me & 1);
      const std::string tag = "opt_" + std::to_string(cabac) + "_" + std::to_string(me);
      EXPECT_EQ(EncodeAndJudge(cif, "352x288", args, tag + "_cif").pictures, 8u);
      // The smallest size at the two ends of the effort range.
      if (me == 0 || me == 6) {
        EXPECT_EQ(EncodeAndJudge(qcif, "176x144", args, tag + "_qcif").pictures, 10u);
      }
    }
}

TEST_F(H264EncOracle, ScrolledNoisyAndFadingContent) {
  // The scroll moves by about 3.5 samples across and 2 down per picture, and the noise changes
  // with time, so exact matches are rare.
  const std::string scroll =
      Source("scroll_352",
             "testsrc2=size=352x288:rate=25,scroll=h=0.01:v=0.007,noise=alls=12:allf=t", 0.4);
  const std::string fade =
      Source("fade_352", "mandelbrot=size=352x288:rate=25,fade=t=out:st=0:d=0.4", 0.4);
  for (int cabac = 0; cabac < 2; ++cabac) {
    // The option text before the digit is 9 characters long, so substr(9) below yields just 0 or 1
    // for the tag.
    const std::string c = " --cabac " + std::to_string(cabac);
    EncodeAndJudge(scroll, "352x288", "--kbps 600 --me 5" + c, "scroll" + c.substr(9));
    EncodeAndJudge(fade, "352x288", "--kbps 200 --me 4" + c, "fade" + c.substr(9));
  }
}

TEST_F(H264EncOracle, CroppedWideAndHdSizes) {
  const std::string wide = Source("wide", "testsrc2=size=1366x768:rate=25", 0.12);
  const std::string hd = Source("hd", "mandelbrot=size=1280x720:rate=25", 0.12);
  const std::string fhd = Source("fhd", "testsrc2=size=1920x1080:rate=25", 0.08);
  EncodeAndJudge(wide, "1366x768", "--kbps 2000 --cabac 1", "wide");
  EncodeAndJudge(hd, "1280x720", "--kbps 2000 --cabac 0 --me 1", "hd");
  const Result r = EncodeAndJudge(fhd, "1920x1080", "--kbps 4000 --cabac 1", "fhd");
  // trace_headers prints at info level, hence the higher verbosity; copying the stream avoids a
  // decode.
  const std::string trace = Capture("ffmpeg -nostdin -v info -i " + File("wide.264") +
                                    " -c copy -bsf:v trace_headers -f null - 2>&1");
  // 1366 is padded to 1376, and crop offsets count in units of two luma samples: 10 / 2 = 5.
  EXPECT_TRUE(AllEqual(TraceValues(trace, "frame_crop_right_offset"), 5));
  // 86 x 48 = 4128 macroblocks exceed the 3600 that level 3.1 allows per picture, so 3.2 is
  // needed.
  EXPECT_TRUE(AllEqual(TraceValues(trace, "level_idc"), 32));
  // A frame lasts two ticks in H.264, so 90000 / (2 * 1800) gives 25 pictures per second.
  EXPECT_TRUE(AllEqual(TraceValues(trace, "num_units_in_tick"), 1800));
  EXPECT_TRUE(AllEqual(TraceValues(trace, "time_scale"), 90000));
  const std::string t2 = Capture("ffmpeg -nostdin -v info -i " + r.stream +
                                 " -c copy -bsf:v trace_headers -f null - 2>&1");
  EXPECT_TRUE(AllEqual(TraceValues(t2, "level_idc"), 41));
  // 1080 is padded to 1088, and 8 / 2 = 4.
  EXPECT_TRUE(AllEqual(TraceValues(t2, "frame_crop_bottom_offset"), 4));
  const std::string t3 = Capture("ffmpeg -nostdin -v info -i " + File("hd.264") +
                                 " -c copy -bsf:v trace_headers -f null - 2>&1");
  // 80 x 45 = 3600 macroblocks just fit level 3.1, and as both sides are multiples of 16, no
  // cropping is signalled.
  EXPECT_TRUE(AllEqual(TraceValues(t3, "level_idc"), 31));
  EXPECT_TRUE(AllEqual(TraceValues(t3, "frame_cropping_flag"), 0));
}

TEST_F(H264EncOracle, HeadersCarryTheProfileLevelAndSliceValues) {
  const std::string cif = Source("mandel_352", "mandelbrot=size=352x288:rate=25", 0.32);
  // With 8 pictures and GOP 3, the IDR pictures are numbers 0, 3 and 6, which explains the three
  // ids expected below.
  const Result base = EncodeAndJudge(cif, "352x288", "--kbps 512 --cabac 0 --gop 3", "hdr66");
  std::string t = Capture("ffmpeg -nostdin -v info -i " + base.stream +
                          " -c copy -bsf:v trace_headers -f null - 2>&1");
  EXPECT_TRUE(AllEqual(TraceValues(t, "profile_idc"), 66));
  EXPECT_TRUE(AllEqual(TraceValues(t, "constraint_set0_flag"), 1));
  EXPECT_TRUE(AllEqual(TraceValues(t, "constraint_set1_flag"), 1));
  EXPECT_TRUE(AllEqual(TraceValues(t, "constraint_set2_flag"), 0));
  EXPECT_TRUE(AllEqual(TraceValues(t, "constraint_set3_flag"), 0));
  // 396 macroblocks at 25 pictures per second make 9900, above the 6000 of level 1.2 and within
  // the 11880 of level 1.3.
  EXPECT_TRUE(AllEqual(TraceValues(t, "level_idc"), 13));
  // GOP 3: an IDR every third picture with alternating idr_pic_id.
  EXPECT_EQ(TraceValues(t, "idr_pic_id"), std::vector<long>({0, 1, 0}));
  const auto nal_ref = TraceValues(t, "nal_ref_idc");
  EXPECT_FALSE(nal_ref.empty());
  for (long qd : TraceValues(t, "slice_qp_delta")) EXPECT_TRUE(qd >= -10 && qd <= 24) << qd;

  // GOP 1 makes each picture an IDR. H.264 requires neighbouring IDR pictures to differ in
  // idr_pic_id, so the ids alternate.
  const Result main = EncodeAndJudge(cif, "352x288", "--kbps 512 --cabac 1 --gop 1", "hdr77");
  t = Capture("ffmpeg -nostdin -v info -i " + main.stream +
              " -c copy -bsf:v trace_headers -f null - 2>&1");
  EXPECT_TRUE(AllEqual(TraceValues(t, "profile_idc"), 77));
  EXPECT_TRUE(AllEqual(TraceValues(t, "constraint_set0_flag"), 0));
  EXPECT_TRUE(AllEqual(TraceValues(t, "constraint_set1_flag"), 1));
  const auto ids = TraceValues(t, "idr_pic_id");
  ASSERT_EQ(ids.size(), 8u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<long>(i & 1));
}

TEST_F(H264EncOracle, FieldSkipAndPacketStreams) {
  // 0.16 seconds give 4 pictures. The hashes are per whole picture, so field coding must not
  // double the count.
  const std::string pal = Source("pal", "testsrc2=size=704x576:rate=25,noise=alls=6:allf=t", 0.16);
  for (int cabac = 0; cabac < 2; ++cabac) {
    const Result r = EncodeAndJudge(pal, "704x576",
                                    "--kbps 1500 --field --gop 3 --cabac " + std::to_string(cabac),
                                    "field" + std::to_string(cabac));
    EXPECT_EQ(r.pictures, 4u);
  }
  const std::string cif = Source("mandel_352", "mandelbrot=size=352x288:rate=25", 0.32);
  // Skip 1 keeps pictures 0, 2, 4 and 6 of the 8; skip 2 keeps 0, 3 and 6.
  EXPECT_EQ(EncodeAndJudge(cif, "352x288", "--kbps 400 --skip 1 --cabac 0", "skip1").pictures, 4u);
  EXPECT_EQ(EncodeAndJudge(cif, "352x288", "--kbps 400 --skip 2", "skip2").pictures, 3u);

  // The packet format turned back into Annex B decodes to the same pictures.
  const std::string packet = File("packet.bin");
  ASSERT_EQ(Shell(std::string(H264ENC_PATH) + " -i " + cif +
                  " -s 352x288 --fps 25 --kbps 400 --packet --quiet -o " + packet),
            0);
  std::ifstream in(packet, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string annexb;
  size_t at = 0;
  int last_seq = -1;
  // A packet starts with 20 bytes of header: the length, a word of ones, a tag with the sequence
  // number in its upper half, one word not checked here, and a marker.
  while (at + 20 <= bytes.size()) {
    // Words are little-endian. Going through uint8_t stops bytes above 0x7F from being
    // sign-extended into the higher bits.
    auto u32 = [&](size_t o) {
      return static_cast<uint32_t>(static_cast<uint8_t>(bytes[o])) |
             static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 1])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 2])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 3])) << 24;
    };
    const uint32_t len = u32(at);
    ASSERT_EQ(u32(at + 4), 0xFFFFFFFFu);
    ASSERT_EQ(u32(at + 8) & 0xFFFF, 0xD302u);
    const int seq = static_cast<int>(u32(at + 8) >> 16);
    // The first packet may carry any number; after it the count rises by one and wraps from 65535
    // to 0.
    if (last_seq >= 0) {
      EXPECT_EQ(seq, (last_seq + 1) & 0xFFFF);
    }
    last_seq = seq;
    ASSERT_EQ(u32(at + 16), 0x12345678u);
    // The length counts from byte 8, so it includes 12 header bytes. A smaller value would wrap in
    // the unsigned subtraction below.
    ASSERT_GE(len, 12u);
    ASSERT_LE(at + 8 + len, bytes.size());
    // A length of 112 means 100 payload bytes from offset 20 and a step of 120 to the next packet.
    // The explicit 4 is needed because the start code begins with zero bytes, which would end a C
    // string.
    annexb += std::string("\0\0\0\1", 4) + bytes.substr(at + 20, len - 12);
    at += 8 + len;
  }
  // Fewer than 20 leftover bytes also end the loop, and this check catches them.
  EXPECT_EQ(at, bytes.size());
  // The temporary stream closes at the end of the statement, so the file is complete before ffmpeg
  // opens it.
  std::ofstream(File("packet.264"), std::ios::binary) << annexb;
  const auto a = Md5s(
      Capture("ffmpeg -nostdin -v error -i " + File("packet.264") + " -f framemd5 - 2>/dev/null"));
  EXPECT_EQ(a.size(), 8u);
}

TEST_F(H264EncOracle, PlainAndVectorKernelsWriteTheSameStreams) {
  const std::string cif = Source("scroll_cif", "testsrc2=size=352x288:rate=25,scroll=h=0.01", 0.24);
  // Both rounds write the same three file names, so the comparisons must stay inside the loop.
  for (const char* args : {"--me 5 --cabac 1", "--me 3 --cabac 0 --kbps 900"}) {
    std::string streams[3];
    const char* sets[3] = {"plain", "sse41", "all"};
    for (int i = 0; i < 3; ++i) {
      streams[i] = File(std::string("kernels_") + sets[i] + ".264");
      ASSERT_EQ(Shell(std::string("QV_KERNELS=") + sets[i] + " " + H264ENC_PATH + " -i " + cif +
                      " -s 352x288 --fps 25 --kbps 500 --quiet " + args + " -o " + streams[i]),
                0);
    }
    // Comparing the plain stream with both others is enough to show that the three are identical.
    EXPECT_EQ(Shell("cmp -s " + streams[0] + " " + streams[1]), 0) << args;
    EXPECT_EQ(Shell("cmp -s " + streams[0] + " " + streams[2]), 0) << args;
    EXPECT_EQ(Capture("QV_KERNELS=plain ffmpeg -nostdin -v error -xerror -i " + streams[0] +
                      " -f null - 2>&1"),
              "");
  }
}

TEST_F(H264EncOracle, ExtractionLayersCanBeDropped) {
  const std::string cif = Source("mandel_352", "mandelbrot=size=352x288:rate=25", 0.32);
  for (int cabac = 0; cabac < 2; ++cabac) {
    const std::string tag = "extract" + std::to_string(cabac);
    const Result r = EncodeAndJudge(
        cif, "352x288", "--kbps 400 --extraction --gop 100 --cabac " + std::to_string(cabac), tag);
    const std::string t = Capture("ffmpeg -nostdin -v info -i " + r.stream +
                                  " -c copy -bsf:v trace_headers -f null - 2>&1");
    // Slices only (access unit delimiters and parameter sets carry 0 and 3).
    const auto types = TraceValues(t, "nal_unit_type");
    const auto refs = TraceValues(t, "nal_ref_idc");
    // The two lists are paired by index below, which works only if each NAL unit contributed one
    // value to both.
    ASSERT_EQ(types.size(), refs.size());
    std::vector<long> slice_refs;
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == 1 || types[i] == 5) slice_refs.push_back(refs[i]);
    EXPECT_EQ(slice_refs, std::vector<long>({3, 0, 2, 0, 3, 0, 2, 0}));
    // frame_num rises after a picture that is used for reference, so an unreferenced picture and
    // the reference that follows it share a number.
    EXPECT_EQ(TraceValues(t, "frame_num"), std::vector<long>({0, 1, 1, 2, 2, 3, 3, 4}));
    // One slice reorders its reference list to a picture two frame numbers back, for example from
    // 2 to 0, passing over the one between.
    EXPECT_EQ(TraceValues(t, "abs_diff_pic_num_minus1"), std::vector<long>({1}));
    // Without the pictures nobody refers to, the stream still decodes cleanly.
    const std::string dropped = File(tag + ".dropped.264");
    {
      std::ifstream in(r.stream, std::ios::binary);
      const std::string b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const std::string start("\0\0\0\1", 4);
      // Whole access units (delimiter to slice) of the unreferenced pictures go.
      std::string kept, unit_group;
      bool drop = false;
      // A unit runs from one four-byte start code to the next, or to the end of the file for the
      // last one.
      for (size_t at = b.find(start); at != std::string::npos;) {
        const size_t next = b.find(start, at + 4);
        const std::string unit =
            b.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const uint8_t header = static_cast<uint8_t>(unit[4]);
        // A delimiter (type 9) opens a new access unit, so the group gathered so far is kept or
        // discarded before the flag is reset.
        if ((header & 0x1F) == 9) {
          if (!drop) kept += unit_group;
          unit_group.clear();
          drop = false;
        }
        // The low five bits hold the type and the next two nal_ref_idc, so this matches a non-IDR
        // slice that nothing refers to.
        if ((header & 0x1F) == 1 && (header >> 5) == 0) drop = true;
        unit_group += unit;
        at = next;
      }
      // No delimiter follows the last access unit, so it has to be settled after the loop.
      if (!drop) kept += unit_group;
      std::ofstream(dropped, std::ios::binary) << kept;
    }
    EXPECT_EQ(Capture("ffmpeg -nostdin -v error -xerror -err_detect +explode -i " + dropped +
                      " -f null - 2>&1"),
              "");
    // Pictures 1, 3, 5 and 7 are gone. The four left carry frame numbers 0 to 3 without a gap.
    EXPECT_EQ(Md5s(Capture("ffmpeg -nostdin -v error -i " + dropped + " -f framemd5 - 2>/dev/null"))
                  .size(),
              4u);
  }
}

TEST_F(H264EncOracle, AchievedRateFollowsTheTarget) {
  // Ten seconds at CIF (1080p25 at 2048 kbit/s runs in the release bench:
  // too slow for the sanitizer build).
  const std::string src = Source("rate_352", "testsrc2=size=352x288:rate=25", 10.0);
  const int kbps = 400;
  for (int cabac = 0; cabac < 2; ++cabac)
    for (int mode = 0; mode < 2; ++mode) {
      // The rounds reuse one file, so its size must be read before the next encode.
      const std::string out = File("rate.264");
      const std::string s =
          Capture(std::string(H264ENC_PATH) + " -i " + src + " -s 352x288 --fps 25 --kbps " +
                  std::to_string(kbps) + " --me 1 --cabac " + std::to_string(cabac) +
                  " --rc-mode " + std::to_string(mode) + " -o " + out + " 2>&1");
      const double bytes = static_cast<double>(std::filesystem::file_size(out));
      // Bytes become kbit/s over the ten seconds. The target of 400 equals 500000 bytes, and the
      // 10 percent margin allows 450000 to 550000.
      const double achieved = bytes * 8 / 10.0 / 1000.0;
      EXPECT_NEAR(achieved, kbps, 0.10 * kbps) << s;
    }
}

}  // namespace
