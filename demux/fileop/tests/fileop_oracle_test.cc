// File analysis judged by ffprobe: a transport stream that ffmpeg makes once
// (H.264 with B frames and MPEG audio) is analysed, indexed and read back as
// packets, and every figure is compared with what ffprobe reads in it.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "demux_oracle_util.h"
#include "fileop.h"
#include "fileop_test_util.h"

namespace {

using qv::demux::testing::FfprobeFlat;
using qv::demux::testing::Fixture;
using qv::demux::testing::FixturePath;
using qv::demux::testing::FlatColumn;
using qv::demux::testing::WriteBytes;
using Bytes = std::vector<uint8_t>;
using qv::fileop::testing::IndexWaiter;
using qv::fileop::testing::MergeAndWait;
using qv::fileop::testing::MergeWaiter;

const Bytes& Ts() {
  return Fixture("h264_mp2.ts",
                 "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=6 "
                 "-f lavfi -i sine=sample_rate=48000:duration=6 -map 0 -map 1 "
                 "-c:v libx264 -preset ultrafast -bf 2 -g 25 -pix_fmt yuv420p "
                 "-x264-params scenecut=0:b-adapt=0 -c:a mp2 -ac 2 -f mpegts OUT");
}

// What ffprobe says of the video packets, in file order.
struct VideoPackets {
  std::vector<long> pts_ms;
  std::vector<long> pos;
  std::vector<bool> key;
};

VideoPackets ProbePackets(const std::string& path) {
  const auto flat = FfprobeFlat(
      "-select_streams v -show_entries packet=pts_time,pos,flags -show_packets '" + path + "'");
  VideoPackets v;
  const auto pts = FlatColumn(flat, "packets.packet", "pts_time");
  const auto pos = FlatColumn(flat, "packets.packet", "pos");
  const auto flags = FlatColumn(flat, "packets.packet", "flags");
  for (size_t i = 0; i < pts.size(); ++i) {
    v.pts_ms.push_back(std::lround(atof(pts[i].c_str()) * 1000));
    v.pos.push_back(atol(pos[i].c_str()));
    v.key.push_back(flags[i].find('K') != std::string::npos);
  }
  return v;
}

// What ffprobe says of a file's video and audio streams.
struct ProbedStreams {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bit_rate = 0;
};

ProbedStreams ProbeStreams(const std::string& path) {
  const auto flat = FfprobeFlat("-show_streams '" + path + "'");
  std::string v = "streams.stream.0.";
  std::string a = "streams.stream.1.";
  if (flat.count("streams.stream.0.codec_type") != 0 &&
      flat.at("streams.stream.0.codec_type") != "video") {
    std::swap(v, a);
  }
  const auto number = [&](const std::string& key) -> uint32_t {
    auto it = flat.find(key);
    return it == flat.end() ? 0 : static_cast<uint32_t>(atol(it->second.c_str()));
  };
  return {number(v + "width"), number(v + "height"), number(a + "sample_rate"),
          number(a + "channels"), number(a + "bit_rate")};
}

// The index has one entry per key frame ffprobe flags, at its time since the
// first key frame, starting at or before ffprobe's position of it.
void ExpectIndexAgrees(const FILEANA_KEYFRAME_NODE& head, uint32_t count,
                       const VideoPackets& probe) {
  std::vector<size_t> keys;
  for (size_t i = 0; i < probe.key.size(); ++i) {
    if (probe.key[i]) keys.push_back(i);
  }
  ASSERT_FALSE(keys.empty());
  ASSERT_EQ(count, keys.size());
  const long first_key_ms = probe.pts_ms[keys[0]];
  const FILEANA_KEYFRAME_NODE* e = &head;
  for (size_t k = 0; k < keys.size(); ++k, e = e->next) {
    ASSERT_NE(e, nullptr);
    EXPECT_NEAR(static_cast<long>(e->timeStamp), probe.pts_ms[keys[k]] - first_key_ms, 1) << k;
    EXPECT_LE(static_cast<long>(e->filePos), probe.pos[keys[k]]) << k;
    if (k > 0) {
      EXPECT_GT(static_cast<long>(e->filePos), probe.pos[keys[k - 1]]) << k;
    }
  }
}

TEST(FileopOracle, TransportStreamAnalysisIndexAndPackets) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(Ts().empty());
  const std::string path = FixturePath("h264_mp2.ts");
  const VideoPackets probe = ProbePackets(path);
  ASSERT_GT(probe.pts_ms.size(), 50u);
  const ProbedStreams streams = ProbeStreams(path);

  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  EXPECT_EQ(info.analysed, 1u);
  EXPECT_EQ(info.systemFormat, 3u);
  EXPECT_EQ(info.width, streams.width);
  EXPECT_EQ(info.height, streams.height);
  EXPECT_EQ(info.video[0]->codec, 0x100u);
  EXPECT_EQ(info.video[0]->firstFrame, 0xFFFFFFFFu);
  size_t first_key = 0;
  while (!probe.key[first_key]) ++first_key;
  const long first_key_ms = probe.pts_ms[first_key];
  EXPECT_NEAR(info.video[0]->startTime, first_key_ms, 1);
  EXPECT_LE(info.firstKeyFrameOffset, static_cast<uint32_t>(probe.pos[first_key]));
  // The last frame in file order: a B frame counts one frame interval on.
  const long last = probe.pts_ms.back();
  EXPECT_GE(static_cast<long>(info.video[0]->endTime), last - 1);
  EXPECT_LE(static_cast<long>(info.video[0]->endTime), last + 41);
  EXPECT_EQ(info.audio[0]->codec, 0x2000u);
  EXPECT_EQ(info.audio[0]->sampleRate, streams.sample_rate);
  EXPECT_EQ(info.audio[0]->channels, streams.channels);
  EXPECT_EQ(info.audio[0]->bitRate, streams.bit_rate);

  // The index: one entry per key frame that ffprobe flags.
  IndexWaiter waiter;
  EXPECT_EQ(FILEOP_GetFileIndex(h, nullptr, nullptr), static_cast<int>(FILEOP_E_FAIL));
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &waiter), 0);
  ASSERT_TRUE(waiter.WaitDone());
  float percent = 0;
  EXPECT_EQ(FILEOP_GetProgress(h, FILEOP_PROGRESS_INDEX, &percent), 0);
  EXPECT_EQ(percent, 100.0f);
  FILEANA_KEYFRAME_NODE head{};
  uint32_t count = 0;
  ASSERT_EQ(FILEOP_GetFileIndex(h, &head, &count), 0);
  ExpectIndexAgrees(head, count, probe);
  size_t keys = 0;
  for (bool k : probe.key) keys += k;
  EXPECT_EQ(waiter.revised, 0);
  uint32_t first = 0, first_high = 0, last_number = 0, last_high = 0;
  ASSERT_EQ(FILEOP_GetFrameNum(h, &first, &first_high, &last_number, &last_high), 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(last_number, static_cast<uint32_t>(probe.pts_ms.size() - first_key));

  // Lookups: by time only.
  FILEANA_KEYFRAME_NODE found{};
  EXPECT_EQ(FILEOP_GetFilePosBy(h, 0, nullptr, 0, 0, 0, 0, &found),
            static_cast<int>(FILEOP_E_SUPPORT));
  EXPECT_EQ(FILEOP_GetFilePosBy(h, 3, nullptr, 0, 0, 0, 0, &found),
            static_cast<int>(FILEOP_E_PARAM));
  ASSERT_EQ(FILEOP_GetFilePosBy(h, 1, nullptr, 0, 0, 0, 2500, &found), 0);
  EXPECT_NEAR(static_cast<long>(found.timeStamp), 2000, 1);

  // Packets from the start: the header, then every video frame once.
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  PACKET_INFO_EX packet{};
  ASSERT_EQ(FILEOP_GetPacket(h, &packet), 0);
  EXPECT_EQ(packet.type, static_cast<uint32_t>(FILEOP_PACKET_HEADER));
  EXPECT_EQ(packet.length, 40u);
  size_t video = 0;
  size_t key_packets = 0;
  size_t audio = 0;
  while (FILEOP_GetPacket(h, &packet) == 0) {
    if (packet.type == FILEOP_PACKET_AUDIO) {
      ++audio;
      continue;
    }
    ASSERT_LT(video, probe.pts_ms.size());
    EXPECT_NEAR(static_cast<long>(packet.timeStamp), probe.pts_ms[video], 1) << video;
    EXPECT_EQ(packet.type == FILEOP_PACKET_I, probe.key[video]) << video;
    if (packet.type == FILEOP_PACKET_I) ++key_packets;
    ++video;
  }
  EXPECT_EQ(video, probe.pts_ms.size());
  EXPECT_EQ(key_packets, keys);
  EXPECT_GT(audio, 0u);
  FILEOP_Release(h);
}

// A second registration stops the running pass first; a truncated file
// still ends its pass with the message.
TEST(FileopOracle, IndexPassesEndWithTheirMessage) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(Ts().empty());
  const std::string path = FixturePath("h264_mp2.ts");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  IndexWaiter first;
  IndexWaiter second;
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &first), 0);
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &second), 0);
  ASSERT_TRUE(second.WaitDone());
  uint32_t count = 0;
  ASSERT_EQ(FILEOP_GetFileIndex(h, nullptr, &count), 0);
  const VideoPackets probe = ProbePackets(path);
  size_t keys = 0;
  for (bool k : probe.key) keys += k;
  EXPECT_EQ(count, keys);  // one pass's entries, not two
  EXPECT_LE(first.done, 1);

  // Half the file: the pass stops at the damage and still reports.
  const Bytes& ts = Ts();
  const std::string cut = FixturePath("cut.ts");
  WriteBytes(cut, Bytes(ts.begin(), ts.begin() + ts.size() / 2 + 77));
  ASSERT_EQ(FILEOP_AnalzyeFile(h, cut.c_str(), &info), 0);
  IndexWaiter third;
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &third), 0);
  ASSERT_TRUE(third.WaitDone());
  ASSERT_EQ(FILEOP_GetFileIndex(h, nullptr, &count), 0);
  EXPECT_GE(count, 1u);
  EXPECT_LT(count, keys);
  FILEOP_Release(h);
}

// A run of video packets longer than the demuxer's largest frame sits in the
// middle of the file: the demuxer refuses to hold more, the bytes it holds
// are dropped, and the frames behind the damage still come out.
TEST(FileopOracle, PacketsGoOnBehindARunTooLongForAnyFrame) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const Bytes& ts = Ts();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(ts.size() % 188, 0u);
  const VideoPackets probe = ProbePackets(FixturePath("h264_mp2.ts"));
  // The first video PES start in the second half of the file.
  size_t at = ts.size() / 2 / 188 * 188;
  for (; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = ts.data() + at;
    if ((p[1] & 0x40) != 0 && (p[3] & 0x30) == 0x10 && p[4] == 0 && p[5] == 0 && p[6] == 1 &&
        p[7] == 0xE0) {
      break;
    }
  }
  ASSERT_LT(at + 188, ts.size());
  Bytes junk(188, 0xA5);
  junk[0] = 0x47;
  junk[1] = ts[at + 1] & 0x1F;  // the video PID, no unit start
  junk[2] = ts[at + 2];
  junk[3] = 0x10;
  Bytes damaged(ts.begin(), ts.begin() + at);
  for (int i = 0; i < 24000; ++i) damaged.insert(damaged.end(), junk.begin(), junk.end());
  damaged.insert(damaged.end(), ts.begin() + at, ts.end());
  const std::string path = FixturePath("long_run.ts");
  WriteBytes(path, damaged);

  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  FILEANA_INFO info{};
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  PACKET_INFO_EX packet{};
  size_t video = 0;
  long last_ms = -1;
  while (FILEOP_GetPacket(h, &packet) == 0) {
    if (packet.type == FILEOP_PACKET_I || packet.type == FILEOP_PACKET_P ||
        packet.type == FILEOP_PACKET_B) {
      ++video;
      last_ms = static_cast<long>(packet.timeStamp);
    }
  }
  FILEOP_Release(h);
  // At most the frame hit by the damage is lost.
  EXPECT_GE(video + 1, probe.pts_ms.size());
  EXPECT_NEAR(last_ms, probe.pts_ms.back(), 1);
}

// framemd5 hashes of a file's pictures in display order.
std::vector<std::string> Pictures(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream lines(qv::demux::testing::FrameMd5("-i '" + path + "' -map 0:v"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// A copy of a program stream whose pack stuffing bytes are 0xFF again, as
// ffmpeg expects: ours carry the frame number, and ffmpeg's demuxer takes
// the bytes 00 00 00 01 of frame number 1 for a start code. The walk starts
// at the first pack (behind our file header). Empty when the packs and
// packets do not follow each other.
std::string WithPlainStuffing(const std::string& path) {
  Bytes b = qv::demux::testing::ReadBytes(path);
  const uint8_t pack[4] = {0, 0, 1, 0xBA};
  size_t at = std::search(b.begin(), b.end(), pack, pack + 4) - b.begin();
  while (at + 4 <= b.size() && b[at + 3] != 0xB9) {
    if (b[at] != 0 || b[at + 1] != 0 || b[at + 2] != 1 || at + 6 > b.size()) return "";
    if (b[at + 3] == 0xBA) {
      if (at + 14 > b.size()) return "";
      const size_t stuffing = b[at + 13] & 7;
      for (size_t i = 0; i < stuffing && at + 14 + i < b.size(); ++i) b[at + 14 + i] = 0xFF;
      at += 14 + stuffing;
    } else {
      at += 6 + (b[at + 4] << 8 | b[at + 5]);
    }
  }
  const std::string plain = path + ".plain.ps";
  WriteBytes(plain, b);
  return plain;
}

TEST(FileopOracle, ClipOfATransportStream) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(Ts().empty());
  const std::string path = FixturePath("h264_mp2.ts");
  const std::string clip_path = FixturePath("clip.ts");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  CLIP_INFO bad{3000, 0, 2000, 0};
  EXPECT_EQ(FILEOP_GetClip(h, path.c_str(), &bad, clip_path.c_str()),
            static_cast<int>(FILEOP_E_PARAM));
  CLIP_INFO clip{2500, 0, 5000, 0};
  ASSERT_EQ(FILEOP_GetClip(h, path.c_str(), &clip, clip_path.c_str()), 0);
  FILEOP_Release(h);

  const VideoPackets source = ProbePackets(path);
  const VideoPackets cut = ProbePackets(clip_path);
  ASSERT_FALSE(cut.pts_ms.empty());
  size_t first_key = 0;
  while (!source.key[first_key]) ++first_key;
  const long origin = source.pts_ms[first_key];
  // The clip starts at the last key frame at or before 2.5 s.
  long start_key = -1;
  for (size_t i = 0; i < source.key.size(); ++i) {
    if (source.key[i] && source.pts_ms[i] - origin <= 2500) start_key = source.pts_ms[i];
  }
  EXPECT_TRUE(cut.key[0]);
  EXPECT_NEAR(cut.pts_ms[0], start_key, 1);
  // No I or P frame past 5 s: the clip's pictures never pass 5 s by more than
  // the B frames that precede the first one beyond.
  long latest = 0;
  for (long t : cut.pts_ms) latest = std::max(latest, t - origin);
  EXPECT_LE(latest, 5000 + 40 * 3);
  // The pictures decode like the source's from that key frame on.
  const auto all = Pictures(path);
  const auto part = Pictures(clip_path);
  const size_t skip = static_cast<size_t>(std::lround((start_key - origin) / 40.0));
  ASSERT_GE(part.size(), 25u);
  ASSERT_GE(all.size(), skip + 25);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(part[i], all[skip + i]) << i;
}

}  // namespace

namespace {

// Program streams from our PS mux engine (tools/psmux) over an H.264 stream
// and an AAC stream that ffmpeg makes: one with our descriptors (dates,
// frame numbers from 500 in the pack headers), one without them.
const std::string& PsElementaryStreams() {
  static const std::string* made = [] {
    Fixture("ps_video.264",
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=6 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
            "-x264-params scenecut=0 -f h264 OUT");
    Fixture("ps_audio.aac",
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=6 "
            "-c:a aac -ac 2 -f adts OUT");
    return new std::string(FixturePath("ps_video.264") + " --audio " + FixturePath("ps_audio.aac"));
  }();
  return *made;
}

const Bytes& MakerPs(uint32_t first_frame = 500) {
  const std::string name = "maker" + std::to_string(first_frame) + ".ps";
  return Fixture(name, std::string(PSMUX_PATH) + " " + PsElementaryStreams() +
                           " --quiet --first-frame " + std::to_string(first_frame) + " -o OUT");
}

const Bytes& PlainPs() {
  return Fixture("plain.ps",
                 std::string(PSMUX_PATH) + " " + PsElementaryStreams() + " --quiet --plain -o OUT");
}

// Analyses a program stream of 150 frames and checks what ffprobe judges:
// picture size, first and last time, audio parameters.
void AnalyseProgramStream(void* h, const std::string& path, VideoPackets* probe,
                          FILEANA_INFO* info) {
  *probe = ProbePackets(path);
  ASSERT_EQ(probe->pts_ms.size(), 150u);
  const ProbedStreams streams = ProbeStreams(path);
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), info), 0);
  EXPECT_EQ(info->systemFormat, 2u);
  EXPECT_EQ(info->width, streams.width);
  EXPECT_EQ(info->height, streams.height);
  EXPECT_EQ(info->video[0]->codec, 0x100u);
  EXPECT_NEAR(info->video[0]->startTime, probe->pts_ms.front(), 1);
  EXPECT_NEAR(info->video[0]->endTime, probe->pts_ms.back(), 1);
  EXPECT_EQ(info->audio[0]->sampleRate, streams.sample_rate);
  EXPECT_EQ(info->audio[0]->channels, streams.channels);
}

}  // namespace

TEST(FileopOracle, ProgramStreamWithOurDescriptors) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(MakerPs().empty());
  const std::string path = FixturePath("maker500.ps");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  VideoPackets probe;
  FILEANA_INFO info{};
  AnalyseProgramStream(h, path, &probe, &info);
  // The pack headers' numbers and the descriptors' date, as written.
  EXPECT_EQ(info.video[0]->firstFrame, 500u);
  EXPECT_EQ(info.video[0]->lastFrame, 500u + 149u);
  const MEDIA_SYSTEM_TIME& start = *info.video[0]->startSystemTime;
  EXPECT_EQ(start.year, 2024);
  EXPECT_EQ(start.month, 1);
  EXPECT_EQ(start.day, 1);
  EXPECT_EQ(start.hour + start.minute + start.second + start.millisecond, 0);
  // Every key frame's map says midnight; the last frame lies that far on.
  long last_key = 0;
  for (size_t i = 0; i < probe.key.size(); ++i) {
    if (probe.key[i]) last_key = probe.pts_ms[i];
  }
  const long past = probe.pts_ms.back() - last_key;
  const MEDIA_SYSTEM_TIME& end = *info.video[0]->endSystemTime;
  EXPECT_EQ(end.day, 1);
  EXPECT_EQ(end.second * 1000 + end.millisecond, past);

  IndexWaiter waiter;
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &waiter), 0);
  ASSERT_TRUE(waiter.WaitDone());
  EXPECT_EQ(waiter.revised, 0);
  FILEANA_KEYFRAME_NODE head{};
  uint32_t count = 0;
  ASSERT_EQ(FILEOP_GetFileIndex(h, &head, &count), 0);
  ExpectIndexAgrees(head, count, probe);
  // Numbers since the first frame, dates from the maps.
  const FILEANA_KEYFRAME_NODE* e = &head;
  for (size_t i = 0; i < probe.key.size(); ++i) {
    if (!probe.key[i]) continue;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frameNumber, i);
    EXPECT_EQ(e->systemTime->year, 2024);
    e = e->next;
  }
  uint32_t first = 0, first_high = 0, last = 0, last_high = 0;
  ASSERT_EQ(FILEOP_GetFrameNum(h, &first, &first_high, &last, &last_high), 0);
  EXPECT_EQ(first, 500u);
  EXPECT_EQ(last, 649u);
  // Lookups by frame number, time and date.
  FILEANA_KEYFRAME_NODE found{};
  ASSERT_EQ(FILEOP_GetFilePosBy(h, 0, nullptr, 0, 60, 0, 0, &found), 0);
  EXPECT_EQ(found.frameNumber, 50u);
  ASSERT_EQ(FILEOP_GetFilePosBy(h, 1, nullptr, 0, 0, 0, 2500, &found), 0);
  EXPECT_EQ(found.timeStamp, 2000u);
  MEDIA_SYSTEM_TIME midnight = start;
  ASSERT_EQ(FILEOP_GetFilePosBy(h, 2, &midnight, 0, 0, 0, 0, &found), 0);
  EXPECT_EQ(found.frameNumber, 0u);

  // Packets: the header, then every video frame once with its number.
  ASSERT_EQ(FILEOP_AnalzyeFile(h, path.c_str(), &info), 0);
  PACKET_INFO_EX packet{};
  ASSERT_EQ(FILEOP_GetPacket(h, &packet), 0);
  EXPECT_EQ(packet.type, static_cast<uint32_t>(FILEOP_PACKET_HEADER));
  size_t video = 0;
  size_t audio = 0;
  while (FILEOP_GetPacket(h, &packet) == 0) {
    if (packet.type == FILEOP_PACKET_AUDIO) {
      ++audio;
      continue;
    }
    ASSERT_LT(video, probe.pts_ms.size());
    EXPECT_NEAR(static_cast<long>(packet.timeStamp), probe.pts_ms[video], 1) << video;
    EXPECT_EQ(packet.type == FILEOP_PACKET_I, probe.key[video]) << video;
    EXPECT_EQ(packet.frameNumber, 500u + video) << video;
    EXPECT_EQ(packet.width, 176);
    EXPECT_EQ(packet.year, 2024u);
    ++video;
  }
  EXPECT_EQ(video, probe.pts_ms.size());
  EXPECT_GT(audio, 200u);
  FILEOP_Release(h);
}

TEST(FileopOracle, ProgramStreamWithoutOurDescriptors) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(PlainPs().empty());
  const std::string path = FixturePath("plain.ps");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  VideoPackets probe;
  FILEANA_INFO info{};
  AnalyseProgramStream(h, path, &probe, &info);
  EXPECT_EQ(info.video[0]->firstFrame, 0xFFFFFFFFu);
  EXPECT_EQ(info.video[0]->lastFrame, 0xFFFFFFFFu);
  uint32_t first = 0, first_high = 0, last = 0, last_high = 0;
  ASSERT_EQ(FILEOP_GetFrameNum(h, &first, &first_high, &last, &last_high), 0);
  EXPECT_EQ(first, 0xFFFFFFFFu);
  IndexWaiter waiter;
  ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWaiter::Callback, &waiter), 0);
  ASSERT_TRUE(waiter.WaitDone());
  uint32_t count = 0;
  FILEANA_KEYFRAME_NODE head{};
  ASSERT_EQ(FILEOP_GetFileIndex(h, &head, &count), 0);
  ExpectIndexAgrees(head, count, probe);
  // Counted by the codec parser: 1 and the number of video frames.
  ASSERT_EQ(FILEOP_GetFrameNum(h, &first, &first_high, &last, &last_high), 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(last, 150u);
  FILEOP_Release(h);
}

namespace {

// Waits (with a generous deadline) for the merge callback.

// The video packets of a file through our own demuxer: frame numbers and
// times.
std::vector<std::pair<uint64_t, uint64_t>> OurVideoPackets(const std::string& path) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  void* h = nullptr;
  FILEOP_Create(&h);
  FILEANA_INFO info{};
  if (FILEOP_AnalzyeFile(h, path.c_str(), &info) == 0) {
    PACKET_INFO_EX packet{};
    while (FILEOP_GetPacket(h, &packet) == 0) {
      if (packet.type == FILEOP_PACKET_I || packet.type == FILEOP_PACKET_P ||
          packet.type == FILEOP_PACKET_B) {
        out.emplace_back(packet.frameNumber, packet.timeStamp);
      }
    }
  }
  FILEOP_Release(h);
  return out;
}

}  // namespace

// Two program streams numbered from 500 and from 10 become one, numbered
// from 0, whose times run on one frame interval after the seam.
TEST(FileopOracle, MergingTwoProgramStreams) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(MakerPs(500).empty());
  ASSERT_FALSE(MakerPs(10).empty());
  const std::string target = FixturePath("merged.ps");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  EXPECT_EQ(FILEOP_ClearFilePool(h), static_cast<int>(FILEOP_E_PARAM));  // no pool yet
  ASSERT_EQ(FILEOP_AddToFilePool(h, FixturePath("maker500.ps").c_str(), nullptr), 0);
  ASSERT_EQ(FILEOP_AddToFilePool(h, FixturePath("maker10.ps").c_str(), nullptr), 0);
  // A transport stream does not match a pool of program streams.
  ASSERT_FALSE(Ts().empty());
  EXPECT_EQ(FILEOP_AddToFilePool(h, FixturePath("h264_mp2.ts").c_str(), nullptr),
            static_cast<int>(FILEOP_E_SUPPORT));
  // Without a merge callback nothing starts and nothing is written.
  EXPECT_EQ(FILEOP_MergeFiles(h, target.c_str()), 0);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  MergeAndWait(h, target);
  FILEOP_Release(h);

  // Our reading: numbers 0..299, a frame every 40 ms from 0.
  const auto ours = OurVideoPackets(target);
  ASSERT_EQ(ours.size(), 300u);
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].first, i) << i;
    EXPECT_EQ(ours[i].second, 40 * i) << i;
  }
  // ffprobe's: every picture, at the same times. (The pack headers of
  // frame 1 end their number in 00 00 01: a stuffing byte behind it keeps
  // that from running into the next start code, which a reader scanning
  // for start codes would miss, losing the picture.)
  const VideoPackets probe = ProbePackets(target);
  std::vector<long> expected;
  for (long i = 0; i < 300; ++i) expected.push_back(40 * i);
  EXPECT_EQ(probe.pts_ms, expected);
  const ProbedStreams streams = ProbeStreams(target);
  EXPECT_EQ(streams.width, 176u);
  EXPECT_GT(streams.sample_rate, 0u);
  // The pictures are the two files' own, one after the other.
  std::vector<std::string> both = Pictures(FixturePath("maker500.ps"));
  const std::vector<std::string> second = Pictures(FixturePath("maker10.ps"));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(both.size(), 300u);
  const std::string plain = WithPlainStuffing(target);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(Pictures(plain), both);
}

// A range of one file and the whole of another.
TEST(FileopOracle, MergingARangeAndAWholeFile) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(MakerPs(500).empty());
  ASSERT_FALSE(MakerPs(10).empty());
  const std::string first = FixturePath("maker500.ps");
  const std::string second = FixturePath("maker10.ps");
  const std::string target = FixturePath("ranged.ps");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  CLIP_INFO backwards{3000, 0, 1000, 0};
  EXPECT_EQ(FILEOP_AddToFilePool(h, first.c_str(), &backwards), static_cast<int>(FILEOP_E_PARAM));
  CLIP_INFO range{1100, 0, 3000, 0};
  ASSERT_EQ(FILEOP_AddToFilePool(h, first.c_str(), &range), 0);
  ASSERT_EQ(FILEOP_AddToFilePool(h, second.c_str(), nullptr), 0);
  MergeAndWait(h, target);
  // From the key frame at 1 s to the last frame at 3 s, then all 150.
  const auto ours = OurVideoPackets(target);
  ASSERT_EQ(ours.size(), 51u + 150u);
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].first, i) << i;
    EXPECT_EQ(ours[i].second, 40 * i) << i;
  }
  FILEOP_Release(h);
  // Those pictures of the first file, then every one of the second.
  const std::vector<std::string> one = Pictures(first), two = Pictures(second);
  ASSERT_EQ(one.size(), 150u);
  std::vector<std::string> expected(one.begin() + 25, one.begin() + 76);
  expected.insert(expected.end(), two.begin(), two.end());
  const std::string plain = WithPlainStuffing(target);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(Pictures(plain), expected);
}

// Frame numbers 400 to 549 in the pack stuffing. Those from 256 to 511 hold
// 00 00 01 in their four bytes, which ffmpeg's reader (scanning for start
// codes) took for units of their own: a map (444) and padding (446, 447)
// swallowed the start code behind them, and those pictures were lost.
TEST(FileopOracle, FrameNumbersWhoseBytesHoldAStartCode) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(MakerPs(400).empty());
  const std::string path = FixturePath("maker400.ps");
  const VideoPackets probe = ProbePackets(path);
  ASSERT_EQ(probe.pts_ms.size(), 150u);
  for (size_t i = 0; i < probe.pts_ms.size(); ++i) {
    EXPECT_EQ(probe.pts_ms[i] - probe.pts_ms[0], 40 * static_cast<long>(i)) << i;
  }
  const std::vector<std::string> pictures = Pictures(FixturePath("ps_video.264"));
  ASSERT_EQ(pictures.size(), 150u);
  EXPECT_EQ(Pictures(path), pictures);
  const auto ours = OurVideoPackets(path);
  ASSERT_EQ(ours.size(), 150u);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i].first, 400 + i) << i;
}

// A merge through those numbers (0 to 449): the renumbered pack headers take
// the form without a start code, growing by a stuffing byte (1, 256 to 449)
// or losing the one the first file's numbers 400 to 511 no longer need.
TEST(FileopOracle, MergedNumbersWhoseBytesHoldAStartCode) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(MakerPs(400).empty());
  ASSERT_FALSE(MakerPs(10).empty());
  const std::string target = FixturePath("merged450.ps");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  for (const char* name : {"maker400.ps", "maker10.ps", "maker10.ps"}) {
    ASSERT_EQ(FILEOP_AddToFilePool(h, FixturePath(name).c_str(), nullptr), 0) << name;
  }
  MergeAndWait(h, target);
  FILEOP_Release(h);
  const auto ours = OurVideoPackets(target);
  ASSERT_EQ(ours.size(), 450u);
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].first, i) << i;
    EXPECT_EQ(ours[i].second, 40 * i) << i;
  }
  const VideoPackets probe = ProbePackets(target);
  std::vector<long> expected;
  for (long i = 0; i < 450; ++i) expected.push_back(40 * i);
  EXPECT_EQ(probe.pts_ms, expected);
  // ffmpeg decodes the elementary stream's pictures three times over.
  const std::vector<std::string> once = Pictures(FixturePath("ps_video.264"));
  ASSERT_EQ(once.size(), 150u);
  std::vector<std::string> thrice;
  for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), once.begin(), once.end());
  EXPECT_EQ(Pictures(target), thrice);
}

// FILEOP_Stop and FILEOP_Release while a merge runs: both wait for the
// merge thread, and no callback runs after they return.
TEST(FileopOracle, StopAndReleaseDuringAMerge) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  ASSERT_FALSE(MakerPs(500).empty());
  const std::string path = FixturePath("maker500.ps");
  for (bool release : {false, true}) {
    void* h = nullptr;
    ASSERT_EQ(FILEOP_Create(&h), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(FILEOP_AddToFilePool(h, path.c_str(), nullptr), 0);
    MergeWaiter waiter;
    ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_MERGE, &MergeWaiter::Callback, nullptr),
              0);
    ASSERT_EQ(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, nullptr, &waiter), 0);
    ASSERT_EQ(FILEOP_MergeFiles(h, FixturePath("stopped.ps").c_str()), 0);
    if (release) {
      FILEOP_Release(h);
    } else {
      EXPECT_EQ(FILEOP_Stop(h), 0);
    }
    int done = 0;
    {
      std::lock_guard<std::mutex> hold(waiter.lock);
      done = waiter.done;
    }
    EXPECT_LE(done, 1);
    if (!release) {
      // A merge after a stop starts anew.
      ASSERT_EQ(FILEOP_AddToFilePool(h, path.c_str(), nullptr), 0);
      MergeAndWait(h, FixturePath("after_stop.ps"));
      EXPECT_EQ(OurVideoPackets(FixturePath("after_stop.ps")).size(), 150u);
      FILEOP_Release(h);
    }
    std::lock_guard<std::mutex> hold(waiter.lock);
    EXPECT_EQ(waiter.done, done);  // nothing after the thread was joined
  }
}

// A clip of our program stream: ffprobe reads it, it opens at the last key
// frame at or before the start, no I or P frame lies past the end, and its
// pictures decode like the source's over that range.
TEST(FileopOracle, ClipOfAProgramStream) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  ASSERT_FALSE(MakerPs().empty());
  const std::string path = FixturePath("maker500.ps");
  const std::string clip_path = FixturePath("clip.ps");
  void* h = nullptr;
  ASSERT_EQ(FILEOP_Create(&h), 0);
  CLIP_INFO clip{2500, 0, 5000, 0};
  ASSERT_EQ(FILEOP_GetClip(h, path.c_str(), &clip, clip_path.c_str()), 0);
  FILEOP_Release(h);

  const VideoPackets source = ProbePackets(path);
  const VideoPackets cut = ProbePackets(clip_path);
  ASSERT_FALSE(cut.pts_ms.empty());
  ASSERT_TRUE(source.key[0]);
  const long origin = source.pts_ms[0];
  long start_key = -1;
  for (size_t i = 0; i < source.key.size(); ++i) {
    if (source.key[i] && source.pts_ms[i] - origin <= 2500) start_key = source.pts_ms[i];
  }
  EXPECT_TRUE(cut.key[0]);
  EXPECT_NEAR(cut.pts_ms[0], start_key, 1);
  // Without B frames every frame is an I or P frame: none past 5 s.
  long latest = 0;
  for (long t : cut.pts_ms) latest = std::max(latest, t - origin);
  EXPECT_LE(latest, 5000);
  const size_t skip = static_cast<size_t>(std::lround((start_key - origin) / 40.0));
  const size_t frames = static_cast<size_t>((5000 - (start_key - origin)) / 40 + 1);
  EXPECT_EQ(cut.pts_ms.size(), frames);
  const auto all = Pictures(path);
  const auto part = Pictures(clip_path);
  ASSERT_EQ(part.size(), frames);
  ASSERT_GE(all.size(), skip + frames);
  for (size_t i = 0; i < frames; ++i) EXPECT_EQ(part[i], all[skip + i]) << i;
}
