// The private-data path of a second of 1080p video at 25 pictures/s beside the decode of that
// second's pictures, in paired rounds in one process. Each picture carries a full
// intelligent-video record: a rule block of 64 rules of 10 points and a target block of 160
// targets. The private path is what the player does for it: the decoder's private proxy parses
// both blocks and sends the record of the picture before when the next time stamp arrives, the
// video display matches it to its queued picture by time and merges it there, and the picture
// hands its record to the back end as it leaves. The display's own picture queueing is counted
// with the private path, so the share it shows is an upper bound. The decode is the software
// decode manager (one thread) on an x264 stream of the same size and rate. The private path
// should cost at most 5 % of the decode: a ratio (decode / private) of at least 20, which the
// line marks "ok" or "BELOW".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "avc_decoder.h"
#include "bench/avc_picture_units.h"
#include "bench/paired_rounds.h"
#include "bench/swd_decode_loop.h"
#include "bit_writer.h"
#include "intel_info.h"
#include "ivs_test_util.h"
#include "vek_intel_dec.h"
#include "video_display.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qv::ivs::testing::BitWriter;
using qv::ivs::testing::RuleSpec;
using qv::ivs::testing::WriteRule;

constexpr int kW = 1920, kH = 1080, kPictures = 25;
constexpr uint32_t kInterval = 40;  // ms at 25 pictures/s

// One second of camera video: no B pictures, so decode and display order agree.
struct Clip {
  std::vector<Bytes> units;
  std::vector<int32_t> types, stamps;
  int width = kW, height = kH;
};

Clip MakeClip() {
  Clip c;
  const std::string dir = "/tmp/qv_private_path_bench";
  const std::string out = dir + "/1080p25.264";
  if (!std::ifstream(out)) {
    const std::string cmd = "mkdir -p " + dir +
                            " && ffmpeg -nostdin -v error -y -f lavfi -i "
                            "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 25 "
                            "-c:v libx264 -preset veryfast -bf 0 -g 50 -pix_fmt yuv420p -f h264 " +
                            out;
    if (system(cmd.c_str()) != 0) return c;
  }
  std::ifstream f(out, std::ios::binary);
  const Bytes bytes(std::istreambuf_iterator<char>(f), {});
  c.units = bench::AvcPictureUnits(bytes);
  for (size_t i = 0; i < c.units.size(); ++i) {
    int32_t t = 0;
    AVC_GetFrameType(c.units[i].data(), static_cast<int32_t>(c.units[i].size()), &t);
    c.types.push_back(t == 0 ? SWD_FRAME_I : SWD_FRAME_P);
    c.stamps.push_back(static_cast<int32_t>(kInterval * i));
  }
  return c;
}

// Rule list A (version word 0x10000, the layout with a 24-bit count), 64 rules of 10 points
// with two parameters each.
Bytes RuleBlock() {
  BitWriter w;
  w.Marker(0x2323).Put(0x10000, 32).Put(INTEL_RULES, 24).Put(0, 8);
  for (uint32_t i = 0; i < INTEL_RULES; ++i) {
    RuleSpec r{1, {10, 20}, i + 1, {}};
    for (uint32_t k = 0; k < 10; ++k) r.points.push_back({100 + 50 * k, 200 + 30 * (i % 8)});
    WriteRule(w, r, 0);
  }
  return w.Take();
}

// 160 targets as boxes on list 2 (version word 1), channel 0.
Bytes TargetBlock() {
  BitWriter w;
  w.Marker(0x3101).Put(1, 32).Put(INTEL_TARGETS2, 24).Put(0, 24).Put(1u << 4, 8);
  w.Put(0x99, 8).Put(1000, 16).Put(1000, 16);
  for (uint32_t i = 0; i < INTEL_TARGETS2; ++i) {
    w.Put(1, 8).Put(i + 1, 15).Bytes({1, 2, 3, 4}).Put(0xBEEF, 16);
    w.Put(3, 4).Put(0, 1).Ue(5 * i).Put(0, 1).Ue(3 * i).Put(0, 1).Ue(40).Put(0, 1).Ue(80).Align();
    w.Put(5, 8).Put(0, 8);
  }
  return w.Take();
}

// Counts the whole records handed to it.
class BackEnd : public IDisplay {
 public:
  int UpdatePrivateData(uint8_t* data, uint32_t length, uint32_t) override {
    const auto* r = reinterpret_cast<const _INTEL_INFO*>(data);
    if (length >= sizeof(_INTEL_INFO) && r->rule_a[0].count == INTEL_RULES &&
        r->rule_a[0].rules[INTEL_RULES - 1].rule.polygon.point_count == 10 &&
        r->target2[0].count == INTEL_TARGETS2) {
      ++whole;
    }
    return 0;
  }
  int whole = 0;
};

class Display : public CVideoDisplay {
 public:
  Display() : CVideoDisplay(nullptr, 0, nullptr, 0) {
    SetBackEndFactory([this](int, _VIDEO_ENGINE_) { return back_end = new BackEnd(); });
  }
  void ReturnDecodedFrame(void*, uint8_t*, int) override {}
  BackEnd* back_end = nullptr;  // owned by the display
};

// The decoder module's video pin, as the renderer module forwards private records.
class Pin : public CBaseModule {
 public:
  explicit Pin(Display* d) : display_(d) {}
  CBaseInput* GetInput(int) override { return nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }
  int DoOutput(int, uint8_t* data, uint32_t length, void* extra) override {
    return display_->InputPrivateData(data, length, extra);
  }

 private:
  Display* display_;
};

struct PrivatePath {
  Display display;
  Pin pin{&display};
  std::unique_ptr<CVekIntelDec> dec{CVekIntelDec::Create(&pin)};
  Bytes rules = RuleBlock(), targets = TargetBlock(), work;
  std::vector<uint8_t> picture = std::vector<uint8_t>(kW * kH * 3 / 2, 0x80);
  uint32_t frame = 0;

  int Block(uint32_t sub, const Bytes& b, uint32_t stamp) {
    work = b;  // the proxy is handed the demux's buffer
    INTEL_DEC_PARA p{3, sub, 0, stamp};
    return dec->DecodeFrame(work.data(), static_cast<uint32_t>(work.size()), &p);
  }

  // One picture: queued, its blocks parsed (which sends the record of the picture before), then
  // the picture before leaves with its record.
  bool Step() {
    const uint32_t stamp = 1000 + kInterval * frame;
    VIDEO_DIS r{};
    r.nDataKind = 3;
    r.nWidth = kW, r.nHeight = kH;
    r.nTimeStamp = stamp;
    r.nFrameNum = frame;
    r.fFrameRate = 25;
    bool ok = display.InputData(picture.data(), static_cast<uint32_t>(picture.size()), &r) == 0;
    ok &= Block(3, rules, stamp) == 0;
    ok &= Block(1, targets, stamp) == 0;
    if (frame++ > 0) display.ThrowOneFrameData();
    return ok;
  }

  // One second; false when a step failed or a record was not handed over whole.
  bool Second() {
    const int before = display.back_end->whole;
    bool ok = true;
    for (int i = 0; i < kPictures; ++i) ok &= Step();
    if (!ok || display.back_end->whole - before != kPictures) {
      fprintf(stderr, "private path: ok %d, %d whole records handed over\n", ok,
              display.back_end->whole - before);
      return false;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // An optional count of pairs (at least 6); the runner's flags are not ours.
  int pairs = argc > 1 ? atoi(argv[1]) : 0;
  if (pairs < 6) pairs = 9;
  const Clip clip = MakeClip();
  if (static_cast<int>(clip.units.size()) != kPictures) {
    fprintf(stderr, "no %d-picture 1080p clip (ffmpeg with libx264 needed)\n", kPictures);
    return 2;
  }
  PrivatePath priv;
  priv.display.InitDisplay(nullptr, 0);
  // The first picture's record goes out with the second picture's blocks.
  if (priv.dec == nullptr || priv.display.back_end == nullptr || !priv.Step()) return 2;
  std::vector<Bytes> work(clip.units.size());
  void* swd = nullptr;
  const auto decode = [&] { return qv_bench::DecodeSwd(clip, SWD_CODEC_H264, &work, &swd); };
  const int decoded = decode();
  if (decoded != kPictures) {
    fprintf(stderr, "the decode gave %d of %d pictures\n", decoded, kPictures);
    return 2;
  }
  printf(
      "A second of 1080p25 with a full IVS record per picture (%d rules, %d targets; "
      "blocks of %zu and %zu bytes); ratio = decode / private path\n",
      INTEL_RULES, INTEL_TARGETS2, priv.rules.size(), priv.targets.size());
  const double ratio = qv_bench::PairedRounds(
      "private path (parse, match, merge, hand-over) vs decode", pairs, 20.0,
      [&] { return priv.Second(); }, [&] { return decode() == kPictures; });
  if (ratio > 0) printf("private path: %.2f %% of the decode (median)\n", 100.0 / ratio);
  if (swd != nullptr) SWD_DestroyHandle(swd);
  return 0;
}
