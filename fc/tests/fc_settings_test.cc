// The settings of the engines and of the decode path through the C API:
// their checks and codes, the module probes (modules built beside the
// test), and the refusal to start a run that would need decoding.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qv_testing/shell.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fc_api.h"
#include "fc_judges.h"
#include "fc_pull_thread.h"

namespace {

// Builds the 40-byte source header that Session passes in. `video` is stored low byte first, so
// 0x100 becomes 0x00 at byte 10 and 0x01 at byte 11. Only the low byte of `system` is kept and
// byte 9 stays 0, so system codes must be below 256.
std::vector<uint8_t> Header(uint16_t system, uint16_t video) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 'I', h[1] = 'M', h[2] = 'Q', h[3] = 'Z';
  h[4] = 0x02, h[5] = 0x01;
  h[8] = system & 0xFF;
  h[10] = video & 0xFF, h[11] = video >> 8;
  return h;
}

FC_MEDIA_INFO_STRU Target(uint32_t format = 5, uint32_t video = 0x100) {
  FC_MEDIA_INFO_STRU t{};
  t.enSysFormat = format;
  t.nVideoNum = 1;
  t.stVideoInfo[0].enCodec = video;
  return t;
}

// A handle with a pushed TS source (or `video`'s) and a target.
struct Session {
  // The source's system code is fixed at 3; the arguments change the target's format and codec
  // and, last, the source's video code. EXPECT is used because gtest's fatal assertions cannot
  // stand in a constructor; after a failure here the test body still runs.
  explicit Session(uint32_t format = 5, uint32_t target_video = 0x100, uint16_t video = 0x100) {
    h = FC_CreateHandle();
    header = Header(3, video);
    FC_SESSION_INFO_STRU s{FC_SESSION_MEDIAHDR, 40, header.data()};
    EXPECT_EQ(FC_SetSourceSessionInfo(h, FC_PROTOCOL_MEDIAHDR, &s), FC_OK);
    FC_MEDIA_INFO_STRU t = Target(format, target_video);
    EXPECT_EQ(FC_SetTargetMediaInfo(h, &t), FC_OK);
  }
  // The destructor body runs before the members are destroyed, so the header bytes handed over in
  // the constructor are still there while the handle is torn down.
  ~Session() { FC_DestroyHandle(h); }
  void* h;
  std::vector<uint8_t> header;
};

void OnData(unsigned, unsigned, unsigned char*, unsigned, void*) {}

// A module of the test's folder, held open so that its record outlives
// the probe's own load and unload.
struct Module {
  // dlopen counts references: a second load of the same file yields the same object, and its
  // dlclose leaves the object mapped while this handle is held. A failed load leaves `handle`
  // null, which the tests must assert before calling Record.
  explicit Module(const char* name)
      : handle(dlopen((std::string(FC_TEST_MODULE_DIR) + "/" + name).c_str(), RTLD_NOW)) {}
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
  // Calls the module's exported function of that name, which returns its recorded words. A missing
  // symbol gives null, so check the result before comparing memory through it.
  const uint32_t* Record(const char* symbol) const {
    auto f = reinterpret_cast<const uint32_t* (*)()>(dlsym(handle, symbol));
    return f != nullptr ? f() : nullptr;
  }
  void* handle;
};

struct CapCase {
  int flags;
  int capability;
  uint32_t code;
};

TEST(FcSettings, SetCapTable) {
  {
    // A bare handle, since a Session would set the target. The same arguments, 1 and 1, pass in
    // the table below, so this refusal comes from the handle's state and not from the values.
    void* h = FC_CreateHandle();
    EXPECT_EQ(FC_SetCap(h, 1, 1), FC_E_CALLORDER) << "no target";
    FC_DestroyHandle(h);
  }
  Session s;
  // Flag 1 goes with the low four bits of the capability and flag 4 with the next four; 5 takes
  // one bit from each, as in 0x11. Two bits in one group are refused (48 is 0x10 and 0x20
  // together), and so are bits whose flag is not given, as 0x11 with flag 1. Flag 2 gives
  // FC_E_SUPPORT, even beside flag 1 with a capability that passes alone.
  const CapCase cases[] = {
      {0, 1, FC_E_PARAMETER},
      {8, 1, FC_E_PARAMETER},
      {1, 0x4000, FC_E_PARAMETER},
      {1, -1, FC_E_PARAMETER},
      {2, 0, FC_E_SUPPORT},
      {1, 0x10, FC_E_PARAMETER},
      {1, 1, FC_OK},
      {1, 4, FC_E_SUPPORT},
      {1, 3, FC_E_PARAMETER},
      {4, 0x11, FC_E_PARAMETER},
      {1, 0x11, FC_E_PARAMETER},
      {5, 0x101, FC_E_PARAMETER},
      {4, 0x10, FC_OK},
      {5, 0x11, FC_OK},
      {4, 0, FC_E_PARAMETER},
      {4, 48, FC_E_PARAMETER},
      {4, 0x50, FC_E_PARAMETER},
      {4, 0x90, FC_E_PARAMETER},
      {4, 0xF0, FC_E_PARAMETER},
      {1, 2, FC_OK},
      {4, 0x20, FC_OK},
      {4, 0x80, FC_OK},
      {3, 0x02, FC_E_SUPPORT},
  };
  // The rows share one handle, so a row runs with whatever earlier rows have set. The failure
  // message prints decimal numbers: "4 80" is the row with 0x50.
  for (const CapCase& c : cases) {
    EXPECT_EQ(FC_SetCap(s.h, c.flags, c.capability), c.code) << c.flags << " " << c.capability;
  }
  // OpenH264 when the system has it.
  void* openh264 = dlopen("libopenh264.so.7", RTLD_NOW);
  // The expected code follows from the test's own dlopen just above, so the test holds on systems
  // with and without the library. Its absence is FC_E_RESOURCE, not the FC_E_SUPPORT of a refused
  // engine.
  EXPECT_EQ(FC_SetCap(s.h, 4, 0x40), openh264 != nullptr ? FC_OK : FC_E_RESOURCE);
  if (openh264 != nullptr) dlclose(openh264);
}

TEST(FcSettings, SetCapProbesTheModulesWithTheirRecords) {
  Module hwt("HWTranscode.so"), hwe("HWEncode.so");
  ASSERT_NE(hwt.handle, nullptr) << dlerror();
  ASSERT_NE(hwe.handle, nullptr) << dlerror();
  Session s;
  ASSERT_EQ(FC_SetCap(s.h, 1, 2), FC_OK);
  // Eleven words are listed and the other seven are zero. memcmp covers all 18, so a stray value
  // in an unlisted word fails as well. The record is read only after FC_SetCap, whose probe fills
  // it.
  const uint32_t want_t[18] = {1, 1, 1920, 1080, 704, 576, 25, 1024, 25, 0, 20};
  ASSERT_NE(hwt.Record("HWT_TestInit"), nullptr);
  EXPECT_EQ(memcmp(hwt.Record("HWT_TestInit"), want_t, sizeof want_t), 0);
  for (uint32_t mode : {1u, 2u}) {
    ASSERT_EQ(FC_SetCap(s.h, 4, mode == 1 ? 0x20 : 0x80), FC_OK);
    // The last listed word, index 15, is what tells the two capabilities apart: 0x20 must record 1
    // and 0x80 must record 2. The second pass therefore also shows that the module was set up
    // again and the first record was not left standing.
    const uint32_t want_e[26] = {1, 1, 0, 704, 576, 0, 704, 576, 25, 1024, 25, 0, 20, 1, 1, mode};
    ASSERT_NE(hwe.Record("HWE_TestInit"), nullptr);
    EXPECT_EQ(memcmp(hwe.Record("HWE_TestInit"), want_e, sizeof want_e), 0) << mode;
  }
  // A module that does not set up, and a target codec no engine takes.
  setenv("FC_TEST_HWT_REFUSE", "1", 1);
  // The same call passed at the top of the test, so the variable makes the difference. EXPECT,
  // unlike ASSERT, does not leave the test, so the variable is always cleared on the next line.
  EXPECT_EQ(FC_SetCap(s.h, 1, 2), FC_E_SUPPORT);
  unsetenv("FC_TEST_HWT_REFUSE");
  // Only the target differs from the default session, and the variable is already cleared, so
  // these two refusals come from the target and not from the modules, which accepted 2 and 0x20
  // above.
  Session mpeg4(2, 3);
  EXPECT_EQ(FC_SetCap(mpeg4.h, 1, 2), FC_E_SUPPORT);
  EXPECT_EQ(FC_SetCap(mpeg4.h, 4, 0x20), FC_E_SUPPORT);
}

void* HostInit(FC_MOBILE_TRANS_PARAM_INIT_STRU*, void*) { return nullptr; }
int HostFeed(void*, unsigned char*, unsigned, unsigned, unsigned, void*) { return -1; }
int HostDestroy(void*) { return 0; }

TEST(FcSettings, HostCallbacksCoverGridAndConcealment) {
  Session s;
  // Leaving out either the init or the destroy callback refuses the whole registration. The last
  // argument may be null, as the accepted call shows.
  EXPECT_EQ(FC_RegisterHWImpCallBack(s.h, HostInit, HostFeed, nullptr, nullptr), FC_E_PARAMETER);
  EXPECT_EQ(FC_RegisterHWImpCallBack(s.h, nullptr, HostFeed, HostDestroy, nullptr), FC_E_PARAMETER);
  EXPECT_EQ(FC_RegisterHWImpCallBack(s.h, HostInit, HostFeed, HostDestroy, nullptr), FC_OK);

  std::vector<unsigned> cells(40 * 30, 0);
  cells[5] = 1;
  // The grid must be exactly 40 by 30, 1200 cells. With 31 rows it would be 1240 cells, more than
  // the vector holds, so the size has to be refused before any cell is read.
  EXPECT_EQ(FC_SetCoverRegion(s.h, 39, 30, cells.data()), FC_E_PARAMETER);
  EXPECT_EQ(FC_SetCoverRegion(s.h, 40, 31, cells.data()), FC_E_PARAMETER);
  EXPECT_EQ(FC_SetCoverRegion(s.h, 40, 30, nullptr), FC_E_PARAMETER);
  // A cell may be 0 or 1. The bad value sits in the last cell, index 1199, so a check that stopped
  // short of the end would miss it.
  cells[1199] = 2;
  EXPECT_EQ(FC_SetCoverRegion(s.h, 40, 30, cells.data()), FC_E_PARAMETER);
  cells[1199] = 1;
  EXPECT_EQ(FC_SetCoverRegion(s.h, 40, 30, cells.data()), FC_OK);

  for (unsigned level : {0u, 4u}) EXPECT_EQ(FC_SetDecodeERC(s.h, level), FC_OK);
  EXPECT_EQ(FC_SetDecodeERC(s.h, 5), FC_E_PARAMETER);
  void* bare = FC_CreateHandle();
  EXPECT_EQ(FC_SetDecodeERC(bare, 1), FC_E_CALLORDER) << "no target";
  FC_DestroyHandle(bare);
  // The third argument is the source's video code. Level 1 is within 0 to 4 and a target is set,
  // so neither of the refusals above applies here.
  Session mpeg2(3, 0x100, 2);
  EXPECT_EQ(FC_SetDecodeERC(mpeg2.h, 1), FC_E_SUPPORT) << "MPEG-2 has no concealment levels";
}

TEST(FcSettings, EncoderParametersAndKeyFrames) {
  Session s;
  FC_VENC_INIT_PARAM_STRU p{};
  p.nWidth = 640, p.nHeight = 480, p.nGopSize = 50, p.fFrameRate = 25, p.enCodecType = 0x100;
  EXPECT_EQ(FC_SetVideoEncParam(s.h, nullptr), FC_E_PARAMETER);
  // One past the limit. The limit itself, 100000, stays in `p` from here on and is accepted in the
  // codec loop below.
  p.nGopSize = 100001;
  EXPECT_EQ(FC_SetVideoEncParam(s.h, &p), FC_E_PARAMETER);
  p.nGopSize = 100000;
  p.enCodecType = 2;
  EXPECT_EQ(FC_SetVideoEncParam(s.h, &p), FC_E_SUPPORT);
  for (uint32_t codec : {0u, 4u, 5u, 0x100u}) {
    p.enCodecType = codec;
    EXPECT_EQ(FC_SetVideoEncParam(s.h, &p), FC_OK) << codec;
  }
  FC_VENC_RESET_PARAM_STRU reset{};
  reset.nGopSize = 25;
  reset.nBitRate = 1000;
  EXPECT_EQ(FC_ReSetVideoEncParam(s.h, nullptr), FC_E_PARAMETER);
  // The rate of 1000 is within range, so the refusal is for the missing run alone.
  EXPECT_EQ(FC_ReSetVideoEncParam(s.h, &reset), FC_E_CALLORDER) << "no synchronous run";
  EXPECT_EQ(FC_EncOneKeyFrame(s.h), FC_E_CALLORDER) << "stopped";

  // A synchronous run: rates outside 32 to 16384 kbit/s are refused; a good
  // one has no encoder to go to before the first picture made it.
  ASSERT_EQ(FC_RegisterTargetDataCallback(s.h, OnData, nullptr), FC_OK);
  // An MPEG-TS null packet: sync byte 0x47, PID 0x1FFF, payload only. It carries no picture, so it
  // starts the synchronous run without causing an encoder to be made.
  const unsigned char ts_sync[188] = {0x47, 0x1F, 0xFF, 0x10};
  ASSERT_EQ(FC_InputSourceDataEx(s.h, 0, ts_sync, sizeof ts_sync), FC_OK);
  // One below and one above the range. They get FC_E_PARAMETER although there is no encoder yet,
  // so the range is checked before the encoder is looked for; 32, a good rate, gets as far as
  // FC_E_CALLORDER.
  for (uint32_t rate : {31u, 16385u}) {
    reset.nBitRate = rate;
    EXPECT_EQ(FC_ReSetVideoEncParam(s.h, &reset), FC_E_PARAMETER) << rate;
  }
  reset.nBitRate = 32;
  EXPECT_EQ(FC_ReSetVideoEncParam(s.h, &reset), FC_E_CALLORDER);
  // Unlike a new rate, a key frame request is taken before the encoder exists; it needs only the
  // run.
  EXPECT_EQ(FC_EncOneKeyFrame(s.h), FC_OK);
  // `p` is unchanged since the loop above accepted it with codec 0x100, so only the run can be the
  // reason.
  EXPECT_EQ(FC_SetVideoEncParam(s.h, &p), FC_E_CALLORDER) << "running";
  FC_Stop(s.h);

  EXPECT_EQ(FC_SetThreadCoreBind(s.h, 1, 2), FC_OK);
  EXPECT_EQ(FC_SetThreadCoreBind(s.h, 0xFFFFFFFF, 0xFFFFFFFF), FC_OK);
  EXPECT_EQ(FC_SetThreadCoreBind(nullptr, 1, 2), FC_E_HANDLE);
}

// Text lines, a rectangle and a font: the checks, the one line table of a
// threaded run, the states, and the start that would need decoding.
TEST(FcSettings, OverlaysTable) {
  qv_testing::ScratchDir dir;
  const std::string font = dir.File("font.ttf");
  // The file holds the single byte x. The accepted cases thus show that setting a font needs a
  // file that is there, not one that parses as a font.
  ASSERT_EQ(qv_testing::RunShell("printf x > '" + font + "'").status, 0);
  FC_POS_LINE_STRU line{};
  // The position 1000, opacity 1.0 and size 64 are the largest accepted values, so the cases with
  // 1001 and 65 are each one step past the limit.
  line.nX = 1000, line.nY = 500, line.fAlpha = 1.0f, line.nTextSize = 64;
  snprintf(line.szFontPath, sizeof line.szFontPath, "%s", font.c_str());
  line.szText[0] = 'A';
  FC_POS_INFO_STRU text{};
  text.pLines = &line;
  text.nLines = 1;
  text.bPermille = 1;
  // The last two fields are the opacity as a fraction, here 1/2; setting the numerator to 3 makes
  // the refused 3/2.
  FC_OVERLAY_RECT_PARAM_STRU rect{0, 0, 1000, 500, 255, 0, 0, 0, 1, 2};
  std::string long_path(300, 'a');

  struct Case {
    const char* what;
    int type;
    void (*change)(FC_POS_LINE_STRU*, FC_POS_INFO_STRU*, FC_OVERLAY_RECT_PARAM_STRU*);
    unsigned length;
    uint32_t code;
  };
  // The order matters at the end: "text" sets the one table, so the same record is then refused.
  // It also shows that the refused text rows before it left no table behind.
  const Case cases[] = {
      {"type 3", 3, nullptr, 48, FC_E_SUPPORT},
      {"rect length", 2, nullptr, 27, FC_E_PARAMETER},
      {"rect past 1000", 2, [](auto*, auto*, auto* r) { r->nBottom = 1001; }, 28, FC_E_PARAMETER},
      {"rect right = left", 2, [](auto*, auto*, auto* r) { r->nRight = r->nLeft; }, 28,
       FC_E_PARAMETER},
      {"rect no denominator", 2, [](auto*, auto*, auto* r) { r->nAlphaDen = 0; }, 28,
       FC_E_PARAMETER},
      {"rect opacity 3/2", 2, [](auto*, auto*, auto* r) { r->nAlphaNum = 3; }, 28, FC_E_PARAMETER},
      {"text length", 1, nullptr, 47, FC_E_PARAMETER},
      {"no lines", 1, [](auto*, auto* t, auto*) { t->nLines = 0; }, 48, FC_E_PARAMETER},
      {"33 lines", 1, [](auto*, auto* t, auto*) { t->nLines = 33; }, 48, FC_E_PARAMETER},
      {"x 1001", 1, [](auto* l, auto*, auto*) { l->nX = 1001; }, 48, FC_E_PARAMETER},
      {"opacity 1.5", 1, [](auto* l, auto*, auto*) { l->fAlpha = 1.5f; }, 48, FC_E_PARAMETER},
      {"size 0", 1, [](auto* l, auto*, auto*) { l->nTextSize = 0; }, 48, FC_E_PARAMETER},
      {"size 65", 1, [](auto* l, auto*, auto*) { l->nTextSize = 65; }, 48, FC_E_PARAMETER},
      {"no font", 1, [](auto* l, auto*, auto*) { strcpy(l->szFontPath, "/nonexistent.ttf"); }, 48,
       FC_E_PARAMETER},
      {"rect", 2, nullptr, 28, FC_OK},
      {"text", 1, nullptr, 48, FC_OK},
      {"a second table", 1, nullptr, 48, FC_E_CALLORDER},
  };
  Session s;
  for (const Case& c : cases) {
    FC_POS_LINE_STRU l = line;
    FC_POS_INFO_STRU t = text;
    // `text` points at the shared `line`; without this the row's change to its own copy `l` would
    // never reach the call.
    t.pLines = &l;
    FC_OVERLAY_RECT_PARAM_STRU r = rect;
    if (c.change != nullptr) c.change(&l, &t, &r);
    void* record = c.type == 2 ? static_cast<void*>(&r) : static_cast<void*>(&t);
    EXPECT_EQ(FC_SetPostProcInfo(s.h, c.type, record, c.length), c.code) << c.what;
  }
  EXPECT_EQ(FC_SetPostProcInfo(s.h, 1, nullptr, 48), FC_E_PARAMETER);
  EXPECT_EQ(FC_SetPostProcInfo(s.h, 4, const_cast<char*>("/nonexistent.ttf"), 0), FC_E_PARAMETER);
  EXPECT_EQ(FC_SetPostProcInfo(s.h, 4, long_path.data(), 0), FC_E_PARAMETER);
  // Type 4 takes a zero-terminated path and passes with length 0, while types 1 and 2 must give
  // exactly 48 and 28.
  EXPECT_EQ(FC_SetPostProcInfo(s.h, 4, const_cast<char*>(font.c_str()), 0), FC_OK);
  // The synchronous run's own: no stream-text font there.
  EXPECT_EQ(FC_SetPostProcInfoEx(s.h, 4, const_cast<char*>(font.c_str()), 0), FC_E_SUPPORT);
  EXPECT_EQ(FC_SetPostProcInfoEx(s.h, 2, &rect, 28), FC_OK);
  EXPECT_EQ(FC_SetPostProcInfoEx(s.h, 1, &text, 48), FC_OK);
  EXPECT_EQ(FC_SetPostProcInfoEx(s.h, 1, &text, 48), FC_OK) << "a new table";
  // The synchronous run, which has no text from the stream, starts with the
  // threaded run's font set.
  ASSERT_EQ(FC_RegisterTargetDataCallback(s.h, OnData, nullptr), FC_OK);
  const unsigned char ts_sync[188] = {0x47, 0x1F, 0xFF, 0x10};
  EXPECT_EQ(FC_InputSourceDataEx(s.h, 0, ts_sync, sizeof ts_sync), FC_OK);
  FC_Stop(s.h);

  // Running: refused; paused: taken.
  Session run;
  ASSERT_EQ(FC_Start(run.h, nullptr, dir.File("y.mp4").c_str()), FC_OK);
  EXPECT_EQ(FC_SetPostProcInfo(run.h, 2, &rect, 28), FC_E_CALLORDER);
  ASSERT_EQ(FC_Pause(run.h, 1), FC_OK);
  // The very call refused two lines up; only the pause has changed. The second argument of
  // FC_Pause is 1 to pause and 0 to go on.
  EXPECT_EQ(FC_SetPostProcInfo(run.h, 2, &rect, 28), FC_OK);
  ASSERT_EQ(FC_Pause(run.h, 0), FC_OK);
  FC_Stop(run.h);
}

// Text frames of the stream as overlay lines: each line white at 0.8, its
// size from the frame's font size, its position in thousandths; a frame that
// is not one, or whose records or texts do not end inside it, is refused and
// the lines stay as they were.
TEST(FcStreamText, FramesAsLines) {
  using fc_testing::TextFrame;
  // The test makes no such file. The path is only expected back in each line's szFontPath.
  const std::string font = "/fonts/x.ttf";
  struct Case {
    const char* what;
    std::string frame;
    uint32_t code;
    size_t lines;
  };
  const TextFrame two{{{10, 20, "ab"}, {1000, 999, "line two"}}, ~0u, 40};
  // Changes a copy of `two` and then encodes it, so every case differs from the good frame in just
  // the field it names.
  auto with = [&](auto change) {
    TextFrame f = two;
    change(&f);
    return f.Bytes();
  };
  // Where the second record starts, and its length field.
  const size_t second = TextFrame{{two.lines[0]}}.Bytes().size(), field = second + 8;
  std::string unended = two.Bytes();
  unended.resize(unended.size() - 4);  // the second text's zero bytes
  // The length is cut to match the shortened frame, so the record ends exactly at the frame's end
  // and only the text's missing zero is wrong. Otherwise this would be the case of a record past
  // the end.
  unended[field] = static_cast<char>(unended.size() - second);
  std::string past = two.Bytes();
  // One more than the bytes that remain from the record's start.
  past[field] = static_cast<char>(past.size() - second + 1);
  std::string short_record = two.Bytes();
  short_record[field] = 31;
  std::string not_text = two.Bytes();
  not_text[0] = 'X';
  const Case cases[] = {
      {"two lines", two.Bytes(), FC_OK, 2},
      {"one line of two", with([](TextFrame* f) { f->count = 1; }), FC_OK, 1},
      {"a record below 32 ends the list", short_record, FC_OK, 1},
      {"47 bytes", two.Bytes().substr(0, 47), FC_E_INPUT, 0},
      {"not TEXT", not_text, FC_E_INPUT, 0},
      {"33 lines", with([](TextFrame* f) { f->count = 33; }), FC_E_INPUT, 0},
      {"header length 47", with([](TextFrame* f) { f->header_length = 47; }), FC_E_INPUT, 0},
      {"check word", with([](TextFrame* f) { f->check_error = 1; }), FC_E_INPUT, 0},
      {"a record past the end", past, FC_E_INPUT, 0},
      {"a text not ended in its record", unended, FC_E_INPUT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<VudevU::_MPP_TEXT_LINE_> lines(3);
    // A marker. Refused frames must leave three entries and this 77; no good case yields three
    // lines, so an untouched vector cannot pass for a parsed one.
    lines[0].nX = 77;
    const uint32_t r = fc::ParseStreamText(reinterpret_cast<const unsigned char*>(c.frame.data()),
                                           static_cast<uint32_t>(c.frame.size()), font, &lines);
    EXPECT_EQ(r, c.code);
    if (r != FC_OK) {
      ASSERT_EQ(lines.size(), 3u) << "the earlier lines stay";
      EXPECT_EQ(lines[0].nX, 77u);
      continue;
    }
    ASSERT_EQ(lines.size(), c.lines);
    // The good cases all keep the first record of `two`, so one set of values fits them all. Its
    // font size of 40 gives the drawn size 32.
    const VudevU::_MPP_TEXT_LINE_& l = lines[0];
    EXPECT_EQ(l.nX, 10u);
    EXPECT_EQ(l.nY, 20u);
    EXPECT_EQ(l.szText[0], uint32_t{'a'});
    EXPECT_EQ(l.szText[1], uint32_t{'b'});
    EXPECT_EQ(l.szText[2], 0u);
    EXPECT_EQ(l.nRed + l.nGreen + l.nBlue, 3 * 255);
    EXPECT_FLOAT_EQ(l.fAlpha, 0.8f);
    EXPECT_EQ(l.nTextSize, 32u);
    EXPECT_EQ(std::string(l.szFontPath), font);
  }
  // The drawn size for each font size.
  const uint32_t sizes[][2] = {{0, 16},  {24, 16}, {25, 24}, {32, 24}, {40, 32},
                               {48, 40}, {56, 48}, {64, 56}, {65, 64}, {65535, 64}};
  // The pairs fit one rule: round up to a multiple of 8, take off 8, and keep the result within 16
  // to 64. So 25 goes to 32 and gives 24, 65 goes to 72 and gives 64, and 0 is raised to 16.
  for (const auto& s : sizes) {
    TextFrame f{{{0, 0, "x"}}};
    f.font_size = static_cast<uint16_t>(s[0]);
    const std::string b = f.Bytes();
    std::vector<VudevU::_MPP_TEXT_LINE_> lines;
    ASSERT_EQ(fc::ParseStreamText(reinterpret_cast<const unsigned char*>(b.data()),
                                  static_cast<uint32_t>(b.size()), font, &lines),
              FC_OK);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].nTextSize, s[1]) << s[0];
  }
  // Null pointers are the caller's error, FC_E_PARAMETER, as opposed to the FC_E_INPUT of a bad
  // frame; the length of 48 is one that a frame may have.
  EXPECT_EQ(fc::ParseStreamText(nullptr, 48, font, nullptr), FC_E_PARAMETER);
}

}  // namespace
