// The media extractor: its rules (empty extractor, head checks, RTMP chunk
// sizes, flush once, file end, tracks, keys) and the packets of ffmpeg's
// containers against ffprobe, from a file and from the locked buffer fed in
// random blocks.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/adts_frames.h"
#include "vudevu_media_extractor.h"
#include "vudevu_result.h"

namespace {

using namespace VudevU;

// The media information is copied by value, so a test can still read it after the callback has
// returned and the extractor is deleted. A second report overwrites media, and only the counters
// show that it came.
struct Listener : CExtractorListener {
  void OnMediaDetect(_MEDIA_INFO_* info) override {
    media = *info;
    ++detected;
  }
  void OnFileEndDetct() override { ++file_ends; }
  _MEDIA_INFO_ media{};
  int detected = 0;
  int file_ends = 0;
};

// The common form of an extractor packet and an ffprobe line, so that both sides can be compared
// entry by entry. key stays false for audio on both sides.
struct Got {
  bool video;
  uint32_t size;
  bool key;
};

// Keep treats a codec outside this set as audio, so a video codec missing here would put its
// packets into the audio list and upset both counts.
bool IsVideoCodec(uint32_t codec) { return (codec >= 1 && codec <= 6) || codec == 0x100; }

// An AAC packet of a TS or PS carries the ADTS frames of one PES; ffprobe
// counts the frames.
void Keep(const _PACKET_INFO_& p, std::vector<Got>* out) {
  // Such packets leave no entry, so a call that returned 0 does not always add one.
  if (!p.pData || p.nCodec == 0xFFFF) return;
  const bool video = IsVideoCodec(p.nCodec);
  if (!video && p.nCodec == 0x2001) {
    std::vector<uint8_t> bytes(p.pData, p.pData + p.nDataLen);
    std::vector<qv::tools::AdtsFrame> frames;
    // The split is used only when its return value equals the packet size. Frames of 200 and 180
    // bytes filling a 380-byte packet give two entries; if the value differs, the packet is kept
    // below as one audio entry of 380.
    if (qv::tools::SplitAdts(bytes, &frames) == bytes.size()) {
      for (const auto& f : frames) out->push_back({false, static_cast<uint32_t>(f.length), false});
      return;
    }
  }
  out->push_back({video, p.nDataLen, video && p.stVideo.nFrameType == 0x1001});
}

// Reads the file to its end and hands the last result back through last, so the caller can tell a
// real end from a loop that ran out.
std::vector<Got> FromFile(const std::string& path, Listener* listener, int* last) {
  std::vector<Got> got;
  void* me = MediaExtractor_New(nullptr);
  // Set before the source, so that a report made while the file is being opened is not missed.
  MediaExtractor_SetListener(me, listener);
  EXPECT_EQ(MediaExtractor_SetFileSource(me, path.c_str(), 0), 0);
  int result = 0;
  // Results other than 0 and MX_E_NODATA do not stop the loop, the next call is simply tried. The
  // bound keeps a repeating error from hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    // Cleared for each call, because nDataLen is also an input: 0xFFFFFFFF in it asks for the end
    // of the stream.
    _PACKET_INFO_ packet{};
    result = MediaExtractor_GetOnePacket(me, &packet);
    if (result == 0) Keep(packet, &got);
    if (result == MX_E_NODATA) break;
  }
  *last = result;
  MediaExtractor_Delete(me);
  return got;
}

// The bytes through the locked buffer in random blocks, then the end request
// until nothing more comes.
std::vector<Got> FromStream(const std::string& bytes, _HEAD_INFO_* head, uint32_t max_block,
                            uint32_t seed) {
  std::vector<Got> got;
  void* me = MediaExtractor_New(head);
  EXPECT_NE(me, nullptr);
  if (!me) return got;
  // The extractor works on this buffer, so it must outlive it: the extractor is deleted before the
  // function returns and the buffer goes out of scope.
  CSafeMediaData buffer;
  EXPECT_EQ(MediaExtractor_SetDataSource(me, &buffer, 0), 0);
  // The seed fixes the block sizes, so a failing run can be repeated exactly.
  std::mt19937 rng(seed);
  size_t offset = 0;
  // Takes out what the bytes so far can give before the next block goes in. Only MX_E_NEEDMORE
  // ends it early; other errors are passed over and the next call is tried.
  auto drain = [&]() {
    for (int guard = 0; guard < 100000; ++guard) {
      _PACKET_INFO_ packet{};
      const int r = MediaExtractor_GetOnePacket(me, &packet);
      if (r == MX_E_NEEDMORE) return;
      if (r == 0) Keep(packet, &got);
    }
  };
  while (offset < bytes.size()) {
    // The block is 1 to max_block bytes, cut to what is left: with max_block 700 a remainder of
    // 699 gives 700, but only 50 if 50 bytes remain. The added 1 rules out an empty block, so the
    // loop moves on each time.
    const size_t n = std::min<size_t>(bytes.size() - offset, 1 + rng() % max_block);
    EXPECT_EQ(buffer.InputData(reinterpret_cast<const unsigned char*>(bytes.data()) + offset,
                               static_cast<uint32_t>(n)),
              0);
    offset += n;
    drain();
  }
  for (int guard = 0; guard < 1000; ++guard) {
    _PACKET_INFO_ packet{};
    // The request has to be set again for each call since the packet is new. Each call that
    // returns 0 may bring one more held packet; the first other result ends the flush.
    packet.nDataLen = 0xFFFFFFFFu;
    const int r = MediaExtractor_GetOnePacket(me, &packet);
    if (r != 0) break;
    Keep(packet, &got);
  }
  MediaExtractor_Delete(me);
  return got;
}

std::vector<Got> Probe(const std::string& path) {
  // The exit status is not looked at here. A probe that fails yields too few entries, which the
  // caller notices by requiring more than 50.
  auto result = qv_testing::RunShell(
      "ffprobe -v error -show_packets -show_entries packet=codec_type,size,flags -of csv=p=0 '" +
      path + "'");
  std::vector<Got> packets;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) f.push_back(field);
    if (f.size() < 3) continue;
    // A line "video,5120,K__" becomes {true, 5120, true}. ffprobe sets K on audio packets too, so
    // the flag is taken for video only, as in Keep.
    packets.push_back({f[0] == "video", static_cast<uint32_t>(std::stoul(f[1])),
                       f[0] == "video" && f[2].find('K') != std::string::npos});
  }
  return packets;
}

// Keeps the order of the entries, which the comparison by index relies on.
std::vector<Got> Only(const std::vector<Got>& all, bool video) {
  std::vector<Got> out;
  for (const Got& g : all) {
    if (g.video == video) out.push_back(g);
  }
  return out;
}

// Video and audio are compared apart, so the two sides may interleave them differently.
void ExpectSame(const std::vector<Got>& ours, const std::vector<Got>& judge, bool sizes) {
  for (bool video : {true, false}) {
    auto a = Only(ours, video), b = Only(judge, video);
    // Ends the function when the counts differ, which also keeps the loop below from indexing past
    // the shorter list.
    ASSERT_EQ(a.size(), b.size()) << (video ? "video" : "audio");
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].key, b[i].key) << (video ? "video " : "audio ") << i;
      if (sizes) {
        EXPECT_EQ(a[i].size, b[i].size) << (video ? "video " : "audio ") << i;
      }
    }
  }
}

TEST(Extractor, EmptyExtractorAndBadHeads) {
  void* me = MediaExtractor_New(nullptr);
  ASSERT_NE(me, nullptr);
  _PACKET_INFO_ packet{};
  EXPECT_EQ(MediaExtractor_GetOnePacket(me, &packet), MX_E_OUTPUT);
  EXPECT_EQ(MediaExtractor_GetOnePacket(me, nullptr), MX_E_PARAMETER);
  EXPECT_EQ(MediaExtractor_GetOnePacket(nullptr, &packet), MX_E_PARAMETER);
  uint32_t v = 0, a = 0;
  EXPECT_EQ(MediaExtractor_GetTrackCount(me, &v, &a), MX_E_PARAMETER);
  MediaExtractor_Delete(me);

  unsigned char header[40] = {'I', 'M', 'Q', 'Z', 1, 1, 0, 0, 3, 0, 0, 1};
  // One byte less than the 40 of the header; the kind is right, so the length alone is refused.
  _HEAD_INFO_ short_head{ME_HEAD_MEDIAHDR, header, 39, 0};
  EXPECT_EQ(MediaExtractor_New(&short_head), nullptr);
  // Here the length is right and only the kind is wrong.
  _HEAD_INFO_ bad_kind{7, header, 40, 0};
  EXPECT_EQ(MediaExtractor_New(&bad_kind), nullptr);

  _MEDIA_INFO_ info{};
  info.enSysFormat = 3;
  info.nVideoNum = 1;
  info.stVideoInfo[0].enCodec = 0x100;
  _HEAD_INFO_ whole{ME_HEAD_MEDIAINFO, reinterpret_cast<unsigned char*>(&info), sizeof(info), 0};
  me = MediaExtractor_New(&whole);
  EXPECT_NE(me, nullptr);
  MediaExtractor_Delete(me);
  // One byte short of the structure is refused, though the contents were accepted just before.
  whole.nLength = sizeof(info) - 1;
  EXPECT_EQ(MediaExtractor_New(&whole), nullptr);
  info.stVideoInfo[0].enCodec = 0x200;
  // The full length is restored, so the codec is the only reason left for the refusal.
  whole.nLength = sizeof(info);
  EXPECT_EQ(MediaExtractor_New(&whole), nullptr);
}

TEST(Extractor, RtmpChunkSizeFromTheExtraWord) {
  const struct {
    // Values from 128 to 65535, both ends included, are taken as they are; 100 and 70000 lie
    // outside and give 4096.
    uint32_t extra, chunk;
  } cases[] = {{100, 4096}, {70000, 4096}, {128, 128}, {65535, 65535}, {4000, 4000}};
  for (const auto& c : cases) {
    unsigned char header[40] = {'I', 'M', 'Q', 'Z', 1, 1, 0, 0, 13, 0, 0, 1};
    _HEAD_INFO_ head{ME_HEAD_MEDIAHDR, header, 40, c.extra};
    void* me = MediaExtractor_New(&head);
    ASSERT_NE(me, nullptr);
    // New for each case, so detected starts at 0 and must be exactly 1 after the listener is set.
    Listener listener;
    ASSERT_EQ(MediaExtractor_SetListener(me, &listener), 0);
    // Known media information is reported at once.
    EXPECT_EQ(listener.detected, 1);
    EXPECT_EQ(listener.media.nChunkSize, c.chunk) << c.extra;
    EXPECT_EQ(MediaExtractor_SetListener(me, nullptr), MX_E_PARAMETER);
    MediaExtractor_Delete(me);
  }
}

TEST(Extractor, KeysAboveOneHundredTwentyEightBitsAreRefused) {
  void* me = MediaExtractor_New(nullptr);
  unsigned char key[32] = {1, 2, 3};
  // The array really holds 256 bits, so the refusal comes from the key length and not from a short
  // buffer.
  _SECRET_KEY_ k{key, 256, 1, 1};
  EXPECT_EQ(MediaExtractor_SetDecryptKey(me, &k), MX_E_PARAMETER);
  k.nKeyBits = 128;
  EXPECT_EQ(MediaExtractor_SetDecryptKey(me, &k), 0);
  EXPECT_EQ(MediaExtractor_SetDecryptKey(me, nullptr), MX_E_PARAMETER);
  MediaExtractor_Delete(me);
}

TEST(Extractor, RawStreamFlushesOnceThenNeedsMore) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string path = dir.File("s.h264");
  // Without B frames the coded order is the display order, and the five frames come out numbered 0
  // to 4.
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 "
                                 "-frames:v 5 -c:v libx264 -bf 0 '" +
                                 path + "'")
                .status,
            0);
  const std::string bytes = qv_testing::ReadFile(path);
  unsigned char header[40] = {'I', 'M', 'Q', 'Z', 1, 1, 0, 0, 0, 0, 0, 1};
  _HEAD_INFO_ head{ME_HEAD_MEDIAHDR, header, 40, 0};
  void* me = MediaExtractor_New(&head);
  ASSERT_NE(me, nullptr);
  CSafeMediaData buffer;
  ASSERT_EQ(MediaExtractor_SetDataSource(me, &buffer, 0), 0);
  _PACKET_INFO_ packet{};
  EXPECT_EQ(MediaExtractor_GetOnePacket(me, &packet), MX_E_NEEDMORE);  // empty buffer
  ASSERT_EQ(buffer.InputData(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size())),
            0);
  // A raw stream shows the end of a frame only by the start of the next one, so five frames in
  // give four out.
  int frames = 0;
  while (MediaExtractor_GetOnePacket(me, &packet) == 0) ++frames;
  EXPECT_EQ(frames, 4);  // the last one waits for the end
  packet = _PACKET_INFO_{};
  packet.nDataLen = 0xFFFFFFFFu;
  EXPECT_EQ(MediaExtractor_GetOnePacket(me, &packet), 0);
  EXPECT_EQ(packet.stVideo.nFrameNum, 4u);
  // The second end request finds nothing held back: the result is MX_E_NEEDMORE again, and
  // nEndRequest tells the caller that the request was seen.
  packet = _PACKET_INFO_{};
  packet.nDataLen = 0xFFFFFFFFu;
  EXPECT_EQ(MediaExtractor_GetOnePacket(me, &packet), MX_E_NEEDMORE);
  EXPECT_EQ(packet.nEndRequest, 1u);
  MediaExtractor_Delete(me);
}

// A TS (H.264 + AAC) made by ffmpeg: every packet ffprobe counts, with its key
// flag and size, from the file and from random blocks of the stream.
TEST(ExtractorJudged, TransportStreamFileAndBlocksMatchFfprobe) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string ts = dir.File("a.ts");
  ASSERT_EQ(qv_testing::RunShell(
                "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i "
                "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -g 12 -bf 2 -c:a aac '" +
                ts + "'")
                .status,
            0);
  const auto judge = Probe(ts);
  // Two seconds at 25 frames give 50 video packets, so more than 50 means that audio was found
  // too.
  ASSERT_GT(judge.size(), 50u);
  Listener listener;
  int last = 0;
  const auto file = FromFile(ts, &listener, &last);
  EXPECT_EQ(last, MX_E_NODATA);
  EXPECT_GE(listener.file_ends, 1);
  EXPECT_EQ(listener.media.enSysFormat, 3u);
  EXPECT_EQ(listener.media.stVideoInfo[0].enCodec, 0x100u);
  EXPECT_EQ(listener.media.stAudioInfo[0].enCodec, 0x2001u);
  // File inspection: track ids continue from video to audio; the frame scan
  // fills the counters of the first I frame and the last video frame.
  const _ME_VIDEO_INFO_& v = listener.media.stVideoInfo[0];
  EXPECT_EQ(v.nTrackID, 1u);
  EXPECT_EQ(listener.media.stAudioInfo[0].nTrackID, 2u);
  EXPECT_EQ(v.nWidth, 176);
  EXPECT_EQ(v.nHeight, 144);
  EXPECT_GT(v.stFrameRange[3], v.stFrameRange[2]);
  EXPECT_EQ(Only(file, true).size(), 50u);
  ExpectSame(file, judge, true);
  const std::string bytes = qv_testing::ReadFile(ts);
  // The first run uses blocks of up to 65536 bytes, the second up to 700, which cut the 188-byte
  // TS packets at arbitrary places. No head is given, so the format must be found from the bytes.
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    ExpectSame(FromStream(bytes, nullptr, seed == 1 ? 65536 : 700, seed), judge, true);
  }
}

TEST(Extractor, TracksAndFileEnd) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string ts = dir.File("b.ts");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -f "
                                 "lavfi -i sine -t 0.4 -c:v libx264 -c:a aac '" +
                                 ts + "'")
                .status,
            0);
  void* me = MediaExtractor_New(nullptr);
  EXPECT_EQ(MediaExtractor_SelectTrack(me, 0, 1), MX_E_OUTPUT);  // nothing known yet
  Listener listener;
  MediaExtractor_SetListener(me, &listener);
  ASSERT_EQ(MediaExtractor_SetFileSource(me, ts.c_str(), 0), 0);
  uint32_t v = 9, a = 9;
  EXPECT_EQ(MediaExtractor_GetTrackCount(me, &v, &a), 0);
  // The file has one video and one audio track, with ids 1 and 2, so 3 below is refused.
  EXPECT_EQ(MediaExtractor_SelectTrack(me, 0, 2), 0);
  EXPECT_EQ(MediaExtractor_SelectTrack(me, 0, 1), 0);
  EXPECT_EQ(MediaExtractor_SelectTrack(me, 0, 2), 0);  // kept once
  EXPECT_EQ(MediaExtractor_SelectTrack(me, 0, 3), MX_E_PARAMETER);
  EXPECT_EQ(MediaExtractor_SelectTrack(me, 0x77, 0), MX_E_PARAMETER);
  EXPECT_EQ(MediaExtractor_UnselectTrack(me, 0, 2), 0);
  int frames = 0, result = 0;
  _PACKET_INFO_ packet{};
  while ((result = MediaExtractor_GetOnePacket(me, &packet)) == 0) ++frames;
  EXPECT_EQ(result, MX_E_NODATA);
  // 0.4 seconds at 25 frames a second make 10 video frames, the least that must come.
  EXPECT_GE(frames, 10);
  EXPECT_EQ(listener.file_ends, 1);
  EXPECT_EQ(MediaExtractor_GetOnePacket(me, &packet), MX_E_NODATA);
  EXPECT_EQ(listener.file_ends, 2);  // each end reported
  MediaExtractor_Delete(me);
}

}  // namespace
