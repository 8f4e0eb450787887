// DHAV and legacy group/block files through the file-analysis API. The files
// are written by the demux tests' own DHAV and legacy builders around an
// H.264 stream that ffmpeg makes once; ffmpeg judges the video the packets
// carry (decoded frame by frame against the stream itself).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <sstream>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "dhav_file.h"
#include "diza_builders.h"
#include "fileop.h"
#include "fileop_test_util.h"
#include "legacy_file.h"

namespace {

using qv::demux::testing::AccessUnits;
using qv::demux::testing::Block;
using qv::demux::testing::Concat;
using qv::demux::testing::DhavFrame;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::FrameMd5;
using qv::demux::testing::GroupHeader;
using qv::demux::testing::LegacyFileHeader;
using qv::demux::testing::PackTime;
using qv::demux::testing::WriteBytes;
using qv::fileop::testing::IndexWaiter;
using qv::fileop::testing::MergeAndWait;
using Bytes = std::vector<uint8_t>;

constexpr int kE_FAIL = static_cast<int>(FILEOP_E_FAIL);
constexpr int kE_SUPPORT = static_cast<int>(FILEOP_E_SUPPORT);

// 100 frames of H.264 at 25 frames a second, a key frame every 25.
const Bytes& Es() {
  return Fixture("testsrc.h264",
                 "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=4 "
                 "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
                 "-x264-params scenecut=0 -f h264 OUT");
}

struct Frame {
  Bytes bytes;
  bool key = false;
};

std::vector<Frame> Frames() {
  std::vector<Frame> frames;
  for (Bytes& au : AccessUnits(Es(), false)) {
    Frame f;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) f.key = true;
    }
    f.bytes = std::move(au);
    frames.push_back(std::move(f));
  }
  return frames;
}

// framemd5 hashes of the pictures of an H.264 stream.
std::vector<std::string> Pictures(const Bytes& es, const std::string& name) {
  const std::string path = FixturePath(name);
  WriteBytes(path, es);
  std::vector<std::string> out;
  std::istringstream lines(FrameMd5("-f h264 -i '" + path + "'"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::string Write(const std::string& name, const Bytes& bytes) {
  const std::string path = FixturePath(name);
  WriteBytes(path, bytes);
  return path;
}

struct Packet {
  uint32_t type;
  Bytes data;
  uint64_t time;  // ms
  uint64_t frame_number;
  float rate;
  uint32_t width, height;
  uint32_t year, month, day, hour, minute, second;
};

std::vector<Packet> ReadPackets(void* h) {
  std::vector<Packet> out;
  PACKET_INFO_EX p{};
  while (FILEOP_GetPacket(h, &p) == 0) {
    out.push_back(Packet{p.type, Bytes(p.data, p.data + p.length),
                         p.timeStampHigh << 32 | p.timeStamp, p.frameNumber, p.frameRate, p.width,
                         p.height, p.year, p.month, p.day, p.hour, p.minute, p.second});
  }
  return out;
}

struct Index {
  std::vector<FILEANA_KEYFRAME_NODE> entries;
};

Index WaitForIndex(void* h) {
  IndexWaiter waiter;
  Index index;
  EXPECT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &waiter), 0);
  EXPECT_TRUE(waiter.WaitDone());
  FILEANA_KEYFRAME_NODE head{};
  uint32_t count = 0;
  EXPECT_EQ(FILEOP_GetFileIndex(h, &head, &count), 0);
  const FILEANA_KEYFRAME_NODE* e = count > 0 ? &head : nullptr;
  for (uint32_t i = 0; i < count && e != nullptr; ++i, e = e->next) index.entries.push_back(*e);
  EXPECT_EQ(index.entries.size(), count);
  return index;
}

// --- DHAV ----------------------------------------------------------------

constexpr uint32_t kDhavFirst = 1000;
const uint32_t kDhavDate = PackTime(2024, 3, 1, 10, 0, 0);

Bytes DhavVideo(uint32_t i, const Frame& f, uint8_t type = 0) {
  const Bytes extension = {0x80, 0, 176 / 8, 144 / 8, 0x81, 0, 2, 25};
  return DhavFrame(type != 0 ? type
                   : f.key   ? 0xFD
                             : 0xFC,
                   kDhavFirst + i, kDhavDate + i / 25, static_cast<uint16_t>(i * 40), extension,
                   f.bytes);
}

Bytes DhavAudio(uint32_t i) {
  // One channel of G.711 A-law at 8000 Hz.
  const Bytes extension = {0x83, 1, 14, 0};
  return DhavFrame(0xF0, i, kDhavDate + i / 25, static_cast<uint16_t>(i * 40), extension,
                   Bytes(320, 0xD5));
}

struct DhavFile {
  Bytes bytes;
  std::vector<uint32_t> offsets;  // of each video frame
};

// Video frames, each followed by an audio frame when `audio`; `damage`
// (a frame index) gets a header length that cannot be.
DhavFile MakeDhav(bool audio, int damage = -1, size_t frames = 100) {
  DhavFile file;
  const std::vector<Frame> all = Frames();
  for (size_t i = 0; i < frames && i < all.size(); ++i) {
    file.offsets.push_back(static_cast<uint32_t>(file.bytes.size()));
    Bytes v = DhavVideo(static_cast<uint32_t>(i), all[i]);
    if (static_cast<int>(i) == damage) v[12] = v[13] = v[14] = v[15] = 0;
    file.bytes.insert(file.bytes.end(), v.begin(), v.end());
    if (audio) {
      const Bytes a = DhavAudio(static_cast<uint32_t>(i));
      file.bytes.insert(file.bytes.end(), a.begin(), a.end());
    }
  }
  return file;
}

TEST(DhavFile, AnalysisIndexAndPacketsCarryTheStream) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(Es().empty());
  const std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 100u);
  const DhavFile file = MakeDhav(true);
  const std::string path = Write("stream.dav", file.bytes);

  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  EXPECT_EQ(info.systemFormat, 0x8001u);
  EXPECT_EQ(info.width, 176u);
  EXPECT_EQ(info.height, 144u);
  EXPECT_EQ(info.firstKeyFrameOffset, 0u);
  EXPECT_EQ(info.privateData[0], nullptr);
  EXPECT_EQ(info.video[0]->codec, 0x100u);
  EXPECT_EQ(info.video[0]->firstFrame, kDhavFirst);
  EXPECT_EQ(info.video[0]->lastFrame, kDhavFirst + 99);
  EXPECT_EQ(info.video[0]->startTime, 0u);
  EXPECT_EQ(info.video[0]->endTime, 99u * 40);
  EXPECT_EQ(info.video[0]->startSystemTime->year, 2024);
  EXPECT_EQ(info.video[0]->endSystemTime->second, 3);
  EXPECT_EQ(info.audio[0]->codec, 0x7111u);
  EXPECT_EQ(info.audio[0]->channels, 1u);
  EXPECT_EQ(info.audio[0]->sampleRate, 8000u);

  uint32_t first = 0, first_high = 1, last = 0, last_high = 1;
  ASSERT_EQ(FILEOP_GetFrameNum(h, &first, &first_high, &last, &last_high), 0);
  EXPECT_EQ(first, 0xFFFFFFFFu);  // not before the index
  const Index index = WaitForIndex(h);
  ASSERT_EQ(FILEOP_GetFrameNum(h, &first, &first_high, &last, &last_high), 0);
  EXPECT_EQ(first, kDhavFirst);
  EXPECT_EQ(last, kDhavFirst + 99);
  EXPECT_EQ(first_high | last_high, 0u);

  // One entry per key frame, ending where the next frame begins.
  std::vector<size_t> keys;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].key) keys.push_back(i);
  }
  ASSERT_EQ(index.entries.size(), keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const FILEANA_KEYFRAME_NODE& e = index.entries[k];
    EXPECT_EQ(e.filePos, file.offsets[keys[k]]) << k;
    EXPECT_EQ(e.frameLength, DhavVideo(0, frames[keys[k]]).size()) << k;
    EXPECT_EQ(e.frameNumber, keys[k]) << k;
    EXPECT_EQ(e.timeStamp, keys[k] * 40) << k;
    EXPECT_EQ(e.refInfo, 0u);
  }
  FILEANA_KEYFRAME_NODE node{};
  ASSERT_EQ(FILEOP_GetFilePosBy(h, FILEOP_LOOKUP_TIME_STAMP, nullptr, 0, 0, 0, 1500, &node), 0);
  EXPECT_EQ(node.timeStamp, 1000u);
  ASSERT_EQ(FILEOP_GetFilePosBy(h, FILEOP_LOOKUP_FRAME_NUMBER, nullptr, 0, 60, 0, 0, &node), 0);
  EXPECT_EQ(node.frameNumber, 50u);

  // Packets are the frames' payloads: the video ones are the stream itself
  // (no DHAV header packet comes first).
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  const std::vector<Packet> packets = ReadPackets(h);
  FILEOP_Release(h);
  Bytes video;
  size_t audio = 0;
  size_t n = 0;
  for (const Packet& p : packets) {
    if (p.type == FILEOP_PACKET_AUDIO) {
      ++audio;
      EXPECT_EQ(p.frame_number, UINT64_MAX);
      EXPECT_EQ(p.data, Bytes(320, 0xD5));
      continue;
    }
    ASSERT_LT(n, frames.size());
    EXPECT_EQ(p.type, frames[n].key ? FILEOP_PACKET_I : FILEOP_PACKET_P) << n;
    EXPECT_EQ(p.frame_number, kDhavFirst + n);
    EXPECT_EQ(p.time, n * 40);
    EXPECT_EQ(p.rate, 25.0f);
    EXPECT_EQ(p.width, 176u);
    EXPECT_EQ(p.month, 3u);
    video.insert(video.end(), p.data.begin(), p.data.end());
    ++n;
  }
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(audio, 100u);
  EXPECT_EQ(video, Es());
  const auto source = Pictures(Es(), "dhav_source.h264");
  ASSERT_EQ(source.size(), 100u);
  EXPECT_EQ(Pictures(video, "dhav_packets.h264"), source);
}

TEST(DhavFile, TheFirstKeyFrameScanNeedsAudioOrASecondKeyFrame) {
  const std::vector<Frame> frames = Frames();
  ASSERT_GE(frames.size(), 26u);
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
  } cases[] = {
      // One key frame and P frames, no audio: the scan never ends.
      {"one_key.dav", MakeDhav(false, -1, 25).bytes, kE_FAIL},
      {"two_keys.dav", MakeDhav(false, -1, 26).bytes, 0},
      {"audio_first.dav", Concat({DhavAudio(0), MakeDhav(false, -1, 1).bytes, Bytes(1024, 0)}), 0},
  };
  for (const Case& c : cases) {
    void* h = nullptr;
    ASSERT_EQ(FILEOP_Create(&h), 0);
    FILEANA_INFO info{};
    EXPECT_EQ(FILEOP_AnalzyeFile(h, Write(c.name, c.bytes).c_str(), &info), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(info.video[0]->firstFrame, kDhavFirst) << c.name;
    }
    FILEOP_Release(h);
  }
}

// A frame whose header cannot be: the frames behind it are still indexed
// and read (the scan goes on from the next byte).
TEST(DhavFile, ADamagedFrameLosesOnlyItself) {
  const std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 100u);
  const DhavFile file = MakeDhav(true, 30);
  const std::string path = Write("damaged.dav", file.bytes);
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  EXPECT_EQ(info.video[0]->lastFrame, kDhavFirst + 99);
  const Index index = WaitForIndex(h);
  ASSERT_EQ(index.entries.size(), 4u);
  EXPECT_EQ(index.entries[3].frameNumber, 75u);
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  const std::vector<Packet> packets = ReadPackets(h);
  FILEOP_Release(h);
  std::vector<uint64_t> numbers;
  for (const Packet& p : packets) {
    if (p.type != FILEOP_PACKET_AUDIO) numbers.push_back(p.frame_number - kDhavFirst);
  }
  ASSERT_EQ(numbers.size(), 99u);
  EXPECT_EQ(numbers[29], 29u);
  EXPECT_EQ(numbers[30], 31u);
  EXPECT_EQ(numbers.back(), 99u);
}

TEST(DhavDemux, PacketsSkipUnknownFramesAndNeedData) {
  using qv::fileop::CDHAVDemux;
  const std::vector<Frame> frames = Frames();
  ASSERT_GE(frames.size(), 2u);
  CDHAVDemux demux;
  ASSERT_EQ(demux.InitDemux(), 0);
  PACKET_INFO_EX p{};
  // No header packet: an empty demuxer has nothing to give.
  EXPECT_EQ(demux.GetPacket(&p), kE_FAIL);
  const Bytes unknown = DhavVideo(0, frames[0], 0xAA);
  const Bytes key = DhavVideo(1, frames[1], 0xFD);
  const Bytes data = Concat({unknown, key});
  // Half the frame: more data are needed.
  ASSERT_EQ(demux.InputData(data.data(), static_cast<uint32_t>(unknown.size() + 30)), 0);
  EXPECT_EQ(demux.GetPacket(&p), kE_FAIL);
  ASSERT_EQ(demux.InputData(data.data() + unknown.size() + 30,
                            static_cast<uint32_t>(data.size() - unknown.size() - 30)),
            0);
  ASSERT_EQ(demux.GetPacket(&p), 0);
  EXPECT_EQ(p.type, static_cast<uint32_t>(FILEOP_PACKET_I));
  EXPECT_EQ(p.frameNumber, kDhavFirst + 1);
  EXPECT_EQ(Bytes(p.data, p.data + p.length), frames[1].bytes);
  EXPECT_EQ(demux.GetPacket(&p), kE_FAIL);
}

TEST(DhavFile, ClipOfAVideoOnlyFile) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 100u);
  const std::string path = Write("video_only.dav", MakeDhav(false).bytes);
  const std::string clip_path = FixturePath("clip.h264");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  CLIP_INFO clip{1500, 0, 2000, 0};
  ASSERT_EQ(FILEOP_GetClip(h, path.c_str(), &clip, clip_path.c_str()), 0);
  FILEOP_Release(h);
  // DHAV packets are payloads: the clip is the H.264 stream from the key
  // frame at 1 s (frame 25) to the last frame at or before 2 s (frame 50).
  const auto source = Pictures(Es(), "clip_source.h264");
  const auto part = Pictures(qv::acodec::testing::ReadBytes(clip_path), "clip_read.h264");
  ASSERT_EQ(source.size(), 100u);
  ASSERT_EQ(part.size(), 26u);
  for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i], source[25 + i]) << i;
}

// Three minutes of frames: their 16-bit times wrap twice (at 65.5 s and
// 131 s), yet analysis, index, lookup, packets and clips see times that run
// on. The calendar time in each frame advances a second every 25 frames.
TEST(DhavFile, TimesRunOnPastTheWrapOfTheirSixteenBits) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 100u);
  constexpr uint32_t kCount = 3 * 60 * 25;
  const Bytes extension = {0x80, 0, 176 / 8, 144 / 8, 0x81, 0, 2, 25};
  Bytes bytes;
  for (uint32_t i = 0; i < kCount; ++i) {
    const Frame& f = frames[i % frames.size()];
    const uint32_t s = i / 25;
    const Bytes v =
        DhavFrame(f.key ? 0xFD : 0xFC, kDhavFirst + i, PackTime(2024, 3, 1, 10, s / 60, s % 60),
                  static_cast<uint16_t>(i * 40), extension, f.bytes);
    bytes.insert(bytes.end(), v.begin(), v.end());
  }
  const std::string path = Write("three_minutes.dav", bytes);

  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  EXPECT_EQ(info.video[0]->startTime, 0u);
  EXPECT_EQ(info.video[0]->endTime, (kCount - 1) * 40);
  const Index index = WaitForIndex(h);
  ASSERT_EQ(index.entries.size(), kCount / 25);
  for (size_t k = 0; k < index.entries.size(); ++k) {
    EXPECT_EQ(index.entries[k].timeStamp, k * 25 * 40) << k;
  }
  FILEANA_KEYFRAME_NODE node{};
  ASSERT_EQ(FILEOP_GetFilePosBy(h, FILEOP_LOOKUP_TIME_STAMP, nullptr, 0, 0, 0, 150500, &node), 0);
  EXPECT_EQ(node.timeStamp, 150000u);
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  const std::vector<Packet> packets = ReadPackets(h);
  FILEOP_Release(h);
  ASSERT_EQ(packets.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(packets[i].time, i * 40) << i;

  // 100.0 s to 102.0 s, past the first wrap: frames 2500 to 2550.
  const std::string clip_path = FixturePath("three_minutes_clip.h264");
  ASSERT_EQ(FILEOP_Create(&h), 0);
  CLIP_INFO clip{100000, 0, 102000, 0};
  ASSERT_EQ(FILEOP_GetClip(h, path.c_str(), &clip, clip_path.c_str()), 0);
  FILEOP_Release(h);
  Bytes expected;
  for (uint32_t i = 2500; i <= 2550; ++i) {
    const Bytes& b = frames[i % frames.size()].bytes;
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(qv::acodec::testing::ReadBytes(clip_path), expected);
}

// --- Legacy group/block files ---------------------------------------------

constexpr uint32_t kLegacyDate = 0x60A4DB5E;  // 2024-02-18 13:45:30

struct LegacyFile {
  Bytes bytes;
  std::vector<uint32_t> key_offsets;
  std::vector<uint32_t> key_lengths;
  std::vector<uint32_t> key_times;  // time words
  uint32_t groups = 0;
};

// Groups of up to three frames (a key frame opens a group), each behind an
// audio group of two blocks (with `private_data`, a private block and an
// audio block); an audio group leads the file.
LegacyFile MakeLegacy(uint32_t first_frame, uint32_t time_base, bool private_data = false) {
  LegacyFile file;
  file.bytes = LegacyFileHeader("4HQZ", 0, 0x1001, 0x1002, 0x7111, 1, 16, 8000);
  const std::vector<Frame> frames = Frames();
  uint32_t audio_frame = 0;
  auto audio = [&] {
    const Bytes a = Concat(
        {GroupHeader(audio_frame, time_base + audio_frame * 2, 0x1001, 2, 0, 0x2001, 0,
                     kLegacyDate),
         private_data ? Block(0x3001, 0, Bytes(64, 'p')) : Block(0x1001, 0, Bytes(320, 0xD5)),
         Block(0x1001, 0, Bytes(320, 0xD5))});
    audio_frame += 2;
    file.bytes.insert(file.bytes.end(), a.begin(), a.end());
  };
  audio();
  for (size_t i = 0; i < frames.size();) {
    size_t n = 1;
    while (n < 3 && i + n < frames.size() && !frames[i + n].key) ++n;
    const uint32_t time = time_base + static_cast<uint32_t>(i * 64 / 25);
    Bytes g =
        GroupHeader(first_frame + static_cast<uint32_t>(i), time, 0x1000, static_cast<uint32_t>(n),
                    0x1002, frames[i].key ? 0x1001 : 0x1002, 0, kLegacyDate);
    if (frames[i].key) {
      file.key_offsets.push_back(static_cast<uint32_t>(file.bytes.size()));
      file.key_lengths.push_back(static_cast<uint32_t>(48 + 20 + frames[i].bytes.size()));
      file.key_times.push_back(time);
    }
    for (size_t k = 0; k < n; ++k) {
      const Bytes b = Block(frames[i + k].key ? 0x1003 : 0x1004, 0, frames[i + k].bytes);
      g.insert(g.end(), b.begin(), b.end());
    }
    file.bytes.insert(file.bytes.end(), g.begin(), g.end());
    ++file.groups;
    audio();
    i += n;
  }
  return file;
}

// Whether a legacy packet begins with a group header (word 0 is 1), not
// with a block header.
bool OpensGroup(const Packet& p) {
  return p.data.size() >= 48 && p.data[0] == 1 && p.data[1] == 0 && p.data[2] == 0 &&
         p.data[3] == 0;
}

// The video of legacy packets: the payloads behind the group and block
// headers.
Bytes LegacyVideo(const std::vector<Packet>& packets) {
  Bytes es;
  for (const Packet& p : packets) {
    if (p.type != FILEOP_PACKET_I && p.type != FILEOP_PACKET_P) continue;
    const size_t skip = OpensGroup(p) ? 68 : 20;
    es.insert(es.end(), p.data.begin() + skip, p.data.end());
  }
  return es;
}

TEST(LegacyFile, AnalysisIndexAndPacketsCarryTheStream) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 100u);
  const LegacyFile file = MakeLegacy(1000, 6400);
  const std::string path = Write("stream.vek", file.bytes);
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  EXPECT_EQ(info.systemFormat, 1u);
  EXPECT_EQ(info.width, 176u);
  EXPECT_EQ(info.height, 144u);
  EXPECT_EQ(info.firstKeyFrameOffset, file.key_offsets[0]);
  EXPECT_EQ(info.video[0]->codec, 1u);
  EXPECT_EQ(info.video[0]->firstFrame, 1000u);
  EXPECT_EQ(info.video[0]->lastFrame, 1099u);
  EXPECT_EQ(info.video[0]->startTime, 100000u);
  // The last group holds frames 99 (alone: 75 + 3 x 8 = 99): its time word.
  EXPECT_EQ(info.video[0]->endTime, (6400u + 99 * 64 / 25) * 1000 / 64);
  EXPECT_EQ(info.video[0]->startSystemTime->year, 2024);
  EXPECT_EQ(info.video[0]->startSystemTime->day, 18);
  EXPECT_EQ(info.video[0]->startSystemTime->second, 30);
  // The leading audio group: audio from the file header.
  EXPECT_EQ(info.audio[0]->codec, 0x7111u);
  EXPECT_EQ(info.audio[0]->channels, 1u);
  EXPECT_EQ(info.audio[0]->bitsPerSample, 16u);
  EXPECT_EQ(info.audio[0]->sampleRate, 8000u);
  EXPECT_EQ(info.audio[0]->bitRate, 16000u);
  uint32_t a, b, c, d;
  EXPECT_EQ(FILEOP_GetFrameNum(h, &a, &b, &c, &d), kE_SUPPORT);

  const Index index = WaitForIndex(h);
  ASSERT_EQ(index.entries.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    const FILEANA_KEYFRAME_NODE& e = index.entries[k];
    EXPECT_EQ(e.filePos, file.key_offsets[k]);
    EXPECT_EQ(e.frameLength, file.key_lengths[k]);
    EXPECT_EQ(e.frameNumber, k * 25);
    EXPECT_EQ(e.timeStamp, file.key_times[k] * 1000 / 64 - 100000);
    EXPECT_EQ(e.systemTime->hour, 13);
  }

  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  const std::vector<Packet> packets = ReadPackets(h);
  FILEOP_Release(h);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].type, static_cast<uint32_t>(FILEOP_PACKET_HEADER));
  EXPECT_EQ(packets[0].data, Bytes(file.bytes.begin(), file.bytes.begin() + 40));
  // Nothing before the first key group; then every block once.
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[1].type, static_cast<uint32_t>(FILEOP_PACKET_I));
  size_t video = 0;
  size_t audio = 0;
  for (const Packet& p : packets) {
    if (p.type == FILEOP_PACKET_AUDIO) {
      ++audio;
      EXPECT_EQ(p.rate, 25.0f);
    } else if (p.type != FILEOP_PACKET_HEADER) {
      EXPECT_EQ(p.frame_number, 1000 + video);
      EXPECT_EQ(p.width, 176u);
      EXPECT_EQ(p.month, 2u);
      ++video;
    }
  }
  EXPECT_EQ(video, 100u);
  EXPECT_EQ(audio, 2u * file.groups);  // the leading audio group is skipped
  const Bytes es = LegacyVideo(packets);
  EXPECT_EQ(es, Es());
  const auto source = Pictures(Es(), "legacy_source.h264");
  ASSERT_EQ(source.size(), 100u);
  EXPECT_EQ(Pictures(es, "legacy_packets.h264"), source);
}

// Group headers and their times, as the demuxer reads them.
TEST(LegacyDemux, GroupTimesDatesAndValidity) {
  using qv::fileop::CVekDefDemux;
  const Bytes header = LegacyFileHeader("4HQZ", 0, 0x1001, 0x1001, 0x7111, 1, 16, 8000);
  const Bytes group = Concat({GroupHeader(500, 6400, 0x1000, 3, 0x1001, 0x1001, 0, 0x60A4DB5E),
                              Block(0x1003, 0, Bytes(100, 1)), Block(0x1005, 0, Bytes(50, 2)),
                              Block(0x1005, 0, Bytes(50, 3))});
  const Bytes p_group = Concat({GroupHeader(503, 6592, 0x1000, 3, 0x1001, 0x1002, 0, 0x60A4DB5E),
                                Block(0x1004, 0, Bytes(100, 4)), Block(0x1005, 0, Bytes(50, 5)),
                                Block(0x1005, 0, Bytes(50, 6))});
  CVekDefDemux demux;
  ASSERT_EQ(demux.InitDemux(), 0);
  ASSERT_EQ(demux.SetDemuxPara(header.data()), 0);
  const Bytes data = Concat({group, p_group});
  ASSERT_EQ(demux.InputData(data.data(), static_cast<uint32_t>(data.size())), 0);
  PACKET_INFO_EX p{};
  ASSERT_EQ(demux.GetPacket(&p), 0);
  EXPECT_EQ(p.type, static_cast<uint32_t>(FILEOP_PACKET_HEADER));
  struct Want {
    uint32_t type;
    uint64_t time;
    uint64_t frame;
    uint64_t length;
  } want[] = {{FILEOP_PACKET_I, 100000, 500, 48 + 20 + 100},
              {FILEOP_PACKET_B, 100000, 501, 20 + 50},
              {FILEOP_PACKET_B, 100040, 502, 20 + 50},
              // 6592 / 64 s = 103000 ms; the P frame after its two B frames.
              {FILEOP_PACKET_P, 103080, 503, 48 + 20 + 100},
              {FILEOP_PACKET_B, 103000, 504, 20 + 50},
              {FILEOP_PACKET_B, 103040, 505, 20 + 50}};
  for (const Want& w : want) {
    ASSERT_EQ(demux.GetPacket(&p), 0);
    EXPECT_EQ(p.type, w.type);
    EXPECT_EQ(p.timeStamp, w.time);
    EXPECT_EQ(p.frameNumber, w.frame);
    EXPECT_EQ(p.length, w.length);
    EXPECT_EQ(p.width, 352u);
    EXPECT_EQ(p.height, 288u);
    EXPECT_EQ(p.frameRate, 25.0f);
    EXPECT_EQ(p.year, 2024u);
    EXPECT_EQ(p.month, 2u);
    EXPECT_EQ(p.day, 18u);
    EXPECT_EQ(p.hour, 13u);
    EXPECT_EQ(p.minute, 45u);
    EXPECT_EQ(p.second, 30u);
  }
  EXPECT_EQ(demux.GetPacket(&p), kE_FAIL);

  // A B block heading a group stamped at 0 would lie one interval before the file's start.
  const Bytes b_first = Concat({GroupHeader(506, 0, 0x1000, 1, 0x1001, 0x1001, 0, 0x60A4DB5E),
                                Block(0x1005, 0, Bytes(50, 7))});
  ASSERT_EQ(demux.InputData(b_first.data(), static_cast<uint32_t>(b_first.size())), 0);
  ASSERT_EQ(demux.GetPacket(&p), 0);
  EXPECT_EQ(p.type, static_cast<uint32_t>(FILEOP_PACKET_B));
  EXPECT_EQ(p.timeStamp, 0u);
  EXPECT_EQ(p.timeStampHigh, 0u);
}

TEST(LegacyGroups, ValidityTable) {
  using qv::fileop::IsGroupHeader;
  using qv::fileop::LegacyGroup;
  using qv::fileop::LegacyRules;
  using qv::fileop::ReadGroup;
  LegacyRules pal;
  pal.standard = 0x1001;
  LegacyRules ntsc;
  ntsc.standard = 0x1002;
  LegacyRules demuxer = ntsc;
  demuxer.demuxer = true;
  struct Case {
    const char* name;
    Bytes header;
    LegacyRules rules;
    bool valid;
    uint32_t width = 0;
    uint32_t height = 0;
  } cases[] = {
      {"five blocks in a video group", GroupHeader(0, 0, 0x1000, 5, 0x1001, 0x1001, 0, 0), pal,
       false},
      {"six blocks in another group", GroupHeader(0, 0, 0x1001, 6, 0, 0x2001, 0, 0), pal, true},
      {"NTSC 0x1006", GroupHeader(0, 0, 0x1000, 1, 0x1006, 0x1001, 0, 0), ntsc, true, 320, 240},
      {"PAL 0x1006", GroupHeader(0, 0, 0x1000, 1, 0x1006, 0x1001, 0, 0), pal, false},
      {"PAL 0x1008", GroupHeader(0, 0, 0x1000, 1, 0x1008, 0x1001, 0, 0), pal, true, 528, 384},
      {"table code, no standard", GroupHeader(0, 0, 0x1000, 1, 0x1001, 0x1001, 0, 0), LegacyRules{},
       false},
      {"custom 80 x 60 in the source", GroupHeader(0, 0, 0x1000, 1, 60u << 16 | 80, 0x1001, 0, 0),
       pal, true, 80, 60},
      {"custom 80 x 60 in the demuxer", GroupHeader(0, 0, 0x1000, 1, 60u << 16 | 80, 0x1001, 0, 0),
       demuxer, false},
      {"word 6 out of its ranges", GroupHeader(0, 0, 0x1000, 1, 0x1001, 0x1008, 0, 0), pal, false},
      {"word 6 in its second range", GroupHeader(0, 0, 0x1000, 1, 0x1001, 0x3001, 0, 0), pal, true,
       352, 288},
  };
  for (const Case& c : cases) {
    LegacyGroup g;
    ASSERT_EQ(c.header.size(), 48u);
    EXPECT_EQ(IsGroupHeader(c.header.data(), c.rules, &g), c.valid) << c.name;
    if (c.valid && c.width != 0) {
      EXPECT_EQ(g.width, c.width) << c.name;
      EXPECT_EQ(g.height, c.height) << c.name;
    }
  }
  // A video payload is bounded by width x height x 3 / 2 in 64 bits: for
  // 65535 x 21846 the 32-bit product wraps to 32767.
  const uint32_t huge = 21846u << 16 | 65535u;
  const Bytes big = Concat(
      {GroupHeader(0, 0, 0x1000, 1, huge, 0x1001, 0, 0), Block(0x1003, 0, Bytes(100000, 0))});
  LegacyGroup g;
  uint32_t w = 0, hgt = 0;
  EXPECT_EQ(ReadGroup(big.data(), big.size(), pal, &w, &hgt, &g), static_cast<int64_t>(big.size()));
  // Audio blocks hold at most 1024 bytes, private ones 5120.
  const Bytes loud =
      Concat({GroupHeader(0, 0, 0x1001, 1, 0, 0x2001, 0, 0), Block(0x1002, 0, Bytes(1025, 0))});
  EXPECT_EQ(ReadGroup(loud.data(), loud.size(), pal, &w, &hgt, &g), qv::fileop::kGroupInvalid);
  const Bytes note =
      Concat({GroupHeader(0, 0, 0x1001, 1, 0, 0x2001, 0, 0), Block(0x3003, 0, Bytes(5120, 0))});
  EXPECT_EQ(ReadGroup(note.data(), note.size() - 1, pal, &w, &hgt, &g), qv::fileop::kGroupNeedMore);
  EXPECT_EQ(ReadGroup(note.data(), note.size(), pal, &w, &hgt, &g),
            static_cast<int64_t>(note.size()));
}

// Two legacy files merged: frame and time words run on across the seam, and
// the video decodes like the two files one after the other.
TEST(LegacyFile, MergingTwoFiles) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const LegacyFile one = MakeLegacy(1000, 6400);
  const LegacyFile two = MakeLegacy(10, 64);
  const std::string first = Write("merge_one.vek", one.bytes);
  const std::string second = Write("merge_two.vek", two.bytes);
  const std::string target = FixturePath("merged.vek");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  ASSERT_EQ(FILEOP_AddToFilePool(h, first.c_str(), nullptr), 0);
  ASSERT_EQ(FILEOP_AddToFilePool(h, second.c_str(), nullptr), 0);
  MergeAndWait(h, target);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, target.c_str(), &info), 0);
  EXPECT_EQ(info.video[0]->firstFrame, 0u);
  EXPECT_EQ(info.video[0]->lastFrame, 199u);
  const std::vector<Packet> packets = ReadPackets(h);
  FILEOP_Release(h);

  std::vector<uint64_t> numbers;
  std::vector<uint32_t> video_times;  // time words of the video groups
  std::vector<uint32_t> audio_numbers;
  for (const Packet& p : packets) {
    if (p.type == FILEOP_PACKET_I || p.type == FILEOP_PACKET_P) numbers.push_back(p.frame_number);
    if (!OpensGroup(p)) continue;
    const uint32_t word1 = p.data[4] | p.data[5] << 8 | p.data[6] << 16 | p.data[7] << 24;
    const uint32_t word2 = p.data[8] | p.data[9] << 8 | p.data[10] << 16 | p.data[11] << 24;
    if (p.data[12] == 0x00 && p.data[13] == 0x10) {
      video_times.push_back(word2);
    } else {
      audio_numbers.push_back(word1 - 0x1000);
    }
  }
  ASSERT_EQ(numbers.size(), 200u);
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
  // The second file's first group comes 64 / 25 x (blocks of the last
  // group) after the last group of the first.
  ASSERT_EQ(video_times.size(), 2u * one.groups);
  const uint32_t seam = video_times[one.groups - 1] + 64 * 1 / 25;  // the last group holds 1
  EXPECT_EQ(video_times[one.groups], seam);
  for (size_t i = 1; i < video_times.size(); ++i) EXPECT_GT(video_times[i], video_times[i - 1]);
  // Other groups count on their own: 2 frames a group, over both files
  // (the leading audio group of each file is not merged).
  for (size_t i = 1; i < audio_numbers.size(); ++i) {
    EXPECT_EQ(audio_numbers[i], audio_numbers[i - 1] + 2) << i;
  }
  const Bytes es = LegacyVideo(packets);
  const auto both = Pictures(Concat({Es(), Es()}), "legacy_both.h264");
  ASSERT_EQ(both.size(), 200u);
  EXPECT_EQ(Pictures(es, "legacy_merged.h264"), both);
}

// A clip of a legacy file keeps every group it writes readable: private
// blocks are not written and the range may end inside a group, so the
// group headers count only the blocks that follow them.
TEST(LegacyFile, ClipKeepsItsGroupsWhole) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const LegacyFile file = MakeLegacy(1000, 6400, true);
  const std::string path = Write("private.vek", file.bytes);
  const std::string clip_path = FixturePath("clip.vek");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  CLIP_INFO clip{1500, 0, 2000, 0};
  ASSERT_EQ(FILEOP_GetClip(h, path.c_str(), &clip, clip_path.c_str()), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, clip_path.c_str(), &info), 0);
  const std::vector<Packet> packets = ReadPackets(h);
  FILEOP_Release(h);
  // From the key group at 1 s (frame 25) to the I frame at 2 s (frame 50):
  // the P frame behind it in its group lies past the end.
  size_t audio = 0;
  for (const Packet& p : packets) audio += p.type == FILEOP_PACKET_AUDIO;
  EXPECT_EQ(audio, 9u);  // one audio block behind each of the nine groups
  const auto source = Pictures(Es(), "private_source.h264");
  const auto part = Pictures(LegacyVideo(packets), "private_clip.h264");
  ASSERT_EQ(source.size(), 100u);
  ASSERT_EQ(part.size(), 26u);
  for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i], source[25 + i]) << i;
}

}  // namespace
