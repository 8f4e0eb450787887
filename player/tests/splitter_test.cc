// The splitter over the demux handle: the byte path on program and
// transport streams, proxies per system format, keys, skip kinds, the frame
// parameters, the reports (encryption, watermark, addition data, run time)
// and the sending rules of the three output pins.
#include "splitter.h"

#include <gtest/gtest.h>
#include <qv_testing/rtps_dump.h>
#include <qv_testing/shell.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diza_builders.h"
#include "mpeg2_builder.h"
#include "platform/documents.h"
#include "playq7_log.h"
#include "splitter_wrapper.h"
#include "stream_builder.h"
#include "tools/player_split/frame_sink.h"

namespace {

using namespace qv::demux::testing;

Bytes IdrFrame() { return Cat({H264SpsNal(H264Sps{}), H264PpsNal(), H264SliceNal(5, 0, 7)}); }
Bytes PFrame() { return H264SliceNal(1, 0, 5, 4, -1, 4, 12); }
Bytes AdtsFrame(uint8_t fill) {
  Bytes f = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};  // 44.1 kHz stereo, 16 bytes
  f.resize(16, fill);
  return f;
}

struct Sent {
  int pin;
  uint32_t codec;
  Bytes data;
  bool has_para;
};

// A splitter whose next module records what reaches each pin.
class SplitterFixture : public ::testing::Test {
 protected:
  SplitterFixture() { splitter_.SetNextModule(&sink_); }

  // One block through the splitter's input pin for `format`; `left` out.
  int Split(uint32_t format, const Bytes& block, uint32_t* left, int index = 0) {
    CBaseInput* in = splitter_.GetInput(index);
    _PIN_PROP_ prop = format;
    in->SetPinProp(&prop);
    uint32_t unused = 0;
    return in->InputData(const_cast<uint8_t*>(block.data()), static_cast<uint32_t>(block.size()),
                         left != nullptr ? left : &unused);
  }
  SplitterWrapper* Proxy(int index = 0) {
    return static_cast<SplitterWrapper*>(splitter_.GetProxyOf(index));
  }
  // Everything of a stream, pushed as the read-data thread does: split,
  // send the frame, offer the rest again; at the end, the last frame.
  std::vector<int> Play(uint32_t format, const Bytes& stream, size_t block) {
    std::vector<int> errors;
    Bytes pending;
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::min(block, stream.size() - at);
      pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + n);
      at += n;
      for (;;) {
        uint32_t left = 0;
        const size_t before = pending.size();
        const int r = Split(format, pending, &left);
        pending.erase(pending.begin(), pending.end() - left);
        if (r == 0) {
          splitter_.OutputFrameData();
          continue;
        }
        if (r == (int)0x80000006) break;
        errors.push_back(r);
        if (left == before) break;  // nothing consumed: wait for more
      }
    }
    // A last frame the next module refused ("full", 0x8000000E) is offered again.
    for (int r = 0; r == 0 || r == (int)0x8000000e;) r = splitter_.OutPutLastFrame();
    return errors;
  }
  std::vector<const Sent*> On(int pin) const {
    std::vector<const Sent*> out;
    for (const Sent& s : sent_) {
      if (s.pin == pin && !s.data.empty()) out.push_back(&s);
    }
    return out;
  }

  std::vector<Sent> sent_;
  std::vector<VIDEO_DEC_PARA> video_paras_;
  std::vector<AUDIO_DEC_PARA> audio_paras_;
  // Each video frame is refused once with 0x80000007, as a decoder that holds a frame already
  // refuses the next one, before it is taken.
  bool refuse_video_once_ = false;
  bool refused_ = false;
  CFrameSink sink_{[this](int pin, uint32_t codec, uint8_t* data, uint32_t length, void* extra) {
    if (pin == 0 && length != 0 && refuse_video_once_) {
      refused_ = !refused_;
      if (refused_) return (int)0x80000007;
    }
    sent_.push_back({pin, codec, Bytes(data, data + length), extra != nullptr});
    if (pin == 0 && extra != nullptr) video_paras_.push_back(*static_cast<VIDEO_DEC_PARA*>(extra));
    if (pin == 1 && extra != nullptr) audio_paras_.push_back(*static_cast<AUDIO_DEC_PARA*>(extra));
    return 0;
  }};
  CSplitter splitter_{nullptr, 0};
};

Bytes ProgramStream() {
  Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}, {0x0F, 0xC0, {}}})});
  Append(&ps, Pes(0xE0, 9000, -1, IdrFrame()));
  Append(&ps, Pes(0xC0, 9000, -1, AdtsFrame(1)));
  Append(&ps, Pes(0xE0, 12600, -1, PFrame()));
  Append(&ps, Pes(0xC0, 11000, -1, AdtsFrame(2)));
  Append(&ps, Pes(0xE0, 16200, -1, PFrame()));
  return ps;
}

TEST_F(SplitterFixture, ABlockWithoutAWholeFrameAsksForMore) {
  const Bytes first =
      Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}), Pes(0xE0, 9000, -1, IdrFrame())});
  const Bytes second = Cat({Pes(0xE0, 12600, -1, PFrame()), Pes(0xE0, 16200, -1, PFrame())});
  uint32_t left = 99;
  EXPECT_EQ(Split(2, first, &left), (int)0x80000006);
  EXPECT_EQ(left, 0u);
  // The next block ends the key frame: the rest is offered again.
  EXPECT_EQ(Split(2, second, &left), 0);
  EXPECT_EQ(left, second.size());
  ASSERT_NE(Proxy(), nullptr);
  const VIDEO_DEC_PARA& p = Proxy()->video_para();
  EXPECT_EQ(p.nFrameType, 0x1001u);
  EXPECT_EQ(p.stDisplay.nDataKind, 0x1001u);
  EXPECT_EQ(p.stDisplay.nWidth, 64u);
  EXPECT_EQ(p.stDisplay.nHeight, 48u);
  EXPECT_EQ(p.stDisplay.nTimeStamp, 0u);  // relative to the first key frame
  EXPECT_EQ(p.stDisplay.nAbsTimeStamp, 100u);
  EXPECT_EQ(splitter_.OutputFrameData(), 0);
  ASSERT_EQ(On(0).size(), 1u);
  EXPECT_EQ(On(0)[0]->data, IdrFrame());
  EXPECT_EQ(On(0)[0]->codec, 0x100u);
  EXPECT_EQ(Split(2, second, &left), 0);
  EXPECT_EQ(Proxy()->video_para().stDisplay.nTimeStamp, 40u);
  EXPECT_EQ(Proxy()->video_para().stDisplay.nFrameNum, 1u);
}

TEST_F(SplitterFixture, FramesOfAProgramStreamInEveryBlockSize) {
  for (const size_t block : {1u, 7u, 188u, 100000u}) {
    SCOPED_TRACE(block);
    sent_.clear();
    video_paras_.clear();
    audio_paras_.clear();
    splitter_.Close();
    splitter_.SetNextModule(&sink_);
    EXPECT_TRUE(Play(2, ProgramStream(), block).empty());
    ASSERT_EQ(On(0).size(), 3u);
    EXPECT_EQ(On(0)[0]->data, IdrFrame());
    EXPECT_EQ(On(0)[2]->data, PFrame());
    ASSERT_EQ(video_paras_.size(), 3u);
    EXPECT_EQ(video_paras_[1].stDisplay.nTimeStamp, 40u);
    EXPECT_EQ(video_paras_[2].stDisplay.nTimeStamp, 80u);
    EXPECT_EQ(video_paras_[2].nFrameType, 0x1003u);
    ASSERT_EQ(On(1).size(), 2u);
    EXPECT_EQ(On(1)[1]->data, AdtsFrame(2));
    EXPECT_EQ(On(1)[1]->codec, 0x2001u);
    ASSERT_EQ(audio_paras_.size(), 2u);
    EXPECT_EQ(audio_paras_[1].nTimeStamp, 22u);  // (11000 - 9000) / 90, relative
    EXPECT_EQ(audio_paras_[0].nFrameDuration, 40u);
  }
}

// A video frame the decoder refused stays with the splitter: the read thread is told the list is
// full (it pushes the decoder), the next block is not taken before the frame went again, and
// every frame of the input arrives once, in order.
TEST_F(SplitterFixture, AVideoFrameRefusedAsFullIsOfferedAgainBeforeTheNext) {
  refuse_video_once_ = true;
  for (const size_t block : {1u, 188u, 100000u}) {
    SCOPED_TRACE(block);
    sent_.clear();
    video_paras_.clear();
    splitter_.Close();
    splitter_.SetNextModule(&sink_);
    EXPECT_TRUE(Play(2, ProgramStream(), block).empty());
    ASSERT_EQ(On(0).size(), 3u) << "the input's three video frames";
    EXPECT_EQ(On(0)[0]->data, IdrFrame());
    EXPECT_EQ(On(0)[1]->data, PFrame());
    EXPECT_EQ(On(0)[2]->data, PFrame());
    ASSERT_EQ(video_paras_.size(), 3u);
    EXPECT_EQ(video_paras_[1].stDisplay.nTimeStamp, 40u);
    EXPECT_EQ(video_paras_[2].stDisplay.nTimeStamp, 80u);
    ASSERT_EQ(On(1).size(), 2u);
    EXPECT_EQ(On(1)[1]->data, AdtsFrame(2));
  }
  // The answer the read thread gets for the refused frame, and the frame offered again.
  sent_.clear();
  splitter_.Close();
  splitter_.SetNextModule(&sink_);
  const Bytes stream =
      Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}), Pes(0xE0, 9000, -1, IdrFrame()),
           Pes(0xE0, 12600, -1, PFrame()), Pes(0xE0, 16200, -1, PFrame())});
  uint32_t left = 0;
  ASSERT_EQ(Split(2, stream, &left), 0);
  EXPECT_EQ(splitter_.OutputFrameData(), (int)0x8000000e);
  EXPECT_TRUE(On(0).empty());
  const Bytes rest(stream.end() - left, stream.end());
  EXPECT_EQ(Split(2, rest, &left), 0);
  EXPECT_EQ(left, rest.size()) << "nothing taken while the refused frame waits";
  EXPECT_EQ(splitter_.OutputFrameData(), 0);
  ASSERT_EQ(On(0).size(), 1u);
  EXPECT_EQ(On(0)[0]->data, IdrFrame());
}

TEST_F(SplitterFixture, TargetStreamIdDropsOtherVideoButPassesAudio) {
  Bytes ts = TsPacket(0, true, Pat({{1, 0x1000}}));
  Append(&ts, TsPacket(0x1000, true,
                       Pmt(1, 0x100, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}, {0x1B, 0x102, {}}})));
  uint8_t counters[3] = {};
  auto put = [&](uint32_t pid, const Bytes& pes) {
    uint8_t& c = counters[pid - 0x100];
    for (size_t at = 0; at < pes.size(); at += 184) {
      const size_t n = std::min<size_t>(184, pes.size() - at);
      Append(&ts, TsPacket(pid, at == 0, Bytes(pes.begin() + at, pes.begin() + at + n), c++));
    }
  };
  for (int i = 0; i < 3; ++i) {
    const int64_t pts = 9000 + 3600 * i;
    put(0x100, Pes(0xE0, pts, -1, i == 0 ? IdrFrame() : PFrame()));
    put(0x102, Pes(0xE1, pts, -1, i == 0 ? IdrFrame() : PFrame()));
    put(0x101, Pes(0xC0, pts, -1, AdtsFrame(static_cast<uint8_t>(i))));
  }
  ASSERT_EQ(splitter_.SetTargetStreamPID(0x100), 0);
  const std::vector<int> errors = Play(3, ts, 188);
  for (int e : errors) EXPECT_EQ(e, (int)0x80000016);
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(On(0).size(), 3u);  // only the target's video
  EXPECT_GE(On(1).size(), 2u);
  // Without the target both programs' video come through.
  splitter_.Close();
  splitter_.SetNextModule(&sink_);
  sent_.clear();
  EXPECT_TRUE(Play(3, ts, 188).empty());
  EXPECT_EQ(On(0).size(), 6u);
}

TEST_F(SplitterFixture, ProxiesFollowTheSystemFormat) {
  EXPECT_EQ(splitter_.GetProxy(0, 0), nullptr);  // a raw stream is not split here
  EXPECT_EQ(splitter_.GetProxy(6, 0), nullptr);
  EXPECT_EQ(splitter_.GetProxy(2, 3), nullptr);
  ISplitter* ps = splitter_.GetProxy(2, 0);
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(splitter_.GetProxy(2, 0), ps);
  uint32_t left = 0;
  ASSERT_EQ(Split(2, Cat({PackHeader(0), Pes(0xE0, 9000, -1, IdrFrame())}), &left),
            (int)0x80000006);
  EXPECT_NE(Proxy()->handle(), nullptr);
  // A new format replaces the proxy (with its handle).
  ISplitter* ts = splitter_.GetProxy(3, 0);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(Proxy()->system_format(), 3u);
  EXPECT_EQ(Proxy()->handle(), nullptr);
  // Proxies start with the demux output type 6 (skip kind 5 off).
  EXPECT_EQ(Proxy()->output_type(), 6u);
  EXPECT_EQ(splitter_.SetSkipType(5, 1), 0);
  EXPECT_EQ(Proxy()->output_type(), 0xCu);
  EXPECT_EQ(splitter_.SetSkipType(5, 0), 0);
  EXPECT_EQ(Proxy()->output_type(), 6u);
  EXPECT_EQ(splitter_.SetSkipType(4, 1), (int)0x80000004);
  EXPECT_EQ(splitter_.SetAbsTimeFlag(1), (int)0x80000004);  // RTP and RTMP only
  EXPECT_EQ(splitter_.SetAimFrameTime(3, 0, 0, 0), (int)0x80000004);
  EXPECT_EQ(splitter_.SetAimFrameTime(4, 0, 0, 0), 0);
  EXPECT_EQ(splitter_.SetAimFrameTime(4, 0, 0, 1), (int)0x80000008);  // no proxy there
  EXPECT_EQ(splitter_.SetPrRecordType(2, 0), (int)0x80000008);
  EXPECT_EQ(splitter_.InputDataToList(), 0);  // nothing processed yet
  EXPECT_EQ(splitter_.SetPreRecordFlag(1, nullptr), (int)0x80000005);
}

TEST_F(SplitterFixture, SkipKindsHoldFramesBack) {
  ASSERT_EQ(splitter_.SetSkipType(1, 1), 0);  // before the proxy: handed to it
  Play(2, ProgramStream(), 1000);
  EXPECT_TRUE(On(0).empty());
  EXPECT_EQ(On(1).size(), 2u);
  splitter_.Close();
  splitter_.SetNextModule(&sink_);
  sent_.clear();
  ASSERT_EQ(splitter_.SetSkipType(2, 1), 0);
  Play(2, ProgramStream(), 1000);
  EXPECT_EQ(On(0).size(), 3u);
  EXPECT_TRUE(On(1).empty());
}

// Keys: bytes by their declared length, never logged.
std::vector<std::string>* g_log = nullptr;
void KeepLog(int, int, int, const char* text, int) {
  if (g_log != nullptr) g_log->push_back(text);
}

TEST_F(SplitterFixture, DecryptionKeys) {
  std::vector<std::string> lines;
  g_log = &lines;
  PLAYQ7_LOG::LogWrapper::GetInstance()->SetLevelSwitch(0);
  PLAYQ7_LOG::LogWrapper::GetInstance()->SetCallback(KeepLog, nullptr);
  char key[33] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  // Before a proxy: kept for it when 8..256 bits long.
  EXPECT_EQ(splitter_.SetDecryptKey({1, 7, key}, 0), (int)0x80000008);
  EXPECT_EQ(splitter_.SetDecryptKey({1, 257, key}, 0), (int)0x80000008);
  EXPECT_EQ(splitter_.SetDecryptKey({1, 96, nullptr}, 0), (int)0x80000008);
  EXPECT_EQ(splitter_.SetDecryptKey({1, 96, key}, 0), 0);
  ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
  EXPECT_TRUE(Proxy()->key_set());
  EXPECT_EQ(Bytes(Proxy()->key(), Proxy()->key() + 32),
            Cat({Bytes(key, key + 12), Bytes(20, 0)}));  // 12 bytes copied, the rest zero
  // On the proxy.
  EXPECT_EQ(splitter_.SetDecryptKey({1, 136, key}, 0), (int)0x80000004);
  EXPECT_EQ(splitter_.SetDecryptKey({1, 100, key}, 0), (int)0x80000004);
  EXPECT_EQ(splitter_.SetDecryptKey({2, 256, key}, 0), (int)0x80000004);
  EXPECT_EQ(splitter_.SetDecryptKey({1, 128, nullptr}, 0), (int)0x80000008);
  EXPECT_EQ(splitter_.SetDecryptKey({1, 128, key}, 0), 0);
  EXPECT_EQ(Bytes(Proxy()->key(), Proxy()->key() + 16), Bytes(key, key + 16));
  // A shorter key replaces the whole of the longer one.
  EXPECT_EQ(splitter_.SetDecryptKey({1, 96, key + 16}, 0), 0);
  EXPECT_EQ(Bytes(Proxy()->key(), Proxy()->key() + 32),
            Cat({Bytes(key + 16, key + 28), Bytes(20, 0)}));
  // With a handle the key goes to the demultiplexer too.
  uint32_t left = 0;
  Split(2, Cat({PackHeader(0), Pes(0xE0, 9000, -1, IdrFrame())}), &left);
  EXPECT_EQ(splitter_.SetDecryptKey({1, 128, key}, 0), 0);
  EXPECT_EQ(splitter_.SetDecryptKey({0, 0, nullptr}, 0), 0);
  EXPECT_FALSE(Proxy()->key_set());
  EXPECT_EQ(Bytes(Proxy()->key(), Proxy()->key() + 32), Bytes(32, 0));
  bool reported = false;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("0123456789"), std::string::npos) << l;
    reported = reported || l.find("key len is:128;key type is:1") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  PLAYQ7_LOG::LogWrapper::DestroyInstance();
  g_log = nullptr;
}

// Synthetic frame records through ProcessFrame: the report rules.
_DIZA_FRMAE_INFO Record(uint32_t codec, uint8_t* data, uint32_t length, uint32_t encryption = 0) {
  _DIZA_FRMAE_INFO f = {};
  f.data = data;
  f.length = length;
  f.media_type = codec;
  f.encryption_kind = encryption;
  return f;
}

_DIZA_FRMAE_INFO PrivateFrame(uint8_t* data, uint32_t length, uint32_t type, uint32_t sub) {
  _DIZA_FRMAE_INFO f = Record(0xBDBF, data, length);
  f.priv.private_type = type;
  f.priv.sub_type = sub;
  f.priv.relative_time_stamp = 1234;
  return f;
}

_DIZA_FRMAE_INFO VideoFrame(uint8_t* data, uint32_t length, uint32_t encryption = 0) {
  _DIZA_FRMAE_INFO f = Record(0x100, data, length, encryption);
  f.video.frame_type = 0x1001;
  f.video.width = 64;
  f.video.height = 48;
  return f;
}

_DIZA_FRMAE_INFO AudioFrame(uint8_t* data, uint32_t length, uint32_t encryption = 0) {
  _DIZA_FRMAE_INFO f = Record(0x2001, data, length, encryption);
  f.audio.sample_rate = 16000;
  return f;
}

struct EncryptInfos {
  std::vector<_MP_ENCRYPT_INFO_> infos;
  static void Keep(void*, _MP_ENCRYPT_INFO_* info, void* user, int) {
    static_cast<EncryptInfos*>(user)->infos.push_back(*info);
  }
};

struct Additions {
  std::vector<MP_ADDITION_DATA> data;
  static void Keep(void*, MP_ADDITION_DATA* d, void* user, int) {
    static_cast<Additions*>(user)->data.push_back(*d);
  }
};

TEST_F(SplitterFixture, AdditionDataReportOrSend) {
  struct Case {
    uint32_t registered, type, sub;
    bool reported, sent;
  } cases[] = {
      {0x1005, 0x1005, 0x1004, false, true},
      {0x1005, 0x1005, 0x2000, true, false},
      {0x1005, 0x1005, 0x1040, false, true},
      {6, 6, 0, true, false},
      {0x802, 0x802, 5, true, false},
      {6, 7, 0, false, true},
      {0x101, 0x101, 1, true, false},
      {0x101, 0x101, 2, false, false},
      {0, 2, 0, false, true},
  };
  uint8_t payload[5] = {1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.registered << " " << c.type << " " << c.sub);
    splitter_.Close();
    splitter_.SetNextModule(&sink_);
    sent_.clear();
    Additions additions;
    splitter_.RegisterAdditionDataCB(c.registered, Additions::Keep, &additions, 0);
    ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
    _DIZA_FRMAE_INFO f = PrivateFrame(payload, 5, c.type, c.sub);
    EXPECT_EQ(Proxy()->ProcessFrame(&f), 0);
    EXPECT_EQ(splitter_.OutputFrameData(), 0);
    ASSERT_EQ(additions.data.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(additions.data[0].nDataType, c.sub);
      EXPECT_EQ(additions.data[0].nFrameTime, 1234u);
      EXPECT_EQ(additions.data[0].nDataLength, 5u);
      EXPECT_EQ(additions.data[0].pData, payload);
    }
    EXPECT_EQ(On(2).size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(On(2)[0]->codec, 0xBDBFu);
    }
  }
}

TEST_F(SplitterFixture, WatermarkReport) {
  struct Marks {
    std::vector<_MP_FRAME_INFO_> infos;
    static void Keep(void*, _MP_FRAME_INFO_* info, void* user, int) {
      static_cast<Marks*>(user)->infos.push_back(*info);
    }
  } marks;
  splitter_.RegisterDecryptCallBack(Marks::Keep, &marks, 0);
  ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
  uint8_t payload[7] = {};
  _DIZA_FRMAE_INFO other = PrivateFrame(payload, 7, 3, 0);
  Proxy()->ProcessFrame(&other);
  EXPECT_TRUE(marks.infos.empty());
  _DIZA_FRMAE_INFO mark = PrivateFrame(payload, 7, 2, 0);
  Proxy()->ProcessFrame(&mark);
  ASSERT_EQ(marks.infos.size(), 1u);
  EXPECT_EQ(marks.infos[0].nFrameNum, 0u);
  EXPECT_EQ(marks.infos[0].nWatermarkLength, 7);
  EXPECT_EQ(marks.infos[0].pWatermarkData, payload);
  EXPECT_EQ(marks.infos[0].nDataLength, 0u);
}

TEST_F(SplitterFixture, EncryptionReportModes) {
  uint8_t data[4] = {};
  const uint32_t kinds[] = {0, 1, 1, 2, 0};
  for (int mode = 0; mode <= 1; ++mode) {
    SCOPED_TRACE(mode);
    splitter_.Close();
    EncryptInfos infos;
    splitter_.RegisterEncryptTypeCB(mode, EncryptInfos::Keep, &infos, 0);
    ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
    for (uint32_t k : kinds) {
      _DIZA_FRMAE_INFO v = VideoFrame(data, 4, k);
      Proxy()->ProcessFrame(&v);
    }
    _DIZA_FRMAE_INFO a = AudioFrame(data, 4, 4);
    Proxy()->ProcessFrame(&a);
    if (mode == 0) {  // every change
      ASSERT_EQ(infos.infos.size(), 4u);
      EXPECT_EQ(infos.infos[0].nVideoEncryptType, 1u);
      EXPECT_EQ(infos.infos[1].nVideoEncryptType, 2u);
      EXPECT_EQ(infos.infos[2].nVideoEncryptType, 0u);
      EXPECT_EQ(infos.infos[3].nVideoEncryptType, 0u);
      EXPECT_EQ(infos.infos[3].nAudioEncryptType, 4u);
    } else {  // only the first appearance of each
      ASSERT_EQ(infos.infos.size(), 2u);
      EXPECT_EQ(infos.infos[0].nVideoEncryptType, 1u);
      EXPECT_EQ(infos.infos[1].nAudioEncryptType, 4u);
    }
    EXPECT_EQ(infos.infos.back().bKeySet, 0u);
  }
}

// A layered stream positioned backwards sends its reference key frame in place of the key frame,
// and again before each frame of the lowest layer above the base. A decoder that refuses every
// offer once (it holds a frame already) still gets the reference of a refused key frame, and the
// reference once, not once per offer, before each such frame.
TEST_F(SplitterFixture, ALayeredStreamsReferenceGoesOnceBeforeEachFrameRefusedOnce) {
  refuse_video_once_ = true;
  ASSERT_NE(splitter_.GetProxy(4, 0), nullptr);
  ASSERT_EQ(splitter_.SetAimFrameTime(4, 0, 0, 0), 0);
  splitter_.InputDataToList();
  const Bytes key = IdrFrame(), low = PFrame();
  const struct {
    const Bytes* data;
    uint32_t type;
  } frames[] = {{&key, 0x1001}, {&low, 0x1013}, {&low, 0x1013}};
  for (const auto& fr : frames) {
    Bytes frame = *fr.data;
    _DIZA_FRMAE_INFO f = VideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    f.video.frame_type = fr.type;
    f.video.flags |= 4;  // layered
    ASSERT_EQ(Proxy()->ProcessFrame(&f), 0);
    // Offered again after each "full" (0x8000000E), as the read thread does once it pushed the
    // decoder; a bound, so that a frame never taken fails rather than hangs.
    int r = 0;
    for (int offers = 0; offers < 10; ++offers) {
      r = splitter_.OutputFrameData();
      if (r != (int)0x8000000e) break;
    }
    EXPECT_EQ(r, 0) << "frame type " << std::hex << fr.type;
  }
  // What the decoder took, in order: K the key frame (or its reference copy), L a low frame.
  std::string got;
  for (const Sent* s : On(0)) got += s->data == key ? 'K' : s->data == low ? 'L' : '?';
  EXPECT_EQ(got, "KKLKL");
}

TEST_F(SplitterFixture, AnEmptyBlockFollowsEveryVideoFrameOnPinTwo) {
  ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
  uint8_t data[6] = {9, 9, 9, 9, 9, 9};
  _DIZA_FRMAE_INFO p = PrivateFrame(data, 6, 3, 0);  // connects pin 2
  Proxy()->ProcessFrame(&p);
  ASSERT_EQ(splitter_.OutputFrameData(), 0);
  sent_.clear();
  _DIZA_FRMAE_INFO v = VideoFrame(data, 6);
  Proxy()->ProcessFrame(&v);
  ASSERT_EQ(splitter_.OutputFrameData(), 0);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].pin, 0);
  EXPECT_EQ(sent_[1].pin, 2);
  EXPECT_TRUE(sent_[1].data.empty());
  EXPECT_FALSE(sent_[1].has_para);
  sent_.clear();
  _DIZA_FRMAE_INFO a = AudioFrame(data, 6);
  Proxy()->ProcessFrame(&a);
  ASSERT_EQ(splitter_.OutputFrameData(), 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].pin, 1);
  // Codes the splitter does not route.
  _DIZA_FRMAE_INFO odd = VideoFrame(data, 6);
  odd.media_type = 0x1000;
  EXPECT_EQ(Proxy()->ProcessFrame(&odd), (int)0x80000008);
}

TEST_F(SplitterFixture, MjpegSizeComesFromTheProbe) {
  ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40, 0x03,
                0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
  _DIZA_FRMAE_INFO f = VideoFrame(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
  f.media_type = 4;
  ASSERT_EQ(Proxy()->ProcessFrame(&f), 0);
  EXPECT_EQ(Proxy()->video_para().stDisplay.nWidth, 320u);
  EXPECT_EQ(Proxy()->video_para().stDisplay.nHeight, 240u);
}

struct Reports {
  std::vector<uint32_t> codes;
  static void Keep(void*, MP_RUNTIME_INFO* info, void* user, int stream) {
    EXPECT_EQ(info->nModule, 1u);
    EXPECT_EQ(info->nKind, 1u);
    EXPECT_EQ(stream, 0);
    static_cast<Reports*>(user)->codes.push_back(info->nCode);
  }
};

TEST_F(SplitterFixture, DemultiplexingFailuresAreReported) {
  Reports reports;
  splitter_.RegisterRunTimeInfoCB(Reports::Keep, &reports, 0);
  // RTP without its media header: the demultiplexer refuses the block.
  uint32_t left = 0;
  EXPECT_EQ(Split(4, Bytes(60, 0x41), &left), (int)0x80000016);
  EXPECT_EQ(reports.codes, std::vector<uint32_t>({7}));
  // A legacy stream with an encrypted block and no key: code 5, and the
  // encryption is reported.
  EncryptInfos infos;
  splitter_.RegisterEncryptTypeCB(0, EncryptInfos::Keep, &infos, 0);
  reports.codes.clear();
  const Bytes legacy =
      Cat({LegacyFileHeader("4HQZ", 0, 0x1001, 0x1006, 0x7111, 1, 8, 8000),
           GroupHeader(0, 0, 0x1000, 1, 0x1006, 0x1001, 25, 0), Block(0x1003, 1u << 8, IdrFrame()),
           GroupHeader(1, 3, 0x1000, 1, 0x1006, 0x1003, 25, 0), Block(0x1003, 0, PFrame())});
  Play(1, legacy, 4096);
  EXPECT_NE(std::find(reports.codes.begin(), reports.codes.end(), 5u), reports.codes.end());
  ASSERT_FALSE(infos.infos.empty());
  EXPECT_EQ(infos.infos[0].nVideoEncryptType, 1u);
}

// RTP ends an audio frame with the next packet. A live stream that stops gets no next packet:
// once nothing came for half a second the frame it holds goes out, whole, and a stream that
// comes back goes on as before.
TEST_F(SplitterFixture, ALiveRtpStreamThatStopsLetsItsLastAudioFrameGo) {
  auto prefixed = [](const Bytes& b) {
    const uint32_t n = static_cast<uint32_t>(b.size());
    Bytes out = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    Append(&out, b);
    return out;
  };
  auto alaw = [&](uint16_t seq, uint32_t stamp, uint8_t fill) {
    Bytes p = {0x80,
               8,
               static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq),
               static_cast<uint8_t>(stamp >> 24),
               static_cast<uint8_t>(stamp >> 16),
               static_cast<uint8_t>(stamp >> 8),
               static_cast<uint8_t>(stamp),
               0,
               0,
               0,
               7};
    p.resize(12 + 160, fill);
    return prefixed(p);
  };
  auto idle = [&] {
    CBaseInput* in = splitter_.GetInput(0);
    uint8_t none = 0;
    uint32_t left = 0;
    return in->InputData(&none, 0, &left);
  };
  std::vector<uint8_t> header = qv_testing::RtpMediaHeader(true, 8000);
  header[12] = 0x11, header[13] = 0x71;  // A-law
  uint32_t left = 0;
  EXPECT_EQ(Split(4, prefixed(Bytes(header.begin(), header.end())), &left), (int)0x80000006);
  const auto fed = std::chrono::steady_clock::now();
  EXPECT_EQ(Split(4, alaw(1, 0, 0x55), &left), (int)0x80000006);
  const int early = idle();
  if (std::chrono::steady_clock::now() - fed < std::chrono::milliseconds(400)) {
    EXPECT_EQ(early, (int)0x80000006) << "a short gap is jitter";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(idle(), 0);
  ASSERT_EQ(splitter_.OutputFrameData(), 0);
  ASSERT_EQ(On(1).size(), 1u);
  EXPECT_EQ(On(1)[0]->data, Bytes(160, 0x55));
  EXPECT_EQ(idle(), (int)0x80000006) << "nothing more is held";
  EXPECT_EQ(On(1).size(), 1u);
  // The stream comes back: its frames come out whole, in order.
  EXPECT_EQ(Split(4, alaw(2, 160, 0x66), &left), (int)0x80000006);
  ASSERT_EQ(Split(4, alaw(3, 320, 0x77), &left), 0);
  ASSERT_EQ(splitter_.OutputFrameData(), 0);
  ASSERT_EQ(On(1).size(), 2u);
  EXPECT_EQ(On(1)[1]->data, Bytes(160, 0x66));
}

TEST_F(SplitterFixture, LastFrameAfterTheEnd) {
  EXPECT_EQ(splitter_.OutPutLastFrame(), (int)0x80000005);  // no proxy
  ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
  EXPECT_EQ(splitter_.OutPutLastFrame(), (int)0x80000003);  // no handle yet
  uint32_t left = 0;
  const Bytes stream = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}),
                            Pes(0xE0, 9000, -1, IdrFrame()), Pes(0xE0, 12600, -1, PFrame())});
  ASSERT_EQ(Split(2, stream, &left), 0);
  ASSERT_EQ(splitter_.OutputFrameData(), 0);
  ASSERT_EQ(Split(2, Bytes(stream.end() - left, stream.end()), &left), (int)0x80000006);
  EXPECT_EQ(splitter_.OutPutLastFrame(), 0);  // the P frame held back
  EXPECT_EQ(On(0).size(), 2u);
  EXPECT_EQ(On(0)[1]->data, PFrame());
  EXPECT_EQ(splitter_.OutPutLastFrame(), (int)0x80000016);
}

TEST_F(SplitterFixture, DumpOfTheVideoFrames) {
  qv_testing::ScratchDir dir;
  platform::SetDocumentDirectory(dir.File("Documents"));
  ASSERT_EQ(splitter_.SwitchToWriteData(1, 0), 0);
  Play(2, ProgramStream(), 500);
  const std::string dump =
      dir.File("Documents/ZozoruDIV/Splite/ZozoruDIV_MPEG2Splitter_Video_Channel00.ps");
  EXPECT_EQ(qv_testing::ReadFile(dump),
            std::string(reinterpret_cast<const char*>(Cat({IdrFrame(), PFrame(), PFrame()}).data()),
                        Cat({IdrFrame(), PFrame(), PFrame()}).size()));
  // A Documents folder so deep that the dump path would not fit its field:
  // refused, and no dump is written.
  const std::string deep = dir.File(std::string(180, 'd'));
  platform::SetDocumentDirectory(deep);
  splitter_.Close();
  splitter_.SetNextModule(&sink_);
  ASSERT_NE(splitter_.GetProxy(2, 0), nullptr);
  EXPECT_EQ(splitter_.SwitchToWriteData(1, 0), (int)0x80000008);
  Play(2, ProgramStream(), 500);
  EXPECT_FALSE(
      qv_testing::ReadFile(deep + "/ZozoruDIV/Splite/ZozoruDIV_MPEG2Splitter_Video_Channel00.ps")
          .size() > 0);
  platform::SetDocumentDirectory("");
}

// A session description's parameter sets go in front of a key frame of their own codec that
// has none ahead of its first slice, in the frame's own form (start codes of its length, or
// four-byte lengths); any other frame passes as it came.
Bytes LengthPrefixed(std::initializer_list<Bytes> nals) {  // each NAL behind a 4-byte start code
  Bytes out;
  for (const Bytes& n : nals) {
    const uint32_t len = static_cast<uint32_t>(n.size() - 4);
    Append(&out, {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                  static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), n.begin() + 4, n.end());
  }
  return out;
}

TEST_F(SplitterFixture, SessionParameterSetsOnlyWhereTheyFit) {
  const Bytes sps = H264SpsNal(H264Sps{}), pps = H264PpsNal();
  const Bytes sps3 = H264SpsNal(H264Sps{}, 3), pps3 = H264PpsNal(3);
  const Bytes idr = H264SliceNal(5, 0, 7), idr3 = H264SliceNal(5, 0, 7, 3);
  const Bytes h265_key = H265SliceNal(19, true, 2);
  const Bytes h265_sets = Cat({H265VpsNal(), H265SpsNal(64, 48), H265PpsNal(false)});
  struct Case {
    const char* name;
    uint32_t session_codec;
    Bytes config;
    uint32_t frame_codec;
    uint32_t frame_type;
    Bytes frame;
    Bytes want;  // empty: the frame as it came
  } cases[] = {
      {"H.264 key frame without sets", 0x100, Cat({sps, pps}), 0x100, 0x1001, idr,
       Cat({sps, pps, idr})},
      {"three-byte start codes", 0x100, Cat({sps, pps}), 0x100, 0x1001, idr3,
       Cat({sps3, pps3, idr3})},
      {"sets only behind the slice", 0x100, Cat({sps, pps}), 0x100, 0x1001, Cat({idr, sps, pps}),
       Cat({sps, pps, idr, sps, pps})},
      {"four-byte lengths", 0x100, Cat({sps, pps}), 0x100, 0x1001, LengthPrefixed({idr}),
       LengthPrefixed({sps, pps, idr})},
      {"own sets", 0x100, Cat({sps, pps}), 0x100, 0x1001, Cat({sps, pps, idr}), {}},
      {"own sets behind four-byte lengths",
       0x100,
       Cat({sps, pps}),
       0x100,
       0x1001,
       LengthPrefixed({sps, pps, idr}),
       {}},
      {"not a key frame", 0x100, Cat({sps, pps}), 0x100, 0x1003, H264SliceNal(1, 0, 5), {}},
      {"frame in neither form", 0x100, Cat({sps, pps}), 0x100, 0x1001, Bytes(9, 0x41), {}},
      {"H.265 frame, H.264 session", 0x100, Cat({sps, pps}), 5, 0x1001, h265_key, {}},
      {"H.265 frame, H.264 sets in an H.265 entry", 5, Cat({sps, pps}), 5, 0x1001, h265_key, {}},
      {"H.264 frame, H.265 sets in an H.264 entry", 0x100, h265_sets, 0x100, 0x1001, idr, {}},
      {"configuration without start codes",
       0x100,
       LengthPrefixed({sps, pps}),
       0x100,
       0x1001,
       idr,
       {}},
      {"H.265 key frame without sets", 5, h265_sets, 5, 0x1001, h265_key,
       Cat({h265_sets, h265_key})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    splitter_.Close();
    splitter_.SetNextModule(&sink_);
    ASSERT_NE(splitter_.GetProxy(4, 0), nullptr);
    _RTP_SESSION_IF_ session = {};
    session.nCount = 1;
    session.media[0].nMediaKind = 1;
    session.media[0].nCodec = static_cast<int32_t>(c.session_codec);
    session.media[0].nPayloadType = 96;
    memcpy(session.media[0].config, c.config.data(), c.config.size());
    session.media[0].nConfigLength = static_cast<uint32_t>(c.config.size());
    ASSERT_EQ(Proxy()->SetRTPSessionInfo(&session, 0, nullptr), 0);
    Bytes frame = c.frame;
    _DIZA_FRMAE_INFO f = VideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    f.media_type = c.frame_codec;
    f.video.frame_type = c.frame_type;
    f.video.width = f.video.height = 0;
    sent_.clear();
    ASSERT_EQ(Proxy()->ProcessFrame(&f), 0);
    ASSERT_EQ(splitter_.OutputFrameData(), 0);
    ASSERT_FALSE(On(0).empty());
    const Bytes& want = c.want.empty() ? c.frame : c.want;
    EXPECT_EQ(On(0)[0]->data, want);
    if (!c.want.empty()) {
      EXPECT_EQ(Proxy()->video_para().stDisplay.nParamSetLength, want.size() - c.frame.size());
      EXPECT_EQ(Proxy()->video_para().stDisplay.nWidth, 64u) << "the sets' picture size";
      EXPECT_EQ(Proxy()->video_para().stDisplay.nHeight, 48u);
    }
  }
}

}  // namespace
