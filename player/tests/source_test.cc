// Pins and their connection, the source module, the cycle buffer and the
// stream source: opening by media header, buffering, the push to the next
// module, the end of the stream, buffer sizes, the source-buffer callback and
// a changed header.
#include "source.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "splitter.h"
#include "stream_source.h"
#include "tools/player_split/frame_sink.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 40-byte media header; bytes not set here stay zero. Multi-byte fields are
// little-endian, low byte first: format 0x8001 goes in as 0x01 at offset 8 and 0x80 at offset 9.
// The sample rate works the same way, 0x80 and 0x3E giving 0x3E80 = 16000.
Bytes Header(uint16_t format, uint16_t video, uint16_t audio, const char* magic = "IMQZ") {
  Bytes h(40, 0);
  memcpy(h.data(), magic, 4);
  h[4] = 0x01;
  h[5] = 0x01;
  h[8] = format & 0xFF;
  h[9] = format >> 8;
  h[10] = video & 0xFF;
  h[11] = video >> 8;
  h[12] = audio & 0xFF;
  h[13] = audio >> 8;
  h[14] = 2;     // channels
  h[15] = 16;    // bits
  h[16] = 0x80;  // 16000 Hz
  h[17] = 0x3E;
  h[20] = 0x00;  // 32000 bit/s
  h[21] = 0x7D;
  return h;
}

// Takes its argument by value, so the caller's block keeps its length. An n above the current size
// would pad with zeros instead of cutting.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The step of 7 shares no factor with 256, so the pattern repeats only after 256 bytes. Data
// shifted or lost by any other distance therefore shows up in a comparison.
Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The three vectors grow together: index i in each belongs to the same callback. Keep is static so
// it can be passed as a plain function, and the object comes back through the user pointer.
struct RunTimeReports {
  std::vector<MP_RUNTIME_INFO> infos;
  std::vector<int> streams;
  std::vector<void*> handles;
  static void Keep(void* handle, MP_RUNTIME_INFO* info, void* user, int stream) {
    auto* self = static_cast<RunTimeReports*>(user);
    // Stores a copy of the report, so the tests can read it after the callback has returned.
    self->infos.push_back(*info);
    self->streams.push_back(stream);
    self->handles.push_back(handle);
  }
};

// What reached the sink's pins, and how much of each block it takes.
struct Pushes {
  // The sink's lambda holds a pointer to this object, so a Pushes must stay where it was built; a
  // copy's sink would go on writing into the original.
  std::vector<Bytes> blocks;
  std::vector<uint32_t> codecs;
  int status = 0;
  uint32_t take = 0xFFFFFFFF;  // bytes consumed per block (all by default)
  CFrameSink sink{[this](int pin, uint32_t codec, uint8_t* data, uint32_t length, void* extra) {
    blocks.emplace_back(data, data + length);
    codecs.push_back(codec);
    // The extra pointer is the remain word: the sink writes back how many bytes it did not take.
    // With take 40 and a block of 140 it writes 100; a take above the length counts as the whole
    // block and writes 0.
    if (extra != nullptr) {
      const uint32_t used = take < length ? take : length;
      *static_cast<uint32_t*>(extra) = length - used;
    }
    // Read at each push, so a test can change the answer between two OutputData calls.
    return status;
  }};
};

// Opens by header alone and returns the status; the opened output is dropped, so callers judge by
// the result.
int Open(CSource& src, const Bytes& header) {
  _MP_STREAM_DATA_ d = {0, static_cast<uint32_t>(header.size()),
                        const_cast<uint8_t*>(header.data())};
  int opened = 0;
  return src.OpenStream(&d, &opened);
}

int Input(CSource& src, const Bytes& block) {
  _MP_STREAM_DATA_ d = {0, static_cast<uint32_t>(block.size()), const_cast<uint8_t*>(block.data())};
  return src.InputData(&d, 0);
}

// Reads without consuming: the zero control pair leaves the data in place, so calling it twice
// gives the same bytes. A failed read and an empty buffer both come back as an empty vector, so a
// test cannot tell them apart here.
Bytes Buffered(CSource& src) {
  MP_READ_CTRL control = {0, 0};
  _MP_DATA_ d = {nullptr, 0, &control};
  if (src.ReadData(&d, 0) != 0 || d.pData == nullptr) return {};
  return Bytes(d.pData, d.pData + d.nLength);
}

// The control pair {1, n} drops n bytes from the front of the buffer, the way a downstream reader
// would after using them.
int Consume(CSource& src, uint32_t n) {
  MP_READ_CTRL control = {1, n};
  _MP_DATA_ d = {nullptr, 0, &control};
  return src.ReadData(&d, 0);
}

TEST(Pins, ConnectionAndOutput) {
  CSource src(nullptr, 0);
  _PIN_PROP_ prop = 2;
  // Connecting needs a next module first, so this must run before any SetNextModule call.
  EXPECT_EQ(src.ConnectPin(0, &prop), (int)0x80000005);  // no next module
  EXPECT_EQ(src.RenderOutput(nullptr), (int)0x80000005);
  Pushes to;
  CFrameSink video_only([](int, uint32_t, uint8_t*, uint32_t, void*) { return 0; }, 1);
  src.SetNextModule(&video_only);
  EXPECT_EQ(src.ConnectPin(1, &prop), (int)0x80000003);  // the next module refuses stream 1
  EXPECT_EQ(src.ConnectPin(3, &prop), (int)0x80000005);  // no output pin 3
  EXPECT_EQ(src.GetInput(0), nullptr);
  src.SetNextModule(&to.sink);
  CBaseOutput* out = src.GetOutput(1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetOutputIndex(), 1);
  uint8_t byte = 7;
  uint32_t left = 0;
  EXPECT_EQ(out->OutputData(nullptr, 1, &left),
            (int)0x80000008);                                    // null data before the connection
  EXPECT_EQ(out->OutputData(&byte, 1, &left), (int)0x80000005);  // not connected
  EXPECT_EQ(src.ConnectPin(1, &prop), 0);
  // Connecting hands the property on to the peer: the sink's input pin 1 now reports the 2 given
  // to ConnectPin.
  _PIN_PROP_ copied = 0;
  to.sink.GetInput(1)->GetPinProp(&copied);
  EXPECT_EQ(copied, 2u);
  to.status = 0x12345;
  EXPECT_EQ(src.DoOutput(1, &byte, 1, &left), 0x12345);  // the last module's status comes back
  EXPECT_EQ(src.DoOutput(4, &byte, 1, &left), (int)0x80000005);
  // One block only: the refused calls above never reached the sink.
  ASSERT_EQ(to.blocks.size(), 1u);
  EXPECT_EQ(to.blocks[0], Bytes({7}));
}

TEST(Pins, SplitterInputNeedsAProxyAndARemainWord) {
  CSplitter splitter(nullptr, 0);
  CBaseInput* in = splitter.GetInput(0);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(splitter.GetInput(3), nullptr);
  uint8_t byte = 0;
  uint32_t left = 0;
  // The checks come in order: null data is refused even before a property is set, then a missing
  // proxy, then a missing remain word, and last a zero length, which gives its own code.
  EXPECT_EQ(in->InputData(nullptr, 1, &left), (int)0x80000008);
  _PIN_PROP_ raw = 0;  // a raw stream gets no proxy
  in->SetPinProp(&raw);
  EXPECT_EQ(in->InputData(&byte, 1, &left), (int)0x80000005);
  _PIN_PROP_ ps = 2;
  in->SetPinProp(&ps);
  EXPECT_EQ(in->InputData(&byte, 1, nullptr), (int)0x80000005);
  EXPECT_EQ(in->InputData(&byte, 0, &left), (int)0x80000006);
}

TEST(Source, OpeningAndSizesBeforeAStream) {
  CSource src(nullptr, 0);
  Pushes to;
  src.SetNextModule(&to.sink);
  EXPECT_EQ(src.OpenStream(nullptr, nullptr), (int)0x80000008);
  int opened = 0;
  EXPECT_EQ(src.OpenFile(nullptr, &opened), (int)0x80000008);
  EXPECT_EQ(src.OpenFile("/x.mp4", &opened), (int)0x80000002);  // no such file
  // Both ends of the range are accepted: 51200 and 102400000 pass, one less or one more is
  // refused. The last row sets 51200 again because the larger accepted value would otherwise be
  // the one found after opening.
  struct Case {
    _MP_BUFFER_ kind;
    uint32_t value;
    int index;
    int result;
  } cases[] = {{0, 51199, 0, (int)0x80000008},
               {0, 51200, 0, 0},
               {0, 102400000, 0, 0},
               {0, 102400001, 0, (int)0x80000008},
               {1, 60000, 0, (int)0x80000005},
               {0, 60000, 3, (int)0x80000008},
               {0, 51200, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(src.SetBufferValue(c.kind, c.value, c.index), c.result) << c.value << " " << c.kind;
  }
  uint32_t value = 0;
  // Setting a size works before a stream, but reading one back does not, as there is no buffer
  // yet. A null output gives a different code.
  EXPECT_EQ(src.GetBufferValue(0, &value, 0), (int)0x80000005);
  EXPECT_EQ(src.GetBufferValue(0, nullptr, 0), (int)0x80000008);
  ASSERT_EQ(Open(src, Header(2, 0x100, 0x2001)), 0);
  EXPECT_EQ(src.GetBufferValue(0, &value, 0), 0);
  EXPECT_EQ(value, 51200u);  // the size set before the cycle buffer was made
  EXPECT_EQ(src.GetBufferValue(7, &value, 0), (int)0x80000004);
  // A file-index callback forbids a stream.
  CSource other(nullptr, 0);
  other.RegisterFileIndexCB([](void*, int, void*) {}, nullptr);
  EXPECT_EQ(Open(other, Header(2, 0x100, 0)), (int)0x80000017);
}

TEST(Source, MediaHeaders) {
  // Each row gives the header, the open result, the number of runtime reports, and the format and
  // first video codec expected afterwards. A report does not mean refusal: unlisted codecs are
  // reported and still open, while the 39-byte header is refused with no report. Legacy rows leave
  // the fields zero, so the expected values come from the magic.
  struct Case {
    Bytes header;
    int result;
    size_t reports;
    uint32_t format;
    uint32_t video;
  } cases[] = {
      {Header(2, 0x100, 0x2001), 0, 0, 2, 0x100},
      {Header(2, 0x100, 0x3002), 0, 1, 2, 0x100},  // Opus is not in the list: reported, played
      {Header(9, 0x100, 0), 0, 1, 9, 0x100},
      {Header(3, 7, 0), 0, 1, 3, 7},
      {Cut(Header(2, 0x100, 0), 39), (int)0x80000008, 0, 0, 0},
      {Header(2, 0x100, 0, "ABCD"), (int)0x80000004, 1, 0, 0},
      {Header(0, 0, 0, "4HQZ"), 0, 0, 1, 1},  // legacy headers are not field-tested
      {Header(0, 0, 0, "4MQZ"), 0, 0, 1, 3},
      {Header(0, 0, 0, "4MXV"), 0, 0, 1, 3},
      {Header(0, 0, 0, "2MXV"), 0, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header.begin(), c.header.begin() + 4) + " " +
                 std::to_string(c.format));
    // Only the address matters: it stands in for the manager so the test can check that the
    // callback gets back the same handle.
    int handle_marker = 0;
    // Built with 3 while the callback is registered with 0, so the stream check below would notice
    // if the constructor's number were reported.
    CSource src(reinterpret_cast<CMPManager*>(&handle_marker), 3);
    Pushes to;
    src.SetNextModule(&to.sink);
    RunTimeReports reports;
    src.RegisterRunTimeInfoCB(RunTimeReports::Keep, &reports, 0);
    EXPECT_EQ(Open(src, c.header), c.result);
    // Must stop the test on a mismatch, because the loop below indexes the vectors by the expected
    // count.
    ASSERT_EQ(reports.infos.size(), c.reports);
    for (size_t i = 0; i < c.reports; ++i) {
      EXPECT_EQ(reports.infos[i].nModule, 0u);
      EXPECT_EQ(reports.infos[i].nKind, 1u);
      EXPECT_EQ(reports.infos[i].nCode, 2u);
      EXPECT_EQ(reports.streams[i], 0);
      EXPECT_EQ(reports.handles[i], &handle_marker);
    }
    // Refused headers have no connection or media info to compare; their format and video columns
    // are just fillers.
    if (c.result != 0) continue;
    _PIN_PROP_ prop = 0;
    to.sink.GetInput(0)->GetPinProp(&prop);
    EXPECT_EQ(prop, c.format);  // the source output is connected with the system format
    _MP_MEDIA_INFO_ info = {};
    ASSERT_EQ(src.GetMediaInfo(&info), 0);
    EXPECT_EQ(info.nSystemFormat, c.format);
    ASSERT_NE(info.pVideo, nullptr);
    ASSERT_NE(info.pAudio, nullptr);
    EXPECT_EQ(info.pVideo->nCodec, c.video);
  }
}

TEST(Source, MediaInfoOfTheCurrentHeader) {
  CSource src(nullptr, 0);
  Pushes to;
  src.SetNextModule(&to.sink);
  ASSERT_EQ(Open(src, Header(2, 0x100, 0x2001)), 0);
  _MP_MEDIA_INFO_ info = {};
  ASSERT_EQ(src.GetMediaInfo(&info), 0);
  EXPECT_EQ(info.nVideoCount, 1u);
  EXPECT_EQ(info.nAudioCount, 1u);
  EXPECT_EQ(info.pAudio->nCodec, 0x2001u);
  EXPECT_EQ(info.pAudio->nChannels, 2u);
  EXPECT_EQ(info.pAudio->nBitsPerSample, 16u);
  EXPECT_EQ(info.pAudio->nSampleRate, 16000u);
  EXPECT_EQ(info.pAudio->nBitRate, 32000u);
  EXPECT_EQ(src.GetMediaInfo(nullptr), (int)0x80000008);
  EXPECT_EQ(CStreamSource::LogHead(Header(2, 0x100, 0x2001).data()),
            "vek head is: system_format:PS; video_format:Lean264;  audio_format:AAC;  "
            "samplerate:16000;  channel:2;  bitrate:32000; ");
  // An unknown video code, here 9, prints as NULL instead of failing. The doubled and trailing
  // spaces are part of the compared text.
  EXPECT_EQ(CStreamSource::LogHead(Header(0x8001, 9, 0x3002).data()),
            "vek head is: system_format:DAH; video_format:NULL;  audio_format:OPUS;  "
            "samplerate:16000;  channel:2;  bitrate:32000; ");
}

TEST(Source, AFullBufferRefusesUntilTheSplitterConsumes) {
  CSource src(nullptr, 0);
  Pushes to;
  src.SetNextModule(&to.sink);
  ASSERT_EQ(src.SetBufferValue(0, 51200, 0), 0);
  const Bytes header = Header(2, 0x100, 0);
  ASSERT_EQ(Open(src, header), 0);
  // The 40 header bytes are buffered too, so 40 + 50960 = 51000 of 51200 are used. The 200 left
  // cannot hold the 300-byte block.
  const Bytes data = Fill(50960, 3);
  ASSERT_EQ(Input(src, Bytes(data.begin(), data.begin() + 30000)), 0);
  ASSERT_EQ(Input(src, Bytes(data.begin() + 30000, data.end())), 0);
  ASSERT_EQ(Buffered(src).size(), 51000u);
  const Bytes more = Fill(300, 99);
  EXPECT_EQ(Input(src, more), (int)0x80000007);
  EXPECT_EQ(Buffered(src).size(), 51000u);  // nothing stored, nothing lost
  // Leaves 50000 bytes, but the free room is split, 1000 in front and 200 behind, so the next
  // block fits only after the data moves.
  ASSERT_EQ(Consume(src, 1000), 0);
  EXPECT_EQ(Input(src, more), 0);
  // The data moved to the front: what was left, then the new block.
  Bytes expect(header.begin(), header.end());
  expect.insert(expect.end(), data.begin(), data.end());
  // The 1000 consumed bytes are the 40-byte header and the first 960 bytes of data.
  expect.erase(expect.begin(), expect.begin() + 1000);
  expect.insert(expect.end(), more.begin(), more.end());
  EXPECT_EQ(Buffered(src), expect);
}

TEST(Source, RtpBlocksCarryTheirLengths) {
  CSource src(nullptr, 0);
  Pushes to;
  src.SetNextModule(&to.sink);
  const Bytes header = Header(4, 0x100, 0);
  ASSERT_EQ(Open(src, header), 0);
  ASSERT_EQ(Input(src, {'a', 'b', 'c'}), 0);
  ASSERT_EQ(Input(src, {'d', 'e', 'f', 'g'}), 0);
  // A single call makes two pushes: the header alone, then the whole buffer, which still begins
  // with that header.
  EXPECT_EQ(src.OutputData(0), 0);
  ASSERT_EQ(to.blocks.size(), 2u);
  Bytes sent_header = {40, 0, 0, 0};
  sent_header.insert(sent_header.end(), header.begin(), header.end());
  EXPECT_EQ(to.blocks[0], sent_header);  // the header once, 44 bytes
  Bytes buffered = sent_header;
  for (const Bytes& b : {Bytes{'a', 'b', 'c'}, Bytes{'d', 'e', 'f', 'g'}}) {
    // Each RTP block is stored behind a four-byte little-endian length, so 3 bytes take 7 and 4
    // bytes take 8. With the 44-byte header the second push is 59 bytes.
    buffered.push_back(static_cast<uint8_t>(b.size()));
    buffered.insert(buffered.end(), {0, 0, 0});
    buffered.insert(buffered.end(), b.begin(), b.end());
  }
  EXPECT_EQ(to.blocks[1], buffered);
  EXPECT_TRUE(Buffered(src).empty());  // all consumed
  // A PS stream's header goes once as 40 bytes and blocks are not prefixed.
  CSource ps(nullptr, 0);
  Pushes ps_to;
  ps.SetNextModule(&ps_to.sink);
  ASSERT_EQ(Open(ps, Header(2, 0x100, 0)), 0);
  ASSERT_EQ(Input(ps, {1, 2, 3}), 0);
  ps_to.take = 2;
  EXPECT_EQ(ps.OutputData(0), 0);
  EXPECT_EQ(ps_to.blocks[0], Header(2, 0x100, 0));
  // 40 header bytes plus 3 of data: what the sink took from the header push is not removed from
  // the buffer. Only this push counts, and taking 2 leaves the 41 seen next.
  EXPECT_EQ(ps_to.blocks[1].size(), 43u);
  EXPECT_EQ(ps.OutputData(0), 0);
  EXPECT_EQ(ps_to.blocks.size(), 3u);  // no second header
  EXPECT_EQ(ps_to.blocks[2].size(), 41u);
}

TEST(Source, EndOfStream) {
  CSource src(nullptr, 0);
  Pushes to;
  src.SetNextModule(&to.sink);
  ASSERT_EQ(Open(src, Header(2, 0x100, 0)), 0);
  ASSERT_EQ(Input(src, Fill(100, 1)), 0);
  // The end is signalled by the special length with no data pointer; it adds nothing to the
  // buffer.
  _MP_STREAM_DATA_ end = {0, MP_STREAM_END_LENGTH, nullptr};
  EXPECT_EQ(src.InputData(&end, 0), 0);
  to.status = 0;  // the splitter made a frame: not the end yet
  // 140 bytes are buffered, so this push leaves 100 for the next step.
  to.take = 40;
  EXPECT_EQ(src.OutputData(0), 0);
  to.status = (int)0x80000006;  // it wants more: there is none
  to.take = 0;
  // The request for more data turns into the end-of-stream code because no input can follow, and
  // the 100 leftover bytes are dropped.
  EXPECT_EQ(src.OutputData(0), (int)0x80000010);
  EXPECT_TRUE(Buffered(src).empty());
  EXPECT_EQ(src.OutputData(0), (int)0x80000010);  // an empty buffer ends at once
}

TEST(Source, NewCapacityKeepsOrDropsTheData) {
  // One size above the new capacity of 1000000 and one below it, to cover both outcomes of the
  // resize.
  for (const uint32_t buffered : {2000000u, 500000u}) {
    SCOPED_TRACE(buffered);
    CSource src(nullptr, 0);
    Pushes to;
    src.SetNextModule(&to.sink);
    ASSERT_EQ(Open(src, Header(2, 0x100, 0)), 0);
    // Removes the stored header so that the buffer holds exactly the test data.
    ASSERT_EQ(Consume(src, 40), 0);
    const Bytes data = Fill(buffered, 5);
    ASSERT_EQ(Input(src, data), 0);
    ASSERT_EQ(src.SetBufferValue(0, 1000000, 0), 0);
    uint32_t capacity = 0;
    ASSERT_EQ(src.GetBufferValue(0, &capacity, 0), 0);
    EXPECT_EQ(capacity, 1000000u);
    if (buffered > 1000000) {
      EXPECT_TRUE(Buffered(src).empty());
    } else {
      EXPECT_EQ(Buffered(src), data);
    }
    EXPECT_EQ(src.SetBufferValue(0, 51199, 0), (int)0x80000008);
    // Kind 1 is refused with another code here than before a stream was opened, where it gave
    // 0x80000005.
    EXPECT_EQ(src.SetBufferValue(1, 60000, 0), (int)0x80000004);
  }
}

TEST(Source, SourceBufferCallbackFiresOnceUntilReset) {
  struct Calls {
    std::vector<uint32_t> remain;
    static void Keep(void*, uint32_t remain, void* user, void*) {
      static_cast<Calls*>(user)->remain.push_back(remain);
    }
  } calls;
  CSource src(nullptr, 0);
  Pushes to;
  src.SetNextModule(&to.sink);
  EXPECT_EQ(src.RegisterSourceBufCB(102400001, Calls::Keep, &calls), (int)0x80000008);
  // Registered before the stream is opened, and the threshold is still in force afterwards.
  EXPECT_EQ(src.RegisterSourceBufCB(10000, Calls::Keep, &calls), 0);
  ASSERT_EQ(Open(src, Header(2, 0x100, 0)), 0);
  ASSERT_EQ(Input(src, Fill(19960, 1)), 0);  // 20000 buffered
  to.take = 4000;
  for (int i = 0; i < 5; ++i) src.OutputData(0);  // 20000, 16000, 12000, 8000, 4000
  // 8000 is the first level under the 10000 threshold. The later drop to 4000 stays silent because
  // the callback has already fired.
  EXPECT_EQ(calls.remain, std::vector<uint32_t>({8000}));
  EXPECT_EQ(src.ResetSourceBufFlag(0), 0);
  // The buffer is empty by now, so the re-armed callback reports 0; the call after it adds
  // nothing, as the flag is set again.
  src.OutputData(0);
  EXPECT_EQ(calls.remain, std::vector<uint32_t>({8000, 0}));
  src.OutputData(0);
  EXPECT_EQ(calls.remain.size(), 2u);
}

// The reset hook receives only the manager and has no user pointer, so the count has to live in a
// global.
int g_splitter_resets = 0;
// The comma operator counts the call and then returns 0 for success.
int CountReset(CMPManager*) { return ++g_splitter_resets, 0; }

TEST(Source, AChangedHeaderReconnectsOrResetsTheSplitter) {
  int marker = 0;
  CSource src(reinterpret_cast<CMPManager*>(&marker), 0);
  Pushes to;
  src.SetNextModule(&to.sink);
  ASSERT_EQ(Open(src, Header(4, 0x100, 0)), 0);
  ASSERT_EQ(Input(src, {1, 2, 3}), 0);
  // The change takes effect with the next input, not here: that input reconnects the sink with
  // format 3 and discards what was buffered under the old format.
  ASSERT_EQ(src.SetVEKHeadChanged(1, 1, 3), 0);
  ASSERT_EQ(Input(src, {4, 5}), 0);
  _PIN_PROP_ prop = 0;
  to.sink.GetInput(0)->GetPinProp(&prop);
  EXPECT_EQ(prop, 3u);
  EXPECT_EQ(Buffered(src), Bytes({4, 5}));  // reset, and no length prefix outside RTP
  // Without a reconnect the manager resets its splitter.
  MPManagerCalls calls{};
  calls.ResetSplitterModule = CountReset;
  MPSetManagerCalls(&calls);
  ASSERT_EQ(src.SetVEKHeadChanged(1, 0, 4), 0);
  // Format 4 brings the length prefix back, and the old bytes 4 and 5 are gone, so the buffer
  // holds only the prefixed new block.
  ASSERT_EQ(Input(src, {6}), 0);
  EXPECT_EQ(g_splitter_resets, 1);
  EXPECT_EQ(Buffered(src), Bytes({1, 0, 0, 0, 6}));
  ASSERT_EQ(Input(src, {7}), 0);
  EXPECT_EQ(g_splitter_resets, 1);  // the change is consumed once
  // The table is a local variable, so its pointer must be cleared before the test returns.
  MPSetManagerCalls(nullptr);
}

TEST(Source, CompleteUnitsInTheBuffer) {
  // The pack header is 14 bytes plus stuffing, counted in the low three bits of byte 13: 0xFA
  // gives 2, so 16 bytes are complete and 15 are not.
  const Bytes pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xFA, 0xFF, 0xFF};
  // Bytes 4 and 5 hold the big-endian length of what follows them: 3, so the packet is complete at
  // 6 + 3 = 9 bytes.
  const Bytes pes = {0, 0, 1, 0xE0, 0, 3, 0x80, 0, 0};
  // A 48-byte group header, a 20-byte block header and 5 payload bytes, 73 in all. The payload
  // length sits at offset 16 of the block header, which is byte 64 here.
  Bytes legacy(48 + 20 + 5, 0);
  legacy[0] = 1;
  legacy[13] = 0x10;  // group class 0x1000
  legacy[16] = 1;     // one block
  legacy[17] = 0x10;
  legacy[24] = 1;  // group type 0x1001
  legacy[25] = 0x10;
  legacy[48] = 0x03;  // block type 0x1003, 5 payload bytes
  legacy[49] = 0x10;
  legacy[64] = 5;
  struct Case {
    uint32_t format;
    Bytes data;
    bool complete;
  } cases[] = {
      {2, pack, true},
      {2, Bytes(pack.begin(), pack.begin() + 15), false},  // stuffing 2 still coming
      {2, pes, true},
      {2, Bytes(pes.begin(), pes.begin() + 8), false},
      {2, {0, 0, 2, 0xBA}, false},
      {0x8001, {0, 0, 1, 0x20, 0, 0}, false},
      {3, Bytes(188, 0x47), true},
      {3, Bytes(187, 0x47), false},
      {3, Bytes(188, 0x46), false},
      {1, legacy, true},
      {1, Bytes(legacy.begin(), legacy.end() - 1), false},
      {1, Bytes(legacy.begin(), legacy.begin() + 47), false},
      {4, {}, true},
  };
  // The rows check presence and start marks as well as length: 188 bytes count as a transport
  // packet only with 0x47 in front. Format 4 is complete even with an empty buffer.
  for (const Case& c : cases) {
    EXPECT_EQ(CStreamSource::CheckRemainBuf(c.format, c.data.data(),
                                            static_cast<uint32_t>(c.data.size())),
              c.complete)
        << c.format << " " << c.data.size();
  }
}

}  // namespace
