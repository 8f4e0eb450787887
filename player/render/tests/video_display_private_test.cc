// The video display's private-data input: time matching against queued pictures, the two
// record lists, the merge, emptied rule lists, the command record, image-enhancement
// parameters, the additional information and the overlay switches replayed into back ends.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "intel_info.h"
#include "vek_intel_dec.h"
#include "video_display.h"

namespace {

constexpr int kBadArg = static_cast<int>(0x80000008);
constexpr int kOrder = static_cast<int>(0x80000005);

// Like the real back end, its private-data renderer is made by InitPrivateRender and goes with
// a release; the renderer's settings are refused without it.
class PrivateBackEnd : public IDisplay {
 public:
  int InitPrivateRender() override {
    renderer = true;
    ++renderers_made;
    return 0;
  }
  int ReleaseDisplay() override { return Release(); }
  int ClearGLRenderResource() override { return Release(); }
  int InitDisplay(void*, tagVRDisplayEffect, int) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRotateAngle(int) override { return 0; }
  int KeepLastFrame(int on) override {
    keep_last.push_back(on);
    return static_cast<int>(0x8000000D);
  }
  int SetPosBGRectColor(_POS_BGRECT_COLOR_ c) override {
    if (!renderer) return kOrder;
    pos_colors.push_back(c.fR);
    return 0;
  }
  int RenderPrivateData(uint32_t kind, int on) override {
    if (!renderer) return kOrder;
    switches.push_back({kind, on});
    return 0;
  }
  int Release() {
    renderer = false;
    switches.clear();
    pos_colors.clear();
    return 0;
  }
  bool renderer = false;
  int renderers_made = 0;
  std::vector<int> keep_last;
  std::vector<float> pos_colors;
  int RenderPrivateDataEx(uint32_t kind, uint32_t subs, int on) override {
    sub_switches.push_back({kind, subs, static_cast<uint32_t>(on)});
    return 42;
  }
  // The switches this back end reports; a kind it does not hold is refused.
  int GetPrivateStatus(uint32_t kind, int* on) override {
    const auto it = status.find(kind);
    if (it == status.end()) return kBadArg;
    *on = it->second;
    return 0;
  }
  std::map<uint32_t, int> status;
  std::vector<std::array<uint32_t, 3>> sub_switches;
  int SetConfig(tagVRConfigType kind, void* text) override {
    configs.push_back(static_cast<const char*>(text));
    return kind == 1 ? 0 : -1;
  }
  int UpdatePrivateData(uint8_t* data, uint32_t length, uint32_t stamp) override {
    const auto* r = reinterpret_cast<const _INTEL_INFO*>(data);
    updates.push_back({r->flags, r->rule_a[0].count, stamp, length});
    memcpy(last_command, r->pos_command, 16);
    return 0;
  }
  struct Update {
    uint32_t flags, rules0, stamp, length;
  };
  std::vector<std::pair<uint32_t, int>> switches;
  std::vector<std::string> configs;
  std::vector<Update> updates;
  uint8_t last_command[16] = {};
};

class Display : public CVideoDisplay {
 public:
  Display() : CVideoDisplay(nullptr, 0, nullptr, 0) {
    SetBackEndFactory([this](int, _VIDEO_ENGINE_) {
      auto* d = new PrivateBackEnd();
      made.push_back(d);
      return d;
    });
  }
  void ReturnDecodedFrame(void*, uint8_t*, int) override {}
  std::vector<PrivateBackEnd*> made;  // owned by the display
};

std::unique_ptr<_INTEL_INFO> Record() {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  memset(r.get(), 0, sizeof(_INTEL_INFO));
  return r;
}

uint8_t g_picture[64];

class PrivateInput : public ::testing::Test {
 protected:
  int Picture(uint32_t stamp) {
    VIDEO_DIS r{};
    r.nDataKind = 3;
    r.nWidth = 16, r.nHeight = 16;
    r.nTimeStamp = stamp;
    r.fFrameRate = 25;
    return d_.InputData(g_picture, sizeof g_picture, &r);
  }
  int Send(uint32_t kind, uint32_t stamp, const void* data, uint32_t length) {
    INTEL_OUTPUT_RECORD rec{0, kind, stamp, 0, 0, 0};
    return d_.InputPrivateData(static_cast<uint8_t*>(const_cast<void*>(data)), length, &rec);
  }
  int Send(uint32_t kind, uint32_t stamp, const _INTEL_INFO& r) {
    return Send(kind, stamp, &r, sizeof r);
  }
  // The record attached to the queued picture of `stamp` (null when none).
  const _INTEL_INFO* Attached(uint32_t stamp) {
    void* l = nullptr;
    d_.GetDataList(&l);
    DATA_NODE* n = nullptr;
    if (l == nullptr || static_cast<CDataCtrl*>(l)->FindDataNodeBySameTime(stamp, &n) != 0) {
      return nullptr;
    }
    if (n->nExtraLength < sizeof(_INTEL_INFO)) return nullptr;
    return reinterpret_cast<const _INTEL_INFO*>(n->pExtra);
  }
  Display d_;
};

TEST_F(PrivateInput, ARecordBeforeItsPictureIsStoredThenMerged) {
  auto r = Record();
  r->flags = INTEL_RULE_A | INTEL_DEVICE;
  r->mask_rule_a = 1;
  r->rule_a[0].count = 3;
  r->device.kind = 0x77;
  ASSERT_EQ(Picture(960), 0);  // makes the lists
  ASSERT_EQ(Send(20, 1000, *r), 0);
  EXPECT_EQ(d_.private_list_count(0), 1u);
  ASSERT_EQ(Picture(1000), 0);
  const _INTEL_INFO* a = Attached(1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->flags, INTEL_RULE_A | INTEL_DEVICE);
  EXPECT_EQ(a->rule_a[0].count, 3u);
  EXPECT_EQ(d_.private_list_count(0), 0u);  // the oldest entry went with it
}

TEST_F(PrivateInput, ARecordAfterItsPictureIsMergedAndStored) {
  ASSERT_EQ(Picture(1000), 0);
  auto r = Record();
  r->flags = INTEL_THERMAL;
  r->thermal[5] = 9;
  ASSERT_EQ(Send(60, 1000, *r), 0);
  const _INTEL_INFO* a = Attached(1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->flags, INTEL_THERMAL);
  EXPECT_EQ(a->thermal[5], 9);
  EXPECT_EQ(d_.private_list_count(0), 1u);
}

TEST_F(PrivateInput, ShortRecordsAndBadArgumentsAreRefused) {
  auto r = Record();
  r->flags = INTEL_POS | INTEL_PICTURE;
  INTEL_OUTPUT_RECORD not_private{3, 20, 0, 0, 0, 0};
  EXPECT_EQ(
      d_.InputPrivateData(reinterpret_cast<uint8_t*>(r.get()), sizeof(_INTEL_INFO), &not_private),
      kBadArg);
  EXPECT_EQ(Send(20, 1, nullptr, 10), kBadArg);
  EXPECT_EQ(Send(20, 1, r.get(), 0), kBadArg);
  for (uint32_t kind : {20u, 30u, 50u, 60u, 70u, 7u}) {
    EXPECT_EQ(Send(kind, 1, r.get(), sizeof(_INTEL_INFO) - 1), kOrder) << kind;
  }
  EXPECT_EQ(Send(40, 1, r.get(), 3), 0);
  EXPECT_EQ(Send(90, 1, r.get(), 3), 0);
  EXPECT_EQ(d_.private_list_count(0), 0u);
}

TEST_F(PrivateInput, CommandRecordOfExactly16Bytes) {
  uint8_t cmd[16] = {};
  cmd[8] = 0x3;
  EXPECT_EQ(Send(100, 1, cmd, 15), 0);
  EXPECT_EQ(d_.command_record()[8], 0);
  EXPECT_EQ(Send(100, 1, cmd, 16), 0);
  EXPECT_EQ(d_.command_record()[8], 3);
}

TEST_F(PrivateInput, EmptiedRuleListsLeaveEveryQueuedPictureAndRecordAtOnce) {
  d_.InitDisplay(nullptr, 0);
  ASSERT_EQ(d_.made.size(), 1u);
  auto r = Record();
  r->flags = INTEL_RULE_A;
  r->mask_rule_a = 1;
  r->rule_a[0].count = 4;
  ASSERT_EQ(Picture(1000), 0);
  ASSERT_EQ(Send(20, 1000, *r), 0);  // merged into the picture and stored
  ASSERT_EQ(Send(20, 5000, *r), 0);  // stored
  ASSERT_EQ(Attached(1000)->rule_a[0].count, 4u);
  const size_t told = d_.made[0]->updates.size();
  r->rule_a[0].count = 0;
  ASSERT_EQ(Send(20, 9000, *r), 0);
  EXPECT_EQ(Attached(1000)->rule_a[0].count, 0u);
  ASSERT_EQ(d_.made[0]->updates.size(), told + 1);
  EXPECT_EQ(d_.made[0]->updates.back().rules0, 0u);
  // The stored record of 5000 lost them too: a picture of 5000 gets none.
  ASSERT_EQ(Picture(5000), 0);
  EXPECT_EQ(Attached(5000)->rule_a[0].count, 0u);
}

TEST_F(PrivateInput, ModeBit1UsesTheSecondList) {
  uint8_t cmd[16] = {};
  cmd[8] = 0x2;
  ASSERT_EQ(Send(100, 1, cmd, 16), 0);
  auto r = Record();
  r->flags = INTEL_TARGET2;
  r->mask_target2 = 2;
  r->target2[1].count = 5;
  ASSERT_EQ(Picture(100), 0);
  ASSERT_EQ(Send(20, 1000, *r), 0);
  EXPECT_EQ(d_.private_list_count(1), 1u);
  EXPECT_EQ(d_.private_list_count(0), 0u);
  // The tolerant match: a picture a little after the record takes it.
  ASSERT_EQ(Picture(1030), 0);
  const _INTEL_INFO* a = Attached(1030);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->target2[1].count, 5u);
  EXPECT_EQ(a->mask_target2, 2u);
}

TEST_F(PrivateInput, VistrelParameters) {
  ASSERT_EQ(Picture(1000), 0);
  int32_t bad[4] = {1, 2, -3, 4};
  EXPECT_EQ(Send(120, 1000, bad, sizeof bad), 0);
  EXPECT_EQ(Attached(1000), nullptr);
  int32_t good[4] = {1, 2, 3, 4};
  EXPECT_EQ(Send(120, 1000, good, sizeof good), 0);
  auto r = Record();
  r->flags = INTEL_RULE_A;
  r->mask_rule_a = 1;
  ASSERT_EQ(Send(20, 1000, *r), 0);
  void* l = nullptr;
  d_.GetDataList(&l);
  DATA_NODE* n = nullptr;
  ASSERT_EQ(static_cast<CDataCtrl*>(l)->FindDataNodeBySameTime(1000, &n), 0);
  EXPECT_EQ(n->nExtraLength, sizeof good);
  EXPECT_EQ(memcmp(n->pExtra, good, sizeof good), 0);
  EXPECT_EQ(d_.private_list_count(0), 0u);  // stopped: not stored either
}

TEST_F(PrivateInput, AdditionalInformationAnswers) {
  uint8_t buffer[24];
  uint32_t size = 23;
  EXPECT_EQ(d_.GetStreamAdditionalInfo(1, buffer, &size), kBadArg);
  EXPECT_EQ(size, 24u);
  size = 24;
  EXPECT_EQ(d_.GetStreamAdditionalInfo(1, nullptr, &size), kBadArg);
  EXPECT_EQ(d_.GetStreamAdditionalInfo(2, buffer, &size), static_cast<int>(0x80000004));
  EXPECT_EQ(d_.GetStreamAdditionalInfo(1, buffer, &size), kBadArg);  // no display list yet
}

TEST_F(PrivateInput, OverlaySwitchesAreReplayedInKindOrder) {
  EXPECT_EQ(d_.RenderPrivateData(0x20, 1), 0);
  EXPECT_EQ(d_.RenderPrivateData(0x04, 7), 0);
  EXPECT_EQ(d_.RenderPrivateData(0x01, 0), 0);
  char text[] = "font";
  EXPECT_EQ(d_.SetOverlayPriInfoFlag(0, 0, text), 0);
  std::string long_text(256, 'x');
  EXPECT_EQ(d_.SetOverlayPriInfoFlag(0, 0, long_text.data()), kBadArg);
  EXPECT_EQ(d_.SetOverlayPriInfoFlag(0, 0, nullptr), kBadArg);
  // Without a back end the sub-kind state is kept and 0 answered.
  EXPECT_EQ(d_.RenderPrivateDataEx(0x20, 1, 1), 0);
  d_.InitDisplay(nullptr, 0);
  ASSERT_EQ(d_.made.size(), 1u);
  const std::vector<std::pair<uint32_t, int>> expected = {{0x01, 0}, {0x04, 1}, {0x20, 1}};
  EXPECT_EQ(d_.made[0]->switches, expected);
  EXPECT_EQ(d_.made[0]->configs, std::vector<std::string>{"font"});
  EXPECT_EQ(d_.RenderPrivateDataEx(0x20, 1, 1), 0);  // last value off: nothing stored or passed
  d_.RenderPrivateData(0x20, 1);
  EXPECT_EQ(d_.RenderPrivateDataEx(0x20, 1, 1), 42);  // the back end's answer
  EXPECT_EQ(d_.RenderPrivateDataEx(0x20, 1, 0), 42);  // switching off is always passed
}

// A released back end (its view and private-data renderer gone) is set up again like a new one
// when its window comes back: overlay switches, keep-last-frame and the renderer's own settings
// survive, whichever way the release came.
TEST(VideoDisplayBackEndRelease, SettingsSurviveTheBackEndBeingMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(Display&)> release;
  };
  const std::vector<Case> cases = {
      {"window disabled", [](Display& d) { EXPECT_EQ(d.DisableDisplayWindow(0), 0); }},
      {"GL resources cleared", [](Display& d) { EXPECT_EQ(d.ClearGLRenderResource(), 0); }},
      {"module reset", [](Display& d) { EXPECT_EQ(d.ResetModual(), 0); }},
  };
  int window = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Display d;
    ASSERT_EQ(d.RenderPrivateData(0x20, 1), 0);
    ASSERT_EQ(d.KeepLastFrame(1), 0);
    ASSERT_EQ(d.SetPosBGRectColor(0x00FF00u), 0);
    ASSERT_EQ(d.SetVideoWindow(&window, 0), 0);
    ASSERT_EQ(d.made.size(), 1u);
    PrivateBackEnd* b = d.made[0];
    const std::vector<std::pair<uint32_t, int>> on = {{0x20, 1}};
    EXPECT_EQ(b->switches, on);
    EXPECT_EQ(b->keep_last, std::vector<int>{1});
    EXPECT_EQ(b->pos_colors, std::vector<float>{1.0f}) << "given before the renderer was made";
    c.release(d);
    ASSERT_FALSE(b->renderer);
    ASSERT_EQ(d.SetVideoWindow(&window, 0), 0);
    ASSERT_EQ(d.made.size(), 1u) << "the same back end";
    EXPECT_EQ(b->renderers_made, 2);
    EXPECT_EQ(b->switches, on);
    EXPECT_EQ(b->keep_last, (std::vector<int>{1, 1}));
    EXPECT_EQ(b->pos_colors, std::vector<float>{1.0f});
    // Set up once: a window set again without a release makes nothing again.
    ASSERT_EQ(d.SetVideoWindow(&window, 0), 0);
    EXPECT_EQ(b->renderers_made, 2);
  }
}

TEST_F(PrivateInput, AReusedPictureNodeKeepsNothingOfItsEarlierRecord) {
  auto rules = Record();
  rules->flags = INTEL_RULE_A;
  rules->mask_rule_a = 1;
  rules->rule_a[0].count = 2;
  auto thermal = Record();
  thermal->flags = INTEL_THERMAL;
  // Every node of the ring carries a rule record once, then goes.
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_EQ(Send(20, 1000 + 40 * i, *rules), 0);
    ASSERT_EQ(Picture(1000 + 40 * i), 0);
    d_.ThrowOneFrameData();
  }
  ASSERT_EQ(Send(60, 5000, *thermal), 0);
  ASSERT_EQ(Picture(5000), 0);
  const _INTEL_INFO* a = Attached(5000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->flags, INTEL_THERMAL);
  EXPECT_EQ(a->mask_rule_a, 0u);
}

TEST_F(PrivateInput, BothRegionsFollowTheSwitches) {
  d_.InitDisplay(nullptr, 0);
  d_.InitDisplay(nullptr, 1);
  ASSERT_EQ(d_.made.size(), 2u);
  for (uint32_t kind : {0x08u, 0x10u, 0x20u, 0x40u}) EXPECT_EQ(d_.RenderPrivateData(kind, 1), 0);
  for (PrivateBackEnd* b : d_.made) {
    ASSERT_EQ(b->switches.size(), 4u);
    EXPECT_EQ(b->switches.back(), (std::pair<uint32_t, int>{0x40, 1}));
  }
  // A POS record reaches both back ends.
  auto r = Record();
  r->flags = INTEL_POS;
  ASSERT_EQ(Send(50, 7, *r), 0);
  for (PrivateBackEnd* b : d_.made) EXPECT_EQ(b->updates.size(), 1u);
}

// Each time region 1 is set up it takes region 0's switches of the picture, fire, thermal and
// text-box kinds as region 0 reports them (those below have no status to read), with every
// sub-kind of fire and thermal when they are on; a refused status ends the mirroring.
TEST(VideoDisplayRegionMirror, RegionOneTakesRegionZerosSwitchesFrom0x08To0x40) {
  using Switches = std::vector<std::pair<uint32_t, int>>;
  using Subs = std::vector<std::array<uint32_t, 3>>;
  const struct {
    const char* name;
    std::map<uint32_t, int> region0;
    Switches switches;
    Subs subs;
  } cases[] = {
      {"picture and thermal on",
       {{0x08, 1}, {0x10, 0}, {0x20, 1}, {0x40, 0}},
       {{0x08, 1}, {0x10, 0}, {0x20, 1}, {0x40, 0}},
       {{0x20, 0x7, 1}}},
      {"fire and text boxes on",
       {{0x08, 0}, {0x10, 1}, {0x20, 0}, {0x40, 1}},
       {{0x08, 0}, {0x10, 1}, {0x20, 0}, {0x40, 1}},
       {{0x10, 0xF, 1}}},
      {"thermal refused",
       {{0x08, 1}, {0x10, 1}, {0x40, 1}},
       {{0x08, 1}, {0x10, 1}},
       {{0x10, 0xF, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Display d;
    ASSERT_EQ(d.InitDisplay(nullptr, 0), 0);
    ASSERT_EQ(d.made.size(), 1u);
    PrivateBackEnd* zero = d.made[0];
    zero->status = c.region0;
    // Kinds below 0x08 are on in region 0 and never mirrored.
    for (uint32_t kind : {0x01u, 0x02u, 0x04u}) zero->status[kind] = 1;
    ASSERT_EQ(d.InitDisplay(nullptr, 1), 0);
    ASSERT_EQ(d.made.size(), 2u);
    PrivateBackEnd* one = d.made[1];
    EXPECT_EQ(one->switches, c.switches);
    EXPECT_EQ(one->sub_switches, c.subs);
    // Every setup of region 1 mirrors again; region 0 is only read.
    ASSERT_EQ(d.InitDisplay(nullptr, 1), 0);
    Switches twice = c.switches;
    twice.insert(twice.end(), c.switches.begin(), c.switches.end());
    EXPECT_EQ(one->switches, twice);
    EXPECT_TRUE(zero->switches.empty());
    EXPECT_TRUE(zero->sub_switches.empty());
  }
}

// The decoder's record goes to the display as it is made: the display fills the command
// record into a copy of its own, so the decoder's codec-block copy stays its own (a write into
// it would make the next codec block free a pointer made of command bytes).
class ToDisplay : public CBaseModule {
 public:
  explicit ToDisplay(CVideoDisplay* d) : d_(d) {}
  CBaseInput* GetInput(int) override { return nullptr; }
  CBaseOutput* GetOutput(int) override { return nullptr; }
  int DoOutput(int, uint8_t* data, uint32_t length, void* extra) override {
    if (data == nullptr) return 0;
    return d_->InputPrivateData(data, length, extra);
  }

 private:
  CVideoDisplay* d_;
};

TEST_F(PrivateInput, ThePosPathNeverWritesTheDecodersRecord) {
  d_.InitDisplay(nullptr, 0);
  ToDisplay sink(&d_);
  std::unique_ptr<CVekIntelDec> dec(CVekIntelDec::Create(&sink));
  const auto feed = [&](uint32_t type, uint32_t stamp, std::vector<uint8_t> block) {
    INTEL_DEC_PARA p{type, 0, 0, stamp};
    return dec->DecodeFrame(block.data(), static_cast<uint32_t>(block.size()), &p);
  };
  std::vector<uint8_t> cmd(16, 0xAB);
  cmd[8] = 0;
  ASSERT_EQ(feed(4102, 1, cmd), 0);
  ASSERT_EQ(feed(2, 1, std::vector<uint8_t>(8, 1)), 0);
  // A binary POS block with one item.
  std::vector<uint8_t> pos(32 + 20, 0);
  pos[4] = 1, pos[28] = static_cast<uint8_t>(pos.size());
  pos[32 + 8] = 20;
  memcpy(pos.data() + 48, "abcd", 4);
  ASSERT_EQ(feed(7, 2, pos), 0);
  ASSERT_EQ(d_.made[0]->updates.size(), 1u);
  EXPECT_EQ(d_.made[0]->last_command[0], 0xAB);
  for (uint8_t b : dec->record().pos_command) EXPECT_EQ(b, 0);
  EXPECT_NE(dec->record().codec_data, nullptr);
  EXPECT_EQ(dec->record().codec_data[7], 1);
  // A larger codec block frees the copy the decoder made.
  ASSERT_EQ(feed(2, 3, std::vector<uint8_t>(64, 2)), 0);
  dec.reset();
}

}  // namespace
