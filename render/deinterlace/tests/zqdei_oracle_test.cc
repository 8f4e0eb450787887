// Frames woven by ffmpeg's interlace filter from a moving test clip, given
// to the deinterlacer as separate fields (pitch = width) and woven (pitch =
// 2 x width), must equal a line-by-line model of both methods kept here,
// history included. The PSNR to the progressive source is printed beside
// that of ffmpeg's bwdif on the same fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "zqdei.h"
#include "zqdei_lines.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kW = 720, kH = 576, kFrames = 8;
// 414720 bytes of luma and 622080 for the whole 4:2:0 frame, whose two chroma planes take a
// quarter of kLuma each.
constexpr size_t kLuma = static_cast<size_t>(kW) * kH, kFrame = kLuma * 3 / 2;

Bytes Read(const std::string& path) {
  const std::string s = qv_testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

int Clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
int Median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The model: one woven frame in, one progressive frame out; `prev` is the
// previous frame's field 1 luma (empty for none).
Bytes Model(const uint8_t* woven, int method, int level, const Bytes& prev) {
  Bytes out(kFrame);
  auto F0 = [&](int k, int x) { return static_cast<int>(woven[(2 * k) * kW + x]); };
  auto F1 = [&](int k, int x) { return static_cast<int>(woven[(2 * k + 1) * kW + x]); };
  auto P = [&](int k, int x) { return static_cast<int>(prev[static_cast<size_t>(k) * kW + x]); };
  auto Y = [&](int line, int x) -> uint8_t& { return out[static_cast<size_t>(line) * kW + x]; };
  const int half = kH / 2;
  // Without history the library also falls back to the 5-tap luma. The chroma further down still
  // follows method, so a first motion-adaptive frame has 5-tap luma but field 0 chroma lines
  // doubled.
  if (method == 1 || prev.empty()) {
    for (int x = 0; x < kW; ++x) {
      int k = 1;
      Y(0, x) = static_cast<uint8_t>(F0(0, x));
      Y(1, x) = static_cast<uint8_t>(F1(0, x));
      // Ends with k = 287, which the two copies after the loop use for the last line pair, 574 and
      // 575.
      for (; 2 * k < kH - 2; ++k) {
        Y(2 * k, x) = static_cast<uint8_t>(F0(k, x));
        const int sum =
            10 * F1(k, x) + 8 * (F0(k, x) + F0(k + 1, x)) - 5 * (F1(k - 1, x) + F1(k + 1, x));
        Y(2 * k + 1, x) = static_cast<uint8_t>(Clamp(sum >> 4));
      }
      Y(2 * k, x) = static_cast<uint8_t>(F0(k, x));
      Y(2 * k + 1, x) = static_cast<uint8_t>(F1(k, x));
    }
  } else {
    for (int x = 0; x < kW; ++x) {
      for (int k = 0; k < half; ++k) Y(2 * k, x) = static_cast<uint8_t>(F0(k, x));
      Y(1, x) = static_cast<uint8_t>(F1(0, x));
      Y(kH - 1, x) = static_cast<uint8_t>(F1(half - 1, x));
      for (int k = 1; k <= half - 2; ++k) {
        // The outer lines' differences are averaged first, then that result with the middle one,
        // each time rounding up: 10 and 4 outside with 10 in the middle give 7, then 9.
        int motion =
            (std::abs(F1(k, x) - P(k, x)) +
             ((std::abs(F1(k - 1, x) - P(k - 1, x)) + std::abs(F1(k + 1, x) - P(k + 1, x)) + 1) >>
              1) +
             1) >>
            1;
        // Level 2 leaves motion as it is and level 6 divides it by 16. The more motion remains,
        // the more of detail is shifted away, which pulls the estimate towards the average of the
        // two field 0 lines.
        motion = std::min(motion >> (level - 2), 15);
        const int detail = (P(k, x) - ((P(k - 1, x) + P(k + 1, x) + 1) >> 1)) * 4;
        const int estimate = Clamp((detail >> motion) + ((F0(k, x) + F0(k + 1, x) + 1) >> 1));
        const int temporal = Median(P(k, x), F0(k, x), F0(k + 1, x));
        // Keeps the field 1 pixel unless it lies outside the range between estimate and temporal;
        // then the nearer of the two wins. A pixel of 120 with both at 110 becomes 110.
        Y(2 * k + 1, x) = static_cast<uint8_t>(Median(F1(k, x), estimate, temporal));
      }
    }
  }
  // Chroma: woven lines of the two fields, or field 0's twice.
  for (int p = 0; p < 2; ++p) {
    const uint8_t* src = woven + kLuma + p * kLuma / 4;
    uint8_t* dst = out.data() + kLuma + p * kLuma / 4;
    for (int i = 0; i < kH / 4; ++i) {
      std::memcpy(dst + (2 * i) * (kW / 2), src + (2 * i) * (kW / 2), kW / 2);
      // The 5-tap method takes the next woven line, which belongs to field 1; the motion-adaptive
      // one repeats the field 0 line.
      const int second = method == 1 ? 2 * i + 1 : 2 * i;
      std::memcpy(dst + (2 * i + 1) * (kW / 2), src + second * (kW / 2), kW / 2);
    }
  }
  return out;
}

// Packs the field 1 luma at a pitch of kW, the layout that Model expects in prev.
Bytes Field1(const uint8_t* woven) {
  Bytes f(kLuma / 2);
  for (int k = 0; k < kH / 2; ++k)
    std::memcpy(&f[static_cast<size_t>(k) * kW], woven + (2 * k + 1) * kW, kW);
  return f;
}

// The woven frame rearranged as two separate fields per plane.
Bytes Separate(const uint8_t* woven) {
  Bytes s(kFrame);
  const int widths[3] = {kW, kW / 2, kW / 2}, heights[3] = {kH, kH / 2, kH / 2};
  size_t off = 0;
  for (int p = 0; p < 3; ++p) {
    const int w = widths[p], h = heights[p];
    for (int line = 0; line < h; ++line) {
      const size_t to = off + (line % 2 == 0 ? 0 : static_cast<size_t>(w) * (h / 2)) +
                        static_cast<size_t>(line / 2) * w;
      std::memcpy(&s[to], woven + off + static_cast<size_t>(line) * w, static_cast<size_t>(w));
    }
    off += static_cast<size_t>(w) * h;
  }
  return s;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  // Equal pictures would divide by zero and get a fixed 99 instead. A mean squared error of 1
  // gives about 48.13 dB.
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// Owns one instance together with the memory it lives in. The handle points into mem_, so a copy
// of this object would still work on the original's memory. Calls to Run share the history and
// have to follow frame order.
class Deinterlacer {
 public:
  Deinterlacer() {
    ZQDEI_CREATE_PARAM p{kW, kH, nullptr, 0};
    EXPECT_EQ(ZQDEI_GetMemSize(&p), ZQDEI_OK);
    mem_.assign(static_cast<size_t>(p.size), 0);
    p.memory = mem_.data();
    EXPECT_EQ(ZQDEI_Create(&p, &handle_), ZQDEI_OK);
  }
  // woven: pitch 2 x width; else the separate-field layout.
  Bytes Run(const Bytes& frame, bool woven, int method, int level) {
    Bytes out(kFrame);
    uint8_t* in = const_cast<uint8_t*>(frame.data());
    uint8_t* u = in + kLuma;
    uint8_t* v = u + kLuma / 4;
    ZQDEI_FRAME_PARAM f{};
    f.src_y0 = in;
    f.src_u0 = u;
    f.src_v0 = v;
    if (woven) {
      // Field 1 starts one picture line below field 0, and the doubled pitch steps over the other
      // field's lines.
      f.src_y1 = in + kW;
      f.src_u1 = u + kW / 2;
      f.src_v1 = v + kW / 2;
      f.src_luma_pitch = 2 * kW;
      f.src_chroma_pitch = kW;
    } else {
      // Each field is half a plane, so field 1 starts 207360 bytes into the luma and 51840 bytes
      // into each chroma plane.
      f.src_y1 = in + kLuma / 2;
      f.src_u1 = u + kLuma / 8;
      f.src_v1 = v + kLuma / 8;
      f.src_luma_pitch = kW;
      f.src_chroma_pitch = kW / 2;
    }
    f.dst_y = out.data();
    f.dst_u = out.data() + kLuma;
    f.dst_v = out.data() + kLuma + kLuma / 4;
    f.dst_luma_pitch = kW;
    f.dst_chroma_pitch = kW / 2;
    f.method = method;
    f.level = level;
    EXPECT_EQ(ZQDEI_DeInterlaceProcess(handle_, &f), ZQDEI_OK);
    return out;
  }

 private:
  Bytes mem_;
  void* handle_ = nullptr;
};

TEST(ZqdeiOracle, FfmpegInterlacedFramesEqualTheModel) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string src = dir.File("src.yuv"), woven = dir.File("woven.yuv"),
                    bwdif = dir.File("bwdif.yuv");
  // Woven frame i holds the even lines of source frame 2i and the odd ones of 2i + 1.
  const std::string clip = "-f lavfi -i testsrc2=size=720x576:rate=50";
  // Each woven frame uses up two source frames, so 16 are written here for 8 woven ones.
  ASSERT_EQ(
      qv_testing::RunShell("ffmpeg -v error -y " + clip + " -frames:v " +
                           std::to_string(2 * kFrames) + " -pix_fmt yuv420p -f rawvideo " + src)
          .status,
      0);
  // With lowpass=off the woven lines stay unfiltered copies of the source lines.
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -v error -y " + clip + " -frames:v " + std::to_string(kFrames) +
                " -vf interlace=scan=tff:lowpass=off -pix_fmt yuv420p -f rawvideo " + woven)
                .status,
            0);
  // The send_frame mode gives one picture per woven frame, so both results can be paired by index
  // below.
  ASSERT_EQ(
      qv_testing::RunShell(
          "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 720x576 -i " + woven +
          " -vf bwdif=mode=send_frame:parity=tff:deint=all -fps_mode passthrough -f rawvideo " +
          bwdif)
          .status,
      0);
  const Bytes progressive = Read(src), frames = Read(woven), bw = Read(bwdif);
  ASSERT_EQ(frames.size(), kFrame * kFrames);
  ASSERT_EQ(bw.size(), kFrame * kFrames);

  for (bool plain : {true, false}) {
    // Has to come before the instances are built, since they pick their routines in ZQDEI_Create.
    // The second pass uses AVX2 only where the build and the processor have it.
    zqdei::ForcePlainLines(plain);
    for (int level = 1; level <= 6; ++level) {
      // Level 1 stands for the 5-tap run, where the library does not check the level. Levels 2 to
      // 6 are the whole range the motion-adaptive method accepts.
      const int method = level == 1 ? ZQDEI_METHOD_5TAP : ZQDEI_METHOD_MOTION;
      // New instances for each level, one per layout, so that each starts without history like the
      // empty prev.
      Deinterlacer woven_dei, fields_dei;
      Bytes prev;
      double psnr = 0, psnr_bwdif = 0;
      for (int i = 0; i < kFrames; ++i) {
        const uint8_t* frame = frames.data() + kFrame * i;
        const Bytes expected = Model(frame, method, level, prev);
        const Bytes w = woven_dei.Run(Bytes(frame, frame + kFrame), true, method, level);
        const Bytes f = fields_dei.Run(Separate(frame), false, method, level);
        ASSERT_EQ(w, expected) << "woven, level " << level << ", frame " << i;
        ASSERT_EQ(f, expected) << "fields, level " << level << ", frame " << i;
        // Set only after the comparison, because Model needs the field of the frame before.
        if (method == ZQDEI_METHOD_MOTION) prev = Field1(frame);
        // Output i is measured against source frame 2i, the one its even lines come from. The
        // averages are only printed; no threshold is applied.
        psnr += Psnr(w.data(), progressive.data() + kFrame * (2 * i), kLuma) / kFrames;
        psnr_bwdif +=
            Psnr(bw.data() + kFrame * i, progressive.data() + kFrame * (2 * i), kLuma) / kFrames;
      }
      if (!plain) {
        std::printf(
            "%s: luma PSNR to the progressive source %.2f dB (bwdif %.2f dB)\n",
            level == 1 ? "5-tap" : ("motion-adaptive level " + std::to_string(level)).c_str(), psnr,
            psnr_bwdif);
      }
    }
  }
  zqdei::ForcePlainLines(false);

  // The same frames through yuvfix, woven and as separate fields.
  Bytes fields;
  // Frames follow one another in the file, each plane stored as field 0 and then field 1.
  for (int i = 0; i < kFrames; ++i) {
    const Bytes f = Separate(frames.data() + kFrame * i);
    fields.insert(fields.end(), f.begin(), f.end());
  }
  qv_testing::WriteFile(dir.File("fields.yuv"), std::string(fields.begin(), fields.end()));
  for (const char* layout : {"--woven", "--fields"}) {
    const std::string in = dir.File(std::string(layout) == "--woven" ? "woven.yuv" : "fields.yuv");
    const auto r = qv_testing::RunShell(std::string(YUVFIX_PATH) + " deinterlace -i " + in +
                                        " -o " + dir.File("tool.yuv") +
                                        " --size 720x576 --method 0 --level 3 " + layout + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("frames=8 refused=0"), std::string::npos) << r.out;
    const Bytes tool = Read(dir.File("tool.yuv"));
    ASSERT_EQ(tool.size(), frames.size());
    // Each run of the tool begins without history, so the model starts again from an empty field
    // for both layouts.
    Bytes prev;
    for (int i = 0; i < kFrames; ++i) {
      const uint8_t* frame = frames.data() + kFrame * i;
      ASSERT_EQ(Bytes(tool.begin() + kFrame * i, tool.begin() + kFrame * (i + 1)),
                Model(frame, ZQDEI_METHOD_MOTION, 3, prev))
          << layout << " frame " << i;
      prev = Field1(frame);
    }
  }
}

}  // namespace
