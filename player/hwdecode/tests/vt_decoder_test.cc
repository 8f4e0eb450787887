// The platform decoders: parameter sets found in key frames, the rewrite of
// Annex-B frames into length-prefixed samples, the session and its rebuild,
// and the results of bad frames.
#include "vt_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "hwd_test_util.h"
#include "system_log.h"

namespace {

using namespace qv::hwd;
using namespace qv::hwd::testing;

// Counts how frames end. The callbacks may run on a decoder thread while the test polls, so both
// counters are touched only under the mutex. A frame ends as a picture or as a drop, and ends()
// reads both under one lock so that the sum is consistent.
struct Collector : VideoDecoderCallbackProtocol {
  std::mutex mutex;
  int pictures = 0, drops = 0;
  // This overload counts nothing. A frame reported only through it would leave ends() unchanged,
  // and the fixture's Decode would fail after its 20 s wait.
  void DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>&) override {}
  void DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>&,
                              platform::PixelBuffer*) override {
    std::lock_guard<std::mutex> l(mutex);
    ++pictures;
  }
  void DidDropVideoFrame(const std::shared_ptr<RawVideoFrame>&) override {
    std::lock_guard<std::mutex> l(mutex);
    ++drops;
  }
  int ends() {
    std::lock_guard<std::mutex> l(mutex);
    return pictures + drops;
  }
};

// The start code has four bytes here, and the tests rely on that: begin() + 4 gives the bare unit
// wherever one is compared.
Bytes Nal(std::initializer_list<uint8_t> unit) {
  Bytes b = {0, 0, 0, 1};
  b.insert(b.end(), unit.begin(), unit.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The length-prefixed form of units.
Bytes Prefixed(std::initializer_list<Bytes> units) {
  // Each element must begin with a four-byte start code, which a big-endian length replaces.
  // kSlice, 7 bytes, becomes 00 00 00 03 41 9A 02. Only the leading start code is replaced, so an
  // element joined from several units counts as one unit and keeps its inner start codes.
  Bytes out;
  for (const Bytes& u : units) {
    const uint32_t n = static_cast<uint32_t>(u.size() - 4);
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), u.begin() + 4, u.end());
  }
  return out;
}

// The H.264 unit type is the low five bits of the first byte: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS), 0x65 gives 5 (IDR slice), 0x41 gives 1 (other slice).
const Bytes kSps = Nal({0x67, 0x42, 0xC0, 0x1E, 0x8C});
const Bytes kPps = Nal({0x68, 0xCE, 0x3C, 0x80});
const Bytes kSei = Nal({0x06, 0x05, 0x01, 0x80});
const Bytes kIdr = Nal({0x65, 0x88, 0x84, 0x21});
const Bytes kIdr2 = Nal({0x65, 0x00, 0x9A, 0x55});
const Bytes kSlice = Nal({0x41, 0x9A, 0x02});
const Bytes kAud = Nal({0x09, 0xF0});
// H.265 keeps the type in bits 1 to 6 of the first byte: 0x40 >> 1 is 32 (VPS), 0x42 gives 33
// (SPS), 0x44 gives 34 (PPS), 0x26 gives 19 (IDR).
const Bytes kVps = Nal({0x40, 0x01, 0x0C, 0x01});
const Bytes kSps5 = Nal({0x42, 0x01, 0x01, 0x60});
const Bytes kPps5 = Nal({0x44, 0x01, 0xC1, 0x72});
const Bytes kSei5 = Nal({0x4E, 0x01, 0x05, 0x10});
const Bytes kIdr5 = Nal({0x26, 0x01, 0xAF, 0x08});
const Bytes kTrail5 = Nal({0x02, 0x01, 0xD0, 0x09});
const Bytes kAud5 = Nal({0x46, 0x01, 0x50});

class VtDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSystemLogHookForTest([this](const std::string& line) { logs_.push_back(line); });
    // A new log for each test starts its open count and samples from nothing. All decoders of one
    // test share it, so the counts are totals over them.
    log_ = std::make_shared<platform::ScriptedLog>();
    platform::SetVideoDecoderBackEndForTest(platform::ScriptedBackEnd({}, log_));
  }
  void TearDown() override {
    // Members are destroyed in reverse order, slots_ before decoders_, so the decoders are
    // released here, while the slots, the collector and the log hook they may use still exist.
    for (auto& d : decoders_) d->Release();
    platform::SetVideoDecoderBackEndForTest(nullptr);
    SetSystemLogHookForTest(nullptr);
  }
  HardwareVideoDecoder* Make(bool hevc) {
    // The fixture owns the decoder; the returned pointer stays valid when the vector grows,
    // because only the unique_ptr moves.
    decoders_.push_back(std::make_unique<HardwareVideoDecoder>(hevc));
    HardwareVideoDecoder* d = decoders_.back().get();
    VideoDecodeSettings s{1, hevc ? 1u : 0u, 1, 64, 48, 0};
    EXPECT_EQ(d->InitDecode(s), 0u);
    d->RegisterDecoderCallBack(&collector_);
    return d;
  }
  // Decodes `frame` from a slot of its own; waits for its end when accepted.
  uint32_t Decode(HardwareVideoDecoder* d, const Bytes& frame, bool key) {
    auto slot = std::make_unique<HWDDataNode>();
    // Room for one 4:2:0 picture: 64 * 48 luma bytes plus half as many for chroma, 4608 in all.
    slot->buffer = static_cast<uint8_t*>(malloc(64 * 48 * 3 / 2));
    slot->input = static_cast<uint8_t*>(malloc(frame.size() + 16));
    memcpy(slot->input, frame.data(), frame.size());
    slot->input_length = static_cast<uint32_t>(frame.size());
    slot->input_capacity = static_cast<uint32_t>(frame.size() + 16);
    slot->width = 64;
    slot->height = 48;
    slot->frame_type = key ? kKeyFrameType : 0x1003;
    // Read before the frame is handed over, since its callback may arrive before Decode returns.
    // Waiting for exactly one more end keeps a single frame in flight, so LastSample() afterwards
    // belongs to this frame.
    const int before = collector_.ends();
    const uint32_t r = d->Decode(slot.get());
    if (r == 0) {
      EXPECT_TRUE(WaitFor([&] { return collector_.ends() == before + 1; }));
    }
    // The decoder was given a raw pointer, so the slot is kept until the fixture goes, even when
    // the frame was refused.
    slots_.push_back(std::move(slot));
    return r;
  }
  // Needs at least one sample in the log, so call it only after a Decode that returned 0.
  const Bytes& LastSample() { return log_->samples.back(); }

  std::shared_ptr<platform::ScriptedLog> log_;
  Collector collector_;
  std::vector<std::string> logs_;
  std::vector<std::unique_ptr<HardwareVideoDecoder>> decoders_;
  std::vector<std::unique_ptr<HWDDataNode>> slots_;
};

// Without a session, a frame that carries no parameter sets is refused before the back end is
// opened. The message names the set looked for first: SPS in H.264, VPS in H.265.
TEST_F(VtDecoderTest, AFirstPFrameMakesNoSession) {
  HardwareVideoDecoder* d = Make(false);
  EXPECT_EQ(Decode(d, kSlice, false), kDecoderNoSession);
  EXPECT_FALSE(d->HasSession());
  EXPECT_EQ(log_->opens, 0);
  EXPECT_EQ(logs_.back(),
            "HardwareVideoDecoderH264 - CreateVideoFormatDescription - can not find SPS");
  HardwareVideoDecoder* h = Make(true);
  EXPECT_EQ(Decode(h, kTrail5, false), kDecoderNoSession);
  EXPECT_EQ(logs_.back(),
            "HardwareVideoDecoderH265 - CreateVideoFormatDescription - can not find VPS");
}

TEST_F(VtDecoderTest, ParameterSetsOfAKeyFrame) {
  ParameterSets sets;
  ASSERT_TRUE(FindH264ParameterSets(Cat({kSps, kPps, kSei, kIdr}).data(),
                                    static_cast<uint32_t>(Cat({kSps, kPps, kSei, kIdr}).size()),
                                    &sets));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], Bytes(kSps.begin() + 4, kSps.end()));
  EXPECT_EQ(sets[1], Bytes(kPps.begin() + 4, kPps.end()));  // ends at the SEI
  const Bytes h265 = Cat({kVps, kSps5, kPps5, kSei5, kIdr5});
  // The same vector is passed again: the finder replaces the two H.264 sets instead of adding to
  // them.
  ASSERT_TRUE(FindH265ParameterSets(h265.data(), static_cast<uint32_t>(h265.size()), &sets));
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0], Bytes(kVps.begin() + 4, kVps.end()));
  EXPECT_EQ(sets[1], Bytes(kSps5.begin() + 4, kSps5.end()));
  // Unlike H.264, the PPS here does not stop at the SEI. It is the 4 bytes of kPps5 followed by
  // all 8 of kSei5, start code included.
  EXPECT_EQ(sets[2], Cat({Bytes(kPps5.begin() + 4, kPps5.end()), kSei5}));  // up to the IDR
  // What is missing, by message.
  struct Case {
    Bytes frame;
    bool hevc;
    const char* message;
  } cases[] = {
      {Cat({kPps, kIdr}), false, "can not find SPS"},
      {Cat({kSps, kIdr}), false, "can not find PPS"},
      {Cat({kSps, kPps}), false, "can not find key frame"},
      {Cat({kSps, kPps, kSlice}), false, "can not find key frame"},
      {Cat({kSps5, kPps5, kIdr5}), true, "can not find VPS"},
      {Cat({kVps, kPps5, kIdr5}), true, "can not find SPS"},
      {Cat({kVps, kSps5, kIdr5}), true, "can not find PPS"},
      {Cat({kVps, kSps5, kPps5, kTrail5}), true, "can not find key frame"},
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.frame.size());
    EXPECT_FALSE(c.hevc ? FindH265ParameterSets(c.frame.data(), n, &sets)
                        : FindH264ParameterSets(c.frame.data(), n, &sets));
    // Searched as a substring, because the logged line also carries the class and method names.
    EXPECT_NE(logs_.back().find(c.message), std::string::npos) << logs_.back();
  }
}

TEST_F(VtDecoderTest, SamplesAreLengthPrefixedFromTheFirstSlice) {
  HardwareVideoDecoder* d = Make(false);
  ASSERT_EQ(Decode(d, Cat({kAud, kSps, kPps, kSei, kIdr, kIdr2}), true), 0u);
  // Everything ahead of the first IDR slice is left out, and each slice gets a length of its own:
  // 00 00 00 04 and the 4 bytes of kIdr, then the same for kIdr2.
  EXPECT_EQ(LastSample(), Prefixed({kIdr, kIdr2}));
  ASSERT_EQ(log_->parameter_sets.size(), 2u);
  EXPECT_EQ(log_->parameter_sets[1], Bytes(kPps.begin() + 4, kPps.end()));
  ASSERT_EQ(Decode(d, Cat({kAud, kSlice}), false), 0u);  // the delimiter is skipped
  EXPECT_EQ(LastSample(), Prefixed({kSlice}));
  EXPECT_EQ(Decode(d, kAud, false), kDecoderNoSession);  // only a delimiter
  // H.264 takes the slices only; what lies between them travels with the one before.
  ASSERT_EQ(Decode(d, Cat({kSlice, kSei, kSlice}), false), 0u);
  // The first length is 11: 3 bytes of the slice plus the 8 of the SEI with its start code. The
  // second slice follows with length 3.
  EXPECT_EQ(LastSample(), Prefixed({Cat({kSlice, kSei}), kSlice}));

  HardwareVideoDecoder* h = Make(true);
  ASSERT_EQ(Decode(h, Cat({kAud5, kVps, kSps5, kPps5, kSei5, kIdr5}), true), 0u);
  // In a key frame the sample starts at the IDR, so the SEI is absent here, though it is kept in
  // the next frame, which is not a key frame.
  EXPECT_EQ(LastSample(), Prefixed({kIdr5}));
  ASSERT_EQ(Decode(h, Cat({kAud5, kSei5, kTrail5}), false), 0u);  // H.265 takes every unit
  EXPECT_EQ(LastSample(), Prefixed({kSei5, kTrail5}));
  EXPECT_EQ(Decode(h, kAud5, false), kDecoderNoSession);
}

TEST_F(VtDecoderTest, AnH264FrameEndingIn000003IsThreeBytesShorter) {
  HardwareVideoDecoder* d = Make(false);
  // A key frame goes first, because the slice after it needs a session to be accepted.
  ASSERT_EQ(Decode(d, Cat({kSps, kPps, kIdr}), true), 0u);
  ASSERT_EQ(Decode(d, Cat({kSlice, Bytes{0, 0, 3}}), false), 0u);
  // The 10 input bytes lose their last three, leaving the 3-byte unit. H.265 below keeps the same
  // ending, so its unit has 4 + 3 = 7 bytes.
  EXPECT_EQ(LastSample(), Prefixed({kSlice}));
  HardwareVideoDecoder* h = Make(true);
  ASSERT_EQ(Decode(h, Cat({kVps, kSps5, kPps5, kIdr5}), true), 0u);
  ASSERT_EQ(Decode(h, Cat({kTrail5, Bytes{0, 0, 3}}), false), 0u);
  EXPECT_EQ(LastSample(), Prefixed({Cat({kTrail5, Bytes{0, 0, 3}})}));
}

TEST_F(VtDecoderTest, TheFactoryMakesH264AndH265DecodersOnly) {
  VideoDecoderFactory f;
  EXPECT_EQ(f.CreateVideoDecoder(1, 2, 0), nullptr);
  EXPECT_EQ(f.CreateVideoDecoder(2, 0, 0), nullptr);
  for (uint32_t format : {0u, 1u}) {
    VideoDecoderProtocol* d = f.CreateVideoDecoder(1, format, 0);
    ASSERT_NE(d, nullptr);
    // The cast selects the overload that takes an EncodedVideoFrame; a bare nullptr could match
    // the slot overload too.
    EXPECT_EQ(d->Decode(static_cast<EncodedVideoFrame*>(nullptr)), kDecoderUnsupported);
    f.DestroyVideoDecoder(d);
  }
  f.DestroyVideoDecoder(nullptr);
}

TEST_F(VtDecoderTest, InitDecodeChecksItsSettings) {
  HardwareVideoDecoder d(false);
  // Each refused call differs from the accepted {1, 0, 1, 64, 48, 0} in one field, so each result
  // tests that field alone.
  EXPECT_EQ(d.InitDecode({1, 1, 1, 64, 48, 0}), kDecoderInvalid);  // an H.265 format
  EXPECT_EQ(d.InitDecode({2, 0, 1, 64, 48, 0}), kDecoderInvalid);
  EXPECT_EQ(d.InitDecode({1, 0, 2, 64, 48, 0}), kDecoderInvalid);
  EXPECT_EQ(d.InitDecode({1, 0, 1, 0, 48, 0}), kDecoderInvalid);
  EXPECT_EQ(logs_.back(), "HardwareVideoDecoderH264 - InitDecode - settings is invalid");
  EXPECT_EQ(d.InitDecode({1, 0, 1, 64, 48, 0}), 0u);
  auto slot = std::make_unique<HWDDataNode>();
  // No callback is registered yet either, so this result shows that the input is checked before
  // the callback.
  EXPECT_EQ(d.Decode(slot.get()), kDecoderInvalid);  // no input
  slot->input = static_cast<uint8_t*>(malloc(8));
  slot->input_length = slot->input_capacity = 8;
  slot->width = 64;
  slot->height = 48;
  EXPECT_EQ(d.Decode(slot.get()), kDecoderNoCallback);
}

TEST_F(VtDecoderTest, ANewParameterSetRebuildsTheSessionOnlyWhenItDiffers) {
  HardwareVideoDecoder* d = Make(false);
  // With the flag on, each key frame's sets are compared with those of the session. Opens go 1, 1
  // for equal sets, 2 for the changed PPS, and stay at 2 for a slice without sets.
  d->SetDynmaicAdjustmentFlag(true);
  ASSERT_EQ(Decode(d, Cat({kSps, kPps, kIdr}), true), 0u);
  EXPECT_EQ(log_->opens, 1);
  ASSERT_EQ(Decode(d, Cat({kSps, kPps, kIdr}), true), 0u);
  EXPECT_EQ(log_->opens, 1);  // the same description
  const Bytes other_pps = Nal({0x68, 0xEE, 0x3C, 0x80});
  ASSERT_EQ(Decode(d, Cat({kSps, other_pps, kIdr}), true), 0u);
  EXPECT_EQ(log_->opens, 2);
  EXPECT_EQ(log_->parameter_sets.back(), Bytes(other_pps.begin() + 4, other_pps.end()));
  ASSERT_EQ(Decode(d, kSlice, false), 0u);
  EXPECT_EQ(log_->opens, 2);
  // Without the flag the first session stays.
  HardwareVideoDecoder* e = Make(false);
  ASSERT_EQ(Decode(e, Cat({kSps, kPps, kIdr}), true), 0u);
  ASSERT_EQ(Decode(e, Cat({kSps, other_pps, kIdr}), true), 0u);
  // The log is shared with the first decoder: its 2 opens plus a single one for this decoder,
  // whose second key frame brought a different PPS.
  EXPECT_EQ(log_->opens, 3);
}

TEST_F(VtDecoderTest, TruncatedAndHostileFramesAreRefusedSafely) {
  HardwareVideoDecoder* d = Make(false);
  const Bytes good = Cat({kSps, kPps, kSei, kIdr});
  // Cuts run from 1 to 32 of 33 bytes, ending inside start codes, inside units and between them.
  // Either result will do, but an accepted frame must still end in one callback, which Decode
  // waits for. A session opened by an earlier cut stays for later ones.
  for (size_t cut = 1; cut < good.size(); ++cut) {
    Bytes b(good.begin(), good.begin() + cut);
    const uint32_t r = Decode(d, b, true);
    EXPECT_TRUE(r == 0 || r == kDecoderNoSession) << cut;
  }
  HardwareVideoDecoder* h = Make(true);
  const Bytes good5 = Cat({kVps, kSps5, kPps5, kSei5, kIdr5});
  for (size_t cut = 1; cut < good5.size(); ++cut) {
    Bytes b(good5.begin(), good5.begin() + cut);
    // Even cuts are sent as key frames and odd ones as other frames, so truncated input meets both
    // ways of handling a frame.
    const uint32_t r = Decode(h, b, cut % 2 == 0);
    EXPECT_TRUE(r == 0 || r == kDecoderNoSession) << cut;
  }
}

}  // namespace
