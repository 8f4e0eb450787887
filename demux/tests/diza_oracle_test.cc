// The demux handle on streams outside programs made, judged by them: FLV
// from ffmpeg (x264 with B frames and four slices, AAC), an H.265 FLV of our
// builder, raw H.264 from x264 and H.265 from libx265, DHAV read back by
// ffmpeg's own dhav demuxer, the legacy format decoded by ffmpeg, and
// AES-encrypted frames made with the openssl command; TS, PS and ASF from
// ffmpeg, PS from our own mux engine read by ffmpeg, JT/T 1078 sub-packets of
// an x264 stream, ffmpeg's RTP as a recorder keeps it (H.264 with a lost and
// with reordered packets, H.265, G.711 and AAC).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codec_parse_driver.h"
#include "demux_oracle_util.h"
#include "diza_builders.h"
#include "diza_harness.h"
#include "jt1078_builder.h"
#include "psmux_builder.h"
#include "tools/h264dec/md5.h"
#include "video_codec_info.h"

namespace {

using namespace qv::demux::testing;

std::string Md5(const Bytes& b) {
  qv_tools::Md5 m;
  m.Update(b.data(), b.size());
  return "MD5:" + m.HexDigest();
}

// ffprobe's parsers leave the first zero of a four-byte start code at the
// end of the packet before: compare frames without their outer zeros.
Bytes WithoutOuterZeros(Bytes b) {
  while (!b.empty() && b.back() == 0) b.pop_back();
  size_t lead = 0;
  while (lead < b.size() && b[lead] == 0) ++lead;
  return Bytes(b.begin() + lead, b.end());
}

std::string Testsrc(int frames, int rate = 25) {
  return "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=" +
         std::to_string(rate) + " -frames:v " + std::to_string(frames);
}

const Bytes& X264Raw() {
  return Fixture("diza_x264.264", Testsrc(20) +
                                      " -f yuv4mpegpipe - | x264 --quiet --demuxer y4m --bframes 3 "
                                      "--b-pyramid normal --slices 4 --aud --keyint 10 -o OUT -");
}

const Bytes& X265Raw() {
  return Fixture("diza_x265.hevc",
                 Testsrc(12) +
                     " -c:v libx265 -x265-params log-level=error:slices=2:keyint=6 "
                     "-f hevc OUT");
}

const Bytes& AlawAudio() {
  return Fixture("diza_audio.alaw",
                 "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=500:sample_rate=8000 -t 1 "
                 "-c:a pcm_alaw -f alaw OUT");
}

std::string Write(const std::string& name, const Bytes& bytes) {
  const std::string path = FixturePath(name);
  WriteBytes(path, bytes);
  return path;
}

Bytes JoinVideo(const DemuxRun& run) {
  Bytes out;
  for (const DemuxedFrame& f : run.frames) {
    if (f.IsVideo()) out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

std::map<std::string, std::string> Packets(const std::string& input, const std::string& streams) {
  return FfprobeFlat("-show_packets -show_data_hash MD5 -select_streams " + streams + " " + input);
}

class DizaOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
};

TEST_F(DizaOracle, FlvFromFfmpeg) {
  const Bytes& flv =
      Fixture("diza_av.flv",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100 -t 1 -c:v libx264 -preset veryfast -bf 2 "
              "-g 12 -x264-params slices=4 -c:a aac -ac 2 -f flv OUT");
  ASSERT_FALSE(flv.empty());
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_FLV), flv);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const std::string path = FixturePath("diza_av.flv");
  // Video: decoded as a bare H.264 stream it is the FLV's own video.
  const std::string ours = Write("flv_video.264", JoinVideo(run));
  EXPECT_EQ(FrameMd5("-f h264 -i " + ours), FrameMd5("-i " + path + " -an"));
  // Time stamps: the packets' DTS in milliseconds.
  const auto video = Packets(path, "v");
  const std::vector<std::string> dts = FlatColumn(video, "packets.packet", "dts");
  std::vector<std::string> ours_dts;
  for (const DemuxedFrame& f : run.frames) {
    if (f.IsVideo()) ours_dts.push_back(std::to_string(f.video.time_stamp));
  }
  EXPECT_EQ(ours_dts, dts);
  // Audio: ADTS frames around ffprobe's packets.
  const std::vector<std::string> hashes =
      FlatColumn(Packets(path, "a"), "packets.packet", "data_hash");
  std::vector<std::string> ours_hashes;
  for (const DemuxedFrame* f : run.Of(DIZA_CODEC_AAC)) {
    const Bytes& d = f->data;
    ASSERT_GE(d.size(), 7u);
    EXPECT_EQ(d[0], 0xFF);
    EXPECT_EQ(d[1] & 0xF6, 0xF0);  // sync word, layer 0
    EXPECT_EQ(((d[3] & 3u) << 11) | (d[4] << 3) | (d[5] >> 5), d.size());
    EXPECT_EQ(f->audio.sample_rate, 44100u);
    EXPECT_EQ(f->audio.channels, 2);
    ours_hashes.push_back(Md5(Bytes(d.begin() + 7, d.end())));
  }
  EXPECT_EQ(ours_hashes, hashes);
  // And the ADTS stream decodes as ffmpeg decodes the FLV's audio.
  Bytes adts;
  for (const DemuxedFrame* f : run.Of(DIZA_CODEC_AAC))
    adts.insert(adts.end(), f->data.begin(), f->data.end());
  const std::string aac = Write("flv_audio.aac", adts);
  EXPECT_EQ(FrameMd5("-f aac -i " + aac), FrameMd5("-i " + path + " -vn"));
}

TEST_F(DizaOracle, H265FlvFromOurBuilder) {
  const Bytes& hevc = X265Raw();
  ASSERT_FALSE(hevc.empty());
  FlvWriter w(true, false);
  std::vector<Bytes> params;
  uint32_t ts = 0;
  for (const Bytes& au : AccessUnits(hevc, true)) {
    std::vector<Bytes> units;
    for (const Unit& u : SplitUnits(au)) {
      const uint32_t type = (au[u.header] >> 1) & 0x3F;
      if (type >= 32 && type <= 34) {
        params.push_back(UnitBytes(au, u));
      } else {
        units.push_back(UnitBytes(au, u));
      }
    }
    if (params.size() == 3) {
      w.Sequence(12, params);
      params.clear();
    }
    w.Picture(12, IsKeyAccessUnit(au, true), ts, units);
    ts += 40;
  }
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_FLV), w.bytes());
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  EXPECT_EQ(run.frames.size(), 12u);
  const std::string ours = Write("flv_hevc.hevc", JoinVideo(run));
  const std::string source = Write("source.hevc", hevc);
  EXPECT_EQ(FrameMd5("-f hevc -i " + ours), FrameMd5("-f hevc -i " + source));
}

void CheckRaw(const Bytes& stream, uint32_t codec, const std::string& name, const char* format) {
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RAW, 0, codec), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const std::string path = Write(name, stream);
  const auto flat = Packets(std::string("-f ") + format + " " + path, "v");
  const std::vector<std::string> hashes = FlatColumn(flat, "packets.packet", "data_hash");
  const std::vector<std::string> flags = FlatColumn(flat, "packets.packet", "flags");
  const std::vector<std::string> pos = FlatColumn(flat, "packets.packet", "pos");
  const std::vector<std::string> size = FlatColumn(flat, "packets.packet", "size");
  ASSERT_EQ(run.frames.size(), hashes.size());
  ASSERT_EQ(pos.size(), hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    const size_t at = std::stoul(pos[i]), n = std::stoul(size[i]);
    ASSERT_LE(at + n, stream.size());
    const Bytes theirs(stream.begin() + at, stream.begin() + at + n);
    ASSERT_EQ(Md5(theirs), hashes[i]);  // the packet ffprobe hashed
    EXPECT_EQ(WithoutOuterZeros(run.frames[i].data), WithoutOuterZeros(theirs)) << "frame " << i;
    EXPECT_EQ(run.frames[i].video.frame_type == DIZA_FRAME_I, flags[i][0] == 'K') << "frame " << i;
  }
  EXPECT_EQ(JoinVideo(run), stream);  // frames cut the stream without loss
}

TEST_F(DizaOracle, RawH264FromX264) {
  QV_REQUIRE_PROGRAM("x264");
  ASSERT_FALSE(X264Raw().empty());
  CheckRaw(X264Raw(), DIZA_CODEC_H264, "raw.264", "h264");
}

TEST_F(DizaOracle, RawH265FromLibx265) {
  ASSERT_FALSE(X265Raw().empty());
  CheckRaw(X265Raw(), DIZA_CODEC_H265, "raw.hevc", "hevc");
}

Bytes DhavStream(const Bytes& video, bool hevc) {
  const std::vector<Bytes> aus = AccessUnits(video, hevc);
  const Bytes& audio = AlawAudio();
  const uint32_t date = PackTime(2024, 6, 7, 8, 9, 10);
  Bytes out;
  uint32_t seq = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    const bool key = IsKeyAccessUnit(aus[i], hevc);
    Bytes ext;
    if (key) {
      ext = hevc ? Bytes{0x82, 0, 0, 0, 0x40, 0x01, 0xF0, 0x00} : Bytes{0x80, 0, 320 / 8, 240 / 8};
      ext.insert(ext.end(), {0x81, 0, static_cast<uint8_t>(hevc ? 12 : 2), 25});
    }
    const uint16_t ts = static_cast<uint16_t>(i * 40);
    out = Concat({out, DhavFrame(key ? 0xFD : 0xFC, seq++, date, ts, ext, aus[i])});
    if (i == 2) out = Concat({out, DhavFrame(0xF1, seq++, date, ts, {}, Bytes(64, 0xEE))});
    const size_t at = i * 320;
    if (at + 320 <= audio.size()) {
      const Bytes chunk(audio.begin() + at, audio.begin() + at + 320);
      out = Concat({out, DhavFrame(0xF0, seq++, date, ts, {0x83, 1, 14, 0}, chunk)});
    }
  }
  return out;
}

void CheckDhav(const Bytes& stream, const std::string& name) {
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_DHAV), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const std::string path = Write(name, stream);
  for (const char* kind : {"v", "a"}) {
    const std::vector<std::string> hashes =
        FlatColumn(Packets("-f dhav " + path, kind), "packets.packet", "data_hash");
    std::vector<std::string> ours;
    for (const DemuxedFrame& f : run.frames) {
      if ((kind[0] == 'v') == f.IsVideo()) ours.push_back(Md5(f.data));
    }
    EXPECT_FALSE(hashes.empty());
    EXPECT_EQ(ours, hashes) << kind;
  }
}

TEST_F(DizaOracle, DhavReadBackByFfmpeg) {
  QV_REQUIRE_PROGRAM("x264");
  ASSERT_FALSE(X264Raw().empty() || X265Raw().empty() || AlawAudio().empty());
  CheckDhav(DhavStream(X264Raw(), false), "h264.dav");
  CheckDhav(DhavStream(X265Raw(), true), "h265.dav");
}

// Annex-B with three-byte start codes: a legacy-H.264 block payload then
// never opens with 00 00 00 01 (which would make the stream 0x100).
Bytes ShortStartCodes(const Bytes& au) {
  Bytes out;
  for (size_t i = 0; i < au.size(); ++i) {
    if (i + 3 < au.size() && au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1)
      continue;
    out.push_back(au[i]);
  }
  return out;
}

TEST_F(DizaOracle, LegacyFormatDecodesLikeTheSource) {
  QV_REQUIRE_PROGRAM("x264");
  const Bytes& video = X264Raw();
  const Bytes& audio = AlawAudio();
  ASSERT_FALSE(video.empty() || audio.empty());
  const uint32_t date = PackTime(2024, 2, 3, 4, 5, 6);
  Bytes stream = LegacyFileHeader("4HQZ", 0, 0x1001, 0x1006, 0x7111, 1, 8, 8000);
  std::vector<Bytes> blocks_of;
  const std::vector<Bytes> aus = AccessUnits(video, false);
  Bytes clear_video;
  size_t audio_at = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    const Bytes au = ShortStartCodes(aus[i]);
    clear_video.insert(clear_video.end(), au.begin(), au.end());
    const uint32_t tb = static_cast<uint32_t>(i * 64 * 40 / 1000);
    if (IsKeyAccessUnit(aus[i], false)) {
      stream = Concat(
          {stream, GroupHeader(i, tb, 0x1000, 1, 0x1006, 0x1001, 25, date), Block(0x1003, 0, au)});
    } else {
      // One to five further blocks: a 0x1004 block, then 0x1005 blocks.
      const size_t parts = 2 + i % 5;
      stream = Concat({stream, GroupHeader(i, tb, 0x1000, parts, 0x1006, 0x1003, 25, date)});
      for (size_t k = 0; k < parts; ++k) {
        const size_t from = au.size() * k / parts, to = au.size() * (k + 1) / parts;
        stream = Concat({stream, Block(k == 0 ? 0x1004 : 0x1005, 0,
                                       Bytes(au.begin() + from, au.begin() + to))});
      }
    }
    if (i % 4 == 3 && audio_at + 2 * 320 <= audio.size()) {
      stream =
          Concat({stream, GroupHeader(0, tb, 0x1001, 2, 0, 0x1006, 25, date),
                  Block(0x1001, 0, Bytes(audio.begin() + audio_at, audio.begin() + audio_at + 320)),
                  Block(0x1001, 0,
                        Bytes(audio.begin() + audio_at + 320, audio.begin() + audio_at + 640))});
      audio_at += 640;
    }
  }
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_VEK), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  // Video frames keep their 20-byte block headers: take them off.
  Bytes annexb;
  size_t frames = 0;
  for (const DemuxedFrame* f : run.Of(1)) {
    ++frames;
    size_t at = 0;
    while (at + 20 <= f->data.size()) {
      const uint32_t n = f->data[at + 16] | f->data[at + 17] << 8 | f->data[at + 18] << 16 |
                         static_cast<uint32_t>(f->data[at + 19]) << 24;
      annexb.insert(annexb.end(), f->data.begin() + at + 20, f->data.begin() + at + 20 + n);
      at += 20 + n;
    }
  }
  EXPECT_EQ(frames, aus.size());
  EXPECT_EQ(annexb, clear_video);
  const std::string ours = Write("legacy_video.264", annexb);
  const std::string source = Write("legacy_source.264", video);
  EXPECT_EQ(FrameMd5("-f h264 -i " + ours), FrameMd5("-f h264 -i " + source));
  Bytes pcm;
  for (const DemuxedFrame* f : run.Of(DIZA_CODEC_G711A))
    pcm.insert(pcm.end(), f->data.begin(), f->data.end());
  EXPECT_EQ(pcm, Bytes(audio.begin(), audio.begin() + audio_at));
}

TEST_F(DizaOracle, LegacyMpeg4AndMediaHeaderStreams) {
  const Bytes& m4v = Fixture("diza_mpeg4.m4v", Testsrc(10) + " -c:v mpeg4 -g 5 -bf 0 -f m4v OUT");
  ASSERT_FALSE(m4v.empty());
  // MPEG-4 part 2 behind a "4MXV" file header: every block a frame.
  Bytes stream = LegacyFileHeader("4MXV", 0, 0x1001, 320 | 240 << 16, 0x7111, 1, 8, 8000);
  size_t start = 0;
  std::vector<size_t> vops;
  for (size_t i = 0; i + 3 < m4v.size(); ++i) {
    if (m4v[i] == 0 && m4v[i + 1] == 0 && m4v[i + 2] == 1 && m4v[i + 3] == 0xB6) vops.push_back(i);
  }
  for (size_t k = 0; k < vops.size(); ++k) {
    const size_t end = k + 1 < vops.size() ? vops[k + 1] : m4v.size();
    // The first frame carries the headers before its VOP.
    const Bytes frame(m4v.begin() + (k == 0 ? 0 : start), m4v.begin() + end);
    const bool key = (m4v[vops[k] + 4] >> 6) == 0;
    stream =
        Concat({stream, GroupHeader(k, k * 64 / 25, 0x1000, 1, 0, key ? 0x1001 : 0x1003, 25, 0),
                Block(0x1003, 0, frame)});
    start = end;
  }
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_VEK), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  EXPECT_EQ(JoinVideo(run), m4v);
  const std::string ours = Write("legacy.m4v", JoinVideo(run));
  EXPECT_EQ(FrameMd5("-f m4v -i " + ours), FrameMd5("-f m4v -i " + FixturePath("diza_mpeg4.m4v")));

  // H.264 behind a media header: blocks that open with 00 00 00 01 are
  // frames of code 0x100 without their block headers.
  QV_REQUIRE_PROGRAM("x264");
  stream = MediaHeader(1, 1, 0);
  const std::vector<Bytes> aus = AccessUnits(X264Raw(), false);
  for (size_t i = 0; i < aus.size(); ++i) {
    stream = Concat({stream,
                     GroupHeader(i, i * 64 / 25, 0x1000, 1, 320 | 240 << 16,
                                 IsKeyAccessUnit(aus[i], false) ? 0x1001 : 0x1003, 25, 0),
                     Block(0x1003, 0, aus[i])});
  }
  run = RunEverySchedule(Param(DIZA_SYSTEM_VEK), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  EXPECT_EQ(run.Of(0x100).size(), aus.size());
  EXPECT_EQ(JoinVideo(run), X264Raw());
}

// ECB encryption of many regions in one openssl run: blocks are
// independent, so the regions are joined, encrypted and put back.
struct Region {
  Bytes* frame;
  size_t at, length;
};

void OpensslEcb(std::vector<Region>& regions, const std::string& cipher,
                const std::string& key_hex) {
  Bytes joined;
  for (const Region& r : regions)
    joined.insert(joined.end(), r.frame->begin() + r.at, r.frame->begin() + r.at + r.length);
  const std::string in = Write("ecb_in.bin", joined), out = FixturePath("ecb_out.bin");
  ASSERT_EQ(RunCommand("openssl enc -" + cipher + " -nopad -K " + key_hex + " -in " + in +
                       " -out " + out),
            0);
  const Bytes enc = ReadBytes(out);
  ASSERT_EQ(enc.size(), joined.size());
  size_t at = 0;
  for (const Region& r : regions) {
    std::copy(enc.begin() + at, enc.begin() + at + r.length, r.frame->begin() + r.at);
    at += r.length;
  }
}

std::vector<Unit> FourByteUnits(const Bytes& au) {
  std::vector<Unit> units;
  for (const Unit& u : SplitUnits(au)) units.push_back(u);
  return units;
}

TEST_F(DizaOracle, AesFramesMadeWithOpenssl) {
  QV_REQUIRE_PROGRAM("openssl");
  QV_REQUIRE_PROGRAM("x264");
  const std::vector<Bytes> aus = AccessUnits(X264Raw(), false);
  ASSERT_FALSE(aus.empty());
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x11 * (i % 16) + i / 16);
  auto hex = [&](size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      snprintf(b, sizeof(b), "%02x", key[i]);
      s += b;
    }
    return s;
  };
  for (uint32_t type : {2u, 3u, 18u, 19u}) {
    const bool aes256 = (type & 0x0F) == 3;
    const std::string cipher = aes256 ? "aes-256-ecb" : "aes-128-ecb";
    std::vector<Bytes> frames;
    std::vector<Region> regions;
    frames.reserve(aus.size());
    for (const Bytes& au : aus) {
      Bytes f;
      if (type < 17) {
        f = au;  // in place, from behind each start code
      } else {
        // Length-prefixed: start code, length field, one byte, the unit.
        for (const Unit& u : FourByteUnits(au)) {
          const Bytes nal = UnitBytes(au, u);
          f.insert(f.end(), au.begin() + u.start, au.begin() + u.header);
          const uint32_t n = static_cast<uint32_t>(nal.size());
          f.insert(f.end(), {static_cast<uint8_t>(0xC0 | n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x77});
          f.insert(f.end(), nal.begin(), nal.end());
        }
      }
      frames.push_back(f);
    }
    for (Bytes& f : frames) {
      for (const Unit& u : FourByteUnits(f)) {
        const size_t at = type < 17 ? u.header : u.header + 5;
        const size_t n = std::min<size_t>(u.end - at, 4096) / 16 * 16;
        if (n > 0) regions.push_back(Region{&f, at, n});
      }
    }
    OpensslEcb(regions, cipher, hex(aes256 ? 32 : 16));
    Bytes stream = MediaHeader(1, 0x100, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
      stream = Concat({stream,
                       GroupHeader(i, i * 64 / 25, 0x1000, 1, 320 | 240 << 16,
                                   IsKeyAccessUnit(aus[i], false) ? 0x1001 : 0x1003, 25, 0),
                       Block(0x1003, type << 8, frames[i])});
    }
    DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_VEK), stream, [&](void* h) {
      ASSERT_EQ(DIZA_SetDecrptKey(h, key.data(), aes256 ? 256 : 128,
                                  aes256 ? DIZA_KEY_AES256 : DIZA_KEY_AES128),
                0);
    });
    EXPECT_TRUE(run.errors.empty())
        << "type " << type << " " << ::testing::PrintToString(run.errors);
    EXPECT_EQ(JoinVideo(run), X264Raw()) << "type " << type;
    for (const DemuxedFrame& f : run.frames) {
      EXPECT_EQ(f.encryption_kind, aes256 ? 4u : 2u);
    }
    // Without a key: 0x8000000D, and a record without data.
    DemuxRun keyless = RunHandle(Param(DIZA_SYSTEM_VEK), stream, {0, 0});
    ASSERT_FALSE(keyless.errors.empty());
    EXPECT_EQ(keyless.errors[0], DIZA_E_NO_KEY);
    ASSERT_FALSE(keyless.frames.empty());
    EXPECT_TRUE(keyless.frames[0].data.empty());
    EXPECT_EQ(keyless.frames[0].encryption_kind, aes256 ? 4u : 2u);
  }
  const std::string decoded = Write("aes_clear.264", X264Raw());
  EXPECT_FALSE(FrameMd5("-f h264 -i " + decoded).empty());
}

// ---- PS, TS, ASF and JT/T 1078 through the handle ----

// What ffmpeg copies out of a file for one stream, as raw packet bytes.
Bytes CopyOutStream(const std::string& path, const std::string& map, const std::string& name) {
  const std::string out = FixturePath(name);
  RunCommand("ffmpeg -nostdin -loglevel error -y -i '" + path + "' -map " + map +
             " -c copy -f data '" + out + "'");
  return ReadBytes(out);
}

Bytes JoinOf(const DemuxRun& run, uint32_t media_type, uint32_t stream_id = 0xFFFFFFFF) {
  Bytes out;
  for (const DemuxedFrame& f : run.frames) {
    const uint32_t id = f.IsVideo() ? f.video.stream_id : f.audio.stream_id;
    if (f.media_type == media_type && (stream_id == 0xFFFFFFFF || id == stream_id)) {
      out.insert(out.end(), f.data.begin(), f.data.end());
    }
  }
  return out;
}

// Pictures cut by our parser (output bit 4) against ffprobe's: its
// parsers also cut at pictures, one packet each in decode order. Each
// picture is ffprobe's packet of the elementary stream copied out of the
// container (`es`, which our pictures must make up; the zeros between
// pictures may go to either side), key pictures are the container's key
// packets, the time stamp is its pts where the container gave one, and the
// picture type is the one the decoder found for that pts.
void ExpectPicturesOfFfprobe(const std::vector<const DemuxedFrame*>& ours,
                             const std::string& container, const Bytes& es, const char* es_format) {
  const std::string es_path = Write("diza_pictures.es", es);
  const auto es_packets = Packets(std::string("-f ") + es_format + " " + es_path, "v");
  const std::vector<std::string> pos = FlatColumn(es_packets, "packets.packet", "pos");
  const std::vector<std::string> size = FlatColumn(es_packets, "packets.packet", "size");
  const auto packets = Packets(container, "v");
  const std::vector<std::string> flags = FlatColumn(packets, "packets.packet", "flags");
  const std::vector<std::string> pts = FlatColumn(packets, "packets.packet", "pts");
  const auto frames =
      FfprobeFlat("-show_frames -show_entries frame=pts,pict_type -select_streams v " + container);
  const std::vector<std::string> frame_pts = FlatColumn(frames, "frames.frame", "pts");
  const std::vector<std::string> pict_type = FlatColumn(frames, "frames.frame", "pict_type");
  ASSERT_EQ(frame_pts.size(), pict_type.size());
  std::map<std::string, std::string> kind_at;
  for (size_t i = 0; i < frame_pts.size(); ++i) kind_at[frame_pts[i]] = pict_type[i];
  ASSERT_EQ(ours.size(), pos.size());
  ASSERT_EQ(size.size(), pos.size());
  ASSERT_EQ(flags.size(), pos.size());
  ASSERT_EQ(pts.size(), pos.size());
  size_t typed = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    const DIZA_VIDEO_SECTION& v = ours[i]->video;
    const size_t at = std::stoul(pos[i]), n = std::stoul(size[i]);
    ASSERT_LE(at + n, es.size());
    EXPECT_EQ(WithoutOuterZeros(ours[i]->data),
              WithoutOuterZeros(Bytes(es.begin() + at, es.begin() + at + n)));
    EXPECT_EQ(v.frame_type == DIZA_FRAME_I, flags[i][0] == 'K');
    if (pts[i] == "N/A") continue;
    EXPECT_EQ(v.time_stamp, std::stoull(pts[i]) / 90);
    const auto kind = kind_at.find(pts[i]);
    if (kind == kind_at.end()) continue;
    const uint32_t expected = kind->second == "I"   ? DIZA_FRAME_I
                              : kind->second == "B" ? DIZA_FRAME_B
                                                    : DIZA_FRAME_P;
    EXPECT_EQ(v.frame_type, expected) << kind->second;
    ++typed;
  }
  // Enough pictures carry a time stamp of their own for the types to tell
  // (ffmpeg's program streams stamp only the first picture beginning in a
  // packet: 9 of the 20 small H.264 pictures).
  EXPECT_GE(typed * 3, ours.size());
}

TEST_F(DizaOracle, TransportStreamsFromFfmpeg) {
  const struct {
    const char* name;
    const char* options;
    uint32_t video_codec, audio_codec;
  } cases[] = {
      {"diza_h264_mp2.ts",
       "-f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.8 "
       "-c:v libx264 -preset veryfast -bf 2 -g 10 -c:a mp2",
       DIZA_CODEC_H264, DIZA_CODEC_MPA},
      {"diza_h265_aac.ts",
       "-f lavfi -i testsrc2=size=128x96:rate=25 -f lavfi -i sine=sample_rate=44100 -t 0.6 "
       "-c:v libx265 -x265-params log-level=error:keyint=8 -c:a aac",
       DIZA_CODEC_H265, DIZA_CODEC_AAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& ts =
        Fixture(c.name, std::string("ffmpeg -nostdin -v error -y ") + c.options + " -f mpegts OUT");
    ASSERT_FALSE(ts.empty());
    const std::string path = FixturePath(c.name);
    DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_TS), ts);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    EXPECT_EQ(JoinOf(run, c.video_codec), CopyOutStream(path, "0:v", "diza_ts_v"));
    EXPECT_EQ(JoinOf(run, c.audio_codec), CopyOutStream(path, "0:a", "diza_ts_a"));
    // One frame per packet of ffprobe's, its key frames and its pts in ms.
    const auto video = Packets("'" + path + "'", "v");
    const std::vector<std::string> pts = FlatColumn(video, "packets.packet", "pts");
    const std::vector<std::string> flags = FlatColumn(video, "packets.packet", "flags");
    const auto frames = run.Of(c.video_codec);
    ASSERT_EQ(frames.size(), pts.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i]->video.time_stamp, std::stoull(pts[i]) / 90) << i;
      EXPECT_EQ(frames[i]->video.frame_type == DIZA_FRAME_I, flags[i][0] == 'K') << i;
    }
    // Pictures cut by the parser: each PES of ffmpeg's holds one picture, so
    // the pictures are ffprobe's packets again, typed by their slices.
    const DemuxRun parsed = RunEverySchedule(Param(DIZA_SYSTEM_TS, DIZA_OUT_TRUST_CONTAINER), ts);
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    const Bytes es = CopyOutStream(path, "0:v", "diza_ts_v");
    EXPECT_EQ(JoinOf(parsed, c.video_codec), es);
    ExpectPicturesOfFfprobe(parsed.Of(c.video_codec), "'" + path + "'", es,
                            c.video_codec == DIZA_CODEC_H265 ? "hevc" : "h264");
    // Encapsulated output: each frame comes out as its own TS packets. Those
    // of one stream's frames, behind the tables that open the source, make a
    // stream from which ffmpeg copies out what it copies out of the source.
    const DemuxRun boxed = RunHandle(Param(DIZA_SYSTEM_TS, DIZA_OUT_ENCAPSULATED), ts, {0, 0});
    EXPECT_TRUE(boxed.errors.empty()) << ::testing::PrintToString(boxed.errors);
    ASSERT_EQ(boxed.frames.size(), run.frames.size());
    Bytes tables;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
      const uint32_t pid = (ts[at + 1] & 0x1Fu) << 8 | ts[at + 2];
      if (pid == 0x100 || pid == 0x101) break;
      tables.insert(tables.end(), ts.begin() + at, ts.begin() + at + 188);
    }
    ASSERT_FALSE(tables.empty());
    const std::pair<uint32_t, const char*> streams[] = {{c.video_codec, "0:v"},
                                                        {c.audio_codec, "0:a"}};
    for (const auto& [codec, map] : streams) {
      Bytes own = tables;
      for (size_t i = 0; i < boxed.frames.size(); ++i) {
        const DemuxedFrame& f = boxed.frames[i];
        EXPECT_EQ(f.data.size() % 188, 0u) << i;
        EXPECT_EQ(f.video.time_stamp, run.frames[i].video.time_stamp) << i;
        if (f.media_type == codec) own.insert(own.end(), f.data.begin(), f.data.end());
      }
      const std::string file = Write("diza_ts_boxed.ts", own);
      EXPECT_EQ(CopyOutStream(file, map, "diza_ts_boxed_out"),
                CopyOutStream(path, map, "diza_ts_source_out"))
          << map;
    }
  }
}

TEST_F(DizaOracle, TransportStreamWithTwoVideoPids) {
  const Bytes& ts =
      Fixture("diza_two_video.ts",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i "
              "testsrc=size=64x64:rate=25 -t 0.4 -map 0:v -map 1:v -c:v libx264 -preset veryfast "
              "-g 5 -mpegts_start_pid 0x100 -f mpegts OUT");
  ASSERT_FALSE(ts.empty());
  const std::string path = FixturePath("diza_two_video.ts");
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_TS), ts);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  for (uint32_t k = 0; k < 2; ++k) {
    const Bytes ours = JoinOf(run, DIZA_CODEC_H264, 0x100 + k);
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, CopyOutStream(path, "0:" + std::to_string(k), "diza_pid"));
  }
}

TEST_F(DizaOracle, ProgramStreamFromFfmpegWithoutAMap) {
  const Bytes& ps =
      Fixture("diza_mpeg2.vob",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i "
              "sine=sample_rate=48000 -t 0.8 -c:v mpeg2video -bf 2 -g 6 -c:a mp2 -f vob OUT");
  ASSERT_FALSE(ps.empty());
  const std::string path = FixturePath("diza_mpeg2.vob");
  // No map: the caller names the codecs.
  DemuxRun run = RunEverySchedule(
      Param(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT, DIZA_CODEC_MPEG2, DIZA_CODEC_MPA), ps);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const Bytes video = JoinOf(run, DIZA_CODEC_MPEG2);
  EXPECT_EQ(video, CopyOutStream(path, "0:v", "diza_ps_v"));
  EXPECT_EQ(JoinOf(run, DIZA_CODEC_MPA), CopyOutStream(path, "0:a", "diza_ps_a"));
  // ffmpeg cuts its packs without regard to pictures: a PES carries the tail
  // of one picture and the head of the next, so frames follow the PES time
  // stamps (with output bit 4 the parser cuts at pictures, below).
  EXPECT_FALSE(run.Of(DIZA_CODEC_MPEG2).empty());
  const std::string ours = Write("diza_ps_video.m2v", video);
  EXPECT_EQ(FrameMd5("-f mpegvideo -i " + ours), FrameMd5("-i " + path + " -an"));
  // With output bit 4 the parser cuts pictures: those of ffprobe.
  const DemuxRun parsed =
      RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT | DIZA_OUT_TRUST_CONTAINER,
                             DIZA_CODEC_MPEG2, DIZA_CODEC_MPA),
                       ps);
  EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
  EXPECT_EQ(JoinOf(parsed, DIZA_CODEC_MPEG2), video);
  ExpectPicturesOfFfprobe(parsed.Of(DIZA_CODEC_MPEG2), path, video, "mpegvideo");
  EXPECT_EQ(JoinOf(parsed, DIZA_CODEC_MPA), CopyOutStream(path, "0:a", "diza_ps_a"));
}

TEST_F(DizaOracle, ProgramStreamOfH264FromFfmpegWithoutAMap) {
  // ffmpeg puts H.264 at stream id 0xE2; without a map the caller's codecs
  // name it all the same.
  const Bytes& ps =
      Fixture("diza_h264.vob",
              "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i "
              "sine=sample_rate=48000 -t 0.8 -c:v libx264 -preset veryfast -bf 2 -g 8 -c:a mp2 "
              "-f vob OUT");
  ASSERT_FALSE(ps.empty());
  const std::string path = FixturePath("diza_h264.vob");
  const Bytes video = CopyOutStream(path, "0:v", "diza_vob_v");
  ASSERT_FALSE(video.empty());
  for (const uint32_t bits : {0u, static_cast<uint32_t>(DIZA_OUT_TRUST_CONTAINER)}) {
    SCOPED_TRACE(bits);
    const DemuxRun run = RunEverySchedule(
        Param(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT | bits, DIZA_CODEC_H264, DIZA_CODEC_MPA), ps);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    EXPECT_EQ(JoinOf(run, DIZA_CODEC_H264), video);
    EXPECT_EQ(JoinOf(run, DIZA_CODEC_MPA), CopyOutStream(path, "0:a", "diza_vob_a"));
    for (const DemuxedFrame* f : run.Of(DIZA_CODEC_H264)) EXPECT_EQ(f->video.stream_id, 0xE2u);
    if (bits != 0) ExpectPicturesOfFfprobe(run.Of(DIZA_CODEC_H264), path, video, "h264");
  }
}

// Our PS mux engine's program stream, as the psmux tool writes it: a map
// with our private descriptors at every key frame, the audio frames due
// before each picture, private frames among them; packets of at most
// `max_packet` bytes, so that frames span several packets.
struct OurProgramStream {
  Bytes ps;
  std::vector<ParsedFrame> pictures;
  size_t audio_frames = 0;
};

std::vector<std::pair<size_t, size_t>> AdtsFrames(const Bytes& adts) {
  std::vector<std::pair<size_t, size_t>> frames;
  for (size_t at = 0; at + 7 <= adts.size();) {
    const size_t n = ((adts[at + 3] & 3u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
    if (n < 7 || at + n > adts.size()) break;
    frames.push_back({at, n});
    at += n;
  }
  return frames;
}

OurProgramStream MuxProgramStream(uint32_t codec, const Bytes& es, const Bytes& adts,
                                  const std::vector<Bytes>& privates, uint32_t max_packet) {
  OurProgramStream out;
  out.pictures = ParseStream(codec, es);
  PSMUX_STREAM_INFO info{};
  info.stream_flags = PSMUX_STREAM_VIDEO | PSMUX_STREAM_AUDIO | PSMUX_STREAM_PRIVATE;
  info.mux_rate = 1000000;
  info.max_packet_size = max_packet;
  info.video_stream_type = codec == DIZA_CODEC_H265 ? 0x24 : 0x1B;
  info.audio_stream_type = 0x0F;
  info.private_stream_type = 0xBD;
  info.descriptor_flags =
      PSMUX_DSC_BASIC | PSMUX_DSC_DEVICE | PSMUX_DSC_VIDEO | PSMUX_DSC_AUDIO | PSMUX_DSC_TIMING_HRD;
  info.private_signalling = 1;
  info.version2 = 1;
  memcpy(info.device_id, "oracle test 0001", 16);
  info.video.width = out.pictures.empty() ? 0 : out.pictures[0].width;
  info.video.height = out.pictures.empty() ? 0 : out.pictures[0].height;
  info.video.frame_interval = 3600;
  info.audio.sample_rate = 16000;
  info.audio.bit_rate = 32000;
  info.video_count = 1;
  info.audio_count = 1;
  Mux mux(info);
  auto pack = [&](uint32_t type, const uint8_t* data, size_t length, uint32_t pts, bool map) {
    PSMUX_PROCESS_PARAM f = FrameParam(type, map);
    f.scr = pts - 4500;
    f.pts = pts;
    EXPECT_EQ(mux.Frame(f, Bytes(data, data + length), &out.ps), PSMUX_OK);
  };
  const auto audio = AdtsFrames(adts);
  out.audio_frames = audio.size();
  size_t next_audio = 0, next_private = 0;
  const uint32_t base = 45000;
  auto audio_pts = [&](size_t k) { return base + static_cast<uint32_t>(k * 1024 * 45000 / 16000); };
  for (size_t i = 0; i < out.pictures.size(); ++i) {
    const ParsedFrame& v = out.pictures[i];
    const uint32_t pts = base + static_cast<uint32_t>(i * 1800);
    while (i > 0 && next_audio < audio.size() && audio_pts(next_audio) < pts) {
      pack(PSMUX_FRAME_AUDIO, adts.data() + audio[next_audio].first, audio[next_audio].second,
           audio_pts(next_audio), false);
      ++next_audio;
    }
    if (i % 4 == 2 && next_private < privates.size()) {
      const Bytes& p = privates[next_private++];
      pack(PSMUX_FRAME_PRIVATE, p.data(), p.size(), pts - 900, false);
    }
    const bool key = v.type == VIDEO_FRAME_TYPE_I;
    const uint32_t type = key                            ? PSMUX_FRAME_I
                          : v.type == VIDEO_FRAME_TYPE_B ? PSMUX_FRAME_B
                                                         : PSMUX_FRAME_P;
    pack(type, es.data() + v.offset, v.length, pts, key);
  }
  for (; next_audio < audio.size(); ++next_audio) {
    pack(PSMUX_FRAME_AUDIO, adts.data() + audio[next_audio].first, audio[next_audio].second,
         audio_pts(next_audio), false);
  }
  Append(&out.ps, {0, 0, 1, 0xB9});
  return out;
}

TEST_F(DizaOracle, ProgramStreamFromOurMuxEngine) {
  const Bytes& adts = Fixture("diza_ps_audio.aac",
                              "ffmpeg -nostdin -v error -y -f lavfi -i "
                              "sine=frequency=600:sample_rate=16000 -t 0.8 -c:a aac -b:a 32k -ac 1 "
                              "-f adts OUT");
  ASSERT_FALSE(adts.empty());
  ASSERT_FALSE(X264Raw().empty());
  ASSERT_FALSE(X265Raw().empty());
  // Picture frames (type 13) of three blocks and more, under the header
  // rules: the engine writes a copy of the 12-byte header in front of every
  // later packet and leaves the picture's own bytes alone, so they come
  // back whole behind their first block's type and length.
  const uint32_t max_packet = 512;
  std::vector<Bytes> privates;
  for (size_t length : {1200u, 2000u}) {
    Bytes p(length);
    for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 7 + length);
    p[0] = 0x00;
    p[1] = 0x0D;
    privates.push_back(p);
  }
  const struct {
    uint32_t codec;
    const Bytes& es;
    const char* name;
    const char* codec_name;
  } cases[] = {
      {DIZA_CODEC_H264, X264Raw(), "diza_ourmux_h264.ps", "h264"},
      {DIZA_CODEC_H265, X265Raw(), "diza_ourmux_h265.ps", "hevc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OurProgramStream mux = MuxProgramStream(c.codec, c.es, adts, privates, max_packet);
    ASSERT_FALSE(mux.pictures.empty());
    const std::string path = Write(c.name, mux.ps);
    // ffprobe reads the map: both streams with their codecs.
    const auto streams = FfprobeFlat("-show_streams '" + path + "'");
    std::set<std::string> codecs;
    for (const auto& [key, value] : streams) {
      if (key.size() > 11 && key.compare(key.size() - 11, 11, ".codec_name") == 0)
        codecs.insert(value);
    }
    EXPECT_EQ(codecs, (std::set<std::string>{c.codec_name, "aac"}));
    // The engine marks each frame's last packet, so the first audio frame
    // ends before the first picture does: without waiting for a key frame
    // the handle keeps it.
    DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT), mux.ps);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    // Each stream equals ffmpeg's copy-out and the source, byte for byte.
    const Bytes video = JoinOf(run, c.codec);
    EXPECT_EQ(video, CopyOutStream(path, "0:v", "diza_ourmux_v"));
    EXPECT_EQ(video, c.es);
    const Bytes audio = JoinOf(run, DIZA_CODEC_AAC);
    EXPECT_EQ(audio, CopyOutStream(path, "0:a", "diza_ourmux_a"));
    EXPECT_EQ(audio, adts);
    // One frame per picture, its kind and the size our descriptors give.
    const auto pictures = run.Of(c.codec);
    ASSERT_EQ(pictures.size(), mux.pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i]->video.frame_type == DIZA_FRAME_I,
                mux.pictures[i].type == VIDEO_FRAME_TYPE_I)
          << i;
      EXPECT_EQ(pictures[i]->video.width, mux.pictures[0].width) << i;
      EXPECT_EQ(pictures[i]->video.height, mux.pictures[0].height) << i;
    }
    EXPECT_EQ(run.Of(DIZA_CODEC_AAC).size(), mux.audio_frames);
    const auto chains = run.Of(DIZA_CODEC_PRIVATE);
    ASSERT_EQ(chains.size(), privates.size());
    for (size_t i = 0; i < chains.size(); ++i) {
      EXPECT_EQ(chains[i]->priv.private_type, 0x000Du);
      EXPECT_EQ(chains[i]->data, Bytes(privates[i].begin() + 4, privates[i].end())) << i;
    }
  }
}

// Every frame number our engine writes into a pack header leaves the program stream whole for
// a reader that scans pack headers for start codes (as ffmpeg does): pictures carrying each
// number with 00 00 01 in its bytes (0x100 to 0x1FF, 0xXX000001) and their neighbours, a pack
// a picture, are every one a picture to ffprobe, and decode as the bare H.264 stream does.
TEST_F(DizaOracle, PackNumbersCostNoPicture) {
  std::vector<uint32_t> numbers;
  for (uint32_t n = 0; n < 0x10; ++n) numbers.push_back(n);
  for (uint32_t n = 0xF8; n < 0x208; ++n) numbers.push_back(n);
  for (uint32_t high = 0; high < 0x100; ++high) numbers.push_back(high << 24 | 1);
  for (uint32_t n : {0x00FFFFFFu, 0x01000000u, 0x01000002u, 0x00010001u, 0x0001FFFFu, 0x12000000u,
                     0xFF000000u, 0xFFFFFFFFu}) {
    numbers.push_back(n);
  }
  const std::string count = std::to_string(numbers.size());
  const Bytes& es = Fixture("pack_numbers.264",
                            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
                            "-frames:v " +
                                count + " -c:v libx264 -preset veryfast -bf 0 -g 50 -f h264 OUT");
  ASSERT_FALSE(es.empty());
  const std::vector<ParsedFrame> pictures = ParseStream(DIZA_CODEC_H264, es);
  ASSERT_EQ(pictures.size(), numbers.size());
  PSMUX_STREAM_INFO info{};
  info.stream_flags = PSMUX_STREAM_VIDEO;
  info.mux_rate = 1000000;
  info.max_packet_size = 65496;
  info.video_stream_type = 0x1B;
  info.descriptor_flags = PSMUX_DSC_BASIC | PSMUX_DSC_VIDEO;
  info.private_signalling = 1;  // the frame numbers in the pack headers
  info.video.width = 64;
  info.video.height = 48;
  info.video.frame_interval = 3600;
  info.video_count = 1;
  Mux mux(info);
  Bytes ps;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const ParsedFrame& v = pictures[i];
    const bool key = v.type == VIDEO_FRAME_TYPE_I;
    PSMUX_PROCESS_PARAM f = FrameParam(key ? PSMUX_FRAME_I : PSMUX_FRAME_P, key);
    f.private_value = numbers[i];
    f.pts = 45000 + static_cast<uint32_t>(i * 1800);
    f.scr = f.pts - 4500;
    ASSERT_EQ(mux.Frame(f, Bytes(es.begin() + v.offset, es.begin() + v.offset + v.length), &ps),
              PSMUX_OK)
        << i;
  }
  Append(&ps, {0, 0, 1, 0xB9});
  const std::string path = Write("pack_numbers.ps", ps);
  auto counts = FfprobeFlat(
      "-count_frames -count_packets -select_streams v -show_entries "
      "stream=nb_read_frames,nb_read_packets '" +
      path + "'");
  EXPECT_EQ(counts["streams.stream.0.nb_read_packets"], count);
  EXPECT_EQ(counts["streams.stream.0.nb_read_frames"], count);
  // Picture for picture as ffmpeg decodes the bare stream (counted up to the first that differs).
  std::istringstream want(FrameMd5("-f h264 -i '" + FixturePath("pack_numbers.264") + "'"));
  std::istringstream got(FrameMd5("-i '" + path + "'"));
  size_t pictures_equal = 0;
  for (std::string a, b; std::getline(want, a) && std::getline(got, b) && a == b;) ++pictures_equal;
  EXPECT_EQ(pictures_equal, numbers.size());
}

TEST_F(DizaOracle, AsfFromFfmpeg) {
  // The engine's format-tag table names neither PCM nor MP3: their objects
  // are refused and the video beside them comes out whole.
  for (const char* audio : {"pcm_s16le", "libmp3lame"}) {
    SCOPED_TRACE(audio);
    const std::string name = std::string("diza_h264_") + audio + ".asf";
    const Bytes& asf = Fixture(
        name, std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                          "-f lavfi -i sine=sample_rate=8000 -t 0.6 -c:v libx264 -preset veryfast "
                          "-g 8 -ac 1 -c:a ") +
                  audio + " -f asf OUT");
    ASSERT_FALSE(asf.empty());
    const std::string path = FixturePath(name);
    DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_ASF), asf);
    const std::vector<std::string> hashes =
        FlatColumn(Packets("'" + path + "'", "v"), "packets.packet", "data_hash");
    ASSERT_FALSE(hashes.empty());
    EXPECT_FALSE(FlatColumn(Packets("'" + path + "'", "a"), "packets.packet", "data_hash").empty());
    std::vector<std::string> ours;
    for (const DemuxedFrame* f : run.Of(DIZA_CODEC_H264)) ours.push_back(Md5(f->data));
    EXPECT_EQ(ours, hashes);
  }
}

TEST_F(DizaOracle, Jt1078SubPacketsOfAnX264Stream) {
  const Bytes& h264 = X264Raw();
  ASSERT_FALSE(h264.empty());
  const std::vector<ParsedFrame> frames = ParseStream(0x100, h264);
  ASSERT_GT(frames.size(), 10u);
  std::vector<Bytes> packets;
  uint32_t seq = 100;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint32_t type = frames[i].type == 0x1001 ? 0 : frames[i].type == 0x1003 ? 1 : 2;
    const Bytes frame(h264.begin() + frames[i].offset,
                      h264.begin() + frames[i].offset + frames[i].length);
    // Frames over 950 bytes go as first, middle and last sub-packets.
    const std::vector<Bytes> cut = JtFrame(frame, 98, type, 40 * i, &seq, false, 950);
    packets.insert(packets.end(), cut.begin(), cut.end());
  }
  ASSERT_GT(packets.size(), frames.size());
  const Bytes stream =
      Cat({{0, 0, 0, 0}, MediaHeader(DIZA_SYSTEM_RTPJT, 0x100, 0), LengthPrefixed(packets)});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTPJT), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  EXPECT_EQ(run.Of(DIZA_CODEC_H264).size(), frames.size());
  EXPECT_EQ(JoinOf(run, DIZA_CODEC_H264), h264);
}

// ---- RTP through the handle ----

// ffmpeg's RTP of a file as a recorder keeps it: the media header as a
// record of its own, then every datagram behind its 4-byte length.
// `drop` leaves out a datagram, `swap` puts it behind the one that follows.
Bytes RtpCapture(const std::string& input, const std::string& options, uint16_t video,
                 uint16_t audio, uint32_t rate, uint8_t channels, size_t drop = SIZE_MAX,
                 size_t swap = SIZE_MAX) {
  auto datagrams = CaptureDatagrams("ffmpeg -nostdin -loglevel error " + input + " " + options +
                                    " -f rtp rtp://127.0.0.1:PORT");
  if (swap < datagrams.size() && swap + 1 < datagrams.size())
    std::swap(datagrams[swap], datagrams[swap + 1]);
  Bytes out = {40, 0, 0, 0};
  Append(&out, MediaHeader(DIZA_SYSTEM_RTP, video, audio, channels, 16, rate));
  for (size_t i = 0; i < datagrams.size(); ++i) {
    if (i == drop) continue;
    const uint32_t n = static_cast<uint32_t>(datagrams[i].size());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
    Append(&out, datagrams[i]);
  }
  return out;
}

TEST_F(DizaOracle, RtpFromFfmpeg) {
  ASSERT_FALSE(X264Raw().empty());
  const std::string h264 = FixturePath("diza_x264.264");
  // Packetization mode 1: single units, STAP-A and FU-A.
  const std::string options = "-c copy -pkt_size 600 -payload_type 96";
  const Bytes capture = RtpCapture("-i " + h264, options, 0x100, 0, 0, 0);
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), capture);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto frames = run.Of(DIZA_CODEC_H264);
  EXPECT_EQ(frames.size(), 20u);
  const std::string ours = Write("diza_rtp.264", JoinVideo(run));
  EXPECT_EQ(FrameMd5("-f h264 -i " + ours), FrameMd5("-f h264 -i " + h264));
  // A packet lost in the middle: its frame is not handed out, the handle
  // waits for the next key frame, every frame handed out is whole.
  // (ffmpeg starts every run at a random RTP time stamp: frames are told
  // apart by their bytes.)
  std::set<Bytes> whole;
  for (const DemuxedFrame* f : frames) whole.insert(f->data);
  const Bytes lossy_capture = RtpCapture("-i " + h264, options, 0x100, 0, 0, 0, 30);
  DemuxRun lossy = RunHandle(Param(DIZA_SYSTEM_RTP), lossy_capture, {3, 997});
  const auto kept = lossy.Of(DIZA_CODEC_H264);
  EXPECT_LT(kept.size(), frames.size());
  EXPECT_GT(kept.size(), 0u);
  for (const DemuxedFrame* f : kept) EXPECT_TRUE(whole.count(f->data)) << *f;
  // Two packets of one frame in the wrong order: the same, and the last
  // frame of the stream still comes out.
  const Bytes swapped_capture = RtpCapture("-i " + h264, options, 0x100, 0, 0, 0, SIZE_MAX, 30);
  DemuxRun swapped = RunHandle(Param(DIZA_SYSTEM_RTP), swapped_capture, {5, 1500});
  const auto in_order = swapped.Of(DIZA_CODEC_H264);
  EXPECT_LT(in_order.size(), frames.size());
  ASSERT_GT(in_order.size(), 0u);
  for (const DemuxedFrame* f : in_order) EXPECT_TRUE(whole.count(f->data)) << *f;
  EXPECT_EQ(in_order.back()->data, frames.back()->data);
  // H.265 too.
  ASSERT_FALSE(X265Raw().empty());
  const Bytes hevc = RtpCapture("-i " + FixturePath("diza_x265.hevc"),
                                "-c copy -pkt_size 500 -payload_type 96", 5, 0, 0, 0);
  DemuxRun h = RunHandle(Param(DIZA_SYSTEM_RTP), hevc, {2, 4096});
  EXPECT_TRUE(h.errors.empty()) << ::testing::PrintToString(h.errors);
  EXPECT_EQ(FrameMd5("-f hevc -i " + Write("diza_rtp.hevc", JoinVideo(h))),
            FrameMd5("-f hevc -i " + FixturePath("diza_x265.hevc")));
}

TEST_F(DizaOracle, RtpAudioFromFfmpeg) {
  // G.711 mu-law: the frames are the source's bytes.
  const Bytes& mulaw = Fixture("diza_audio.ulaw",
                               "ffmpeg -nostdin -v error -y -f lavfi -i "
                               "sine=frequency=500:sample_rate=8000 -t 0.5 -c:a pcm_mulaw -f mulaw "
                               "OUT");
  ASSERT_FALSE(mulaw.empty());
  const Bytes g711 = RtpCapture("-f mulaw -ar 8000 -ac 1 -i " + FixturePath("diza_audio.ulaw"),
                                "-c copy -payload_type 0", 0, DIZA_CODEC_G711U, 8000, 1);
  // Audio alone: nothing waits for a video key frame.
  const DIZA_PARAM audio_only = Param(DIZA_SYSTEM_RTP, DIZA_OUT_NO_KEY_WAIT);
  DemuxRun run = RunEverySchedule(audio_only, g711);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  EXPECT_GT(run.Of(DIZA_CODEC_G711U).size(), 1u);
  EXPECT_EQ(JoinOf(run, DIZA_CODEC_G711U), mulaw);

  // AAC at payload type 104, one access unit per packet (ffmpeg's RTP muxer wants the global
  // header of an MP4 source): each frame behind its ADTS header is a packet
  // of the source's, and the whole decodes like it. The muxer never sends
  // the source's last packet.
  const Bytes& m4a = Fixture("diza_rtp_audio.m4a",
                             "ffmpeg -nostdin -v error -y -f lavfi -i "
                             "sine=frequency=700:sample_rate=16000 -t 0.5 -c:a aac -b:a 32k -ac 1 "
                             "-f mp4 OUT");
  ASSERT_FALSE(m4a.empty());
  const std::string source = FixturePath("diza_rtp_audio.m4a");
  const Bytes capture = RtpCapture("-i " + source, "-c copy -max_delay 60000 -payload_type 104", 0,
                                   DIZA_CODEC_AAC, 16000, 1);
  DemuxRun a = RunEverySchedule(audio_only, capture);
  EXPECT_TRUE(a.errors.empty()) << ::testing::PrintToString(a.errors);
  std::vector<std::string> hashes =
      FlatColumn(Packets("'" + source + "'", "a"), "packets.packet", "data_hash");
  ASSERT_GT(hashes.size(), 2u);
  hashes.pop_back();
  std::vector<std::string> ours;
  Bytes adts;
  for (const DemuxedFrame* f : a.Of(DIZA_CODEC_AAC)) {
    const Bytes& d = f->data;
    ASSERT_GE(d.size(), 7u);
    EXPECT_EQ(((d[3] & 3u) << 11) | (d[4] << 3) | (d[5] >> 5), d.size());
    EXPECT_EQ(f->audio.sample_rate, 16000u);
    ours.push_back(Md5(Bytes(d.begin() + 7, d.end())));
    adts.insert(adts.end(), d.begin(), d.end());
  }
  EXPECT_EQ(ours, hashes);
  EXPECT_EQ(
      FrameMd5("-f aac -i " + Write("diza_rtp_ours.aac", adts)),
      FrameMd5("-ignore_editlist 1 -i " + source + " -frames:a " + std::to_string(hashes.size())));
}

}  // namespace

// Private blocks of our mux engine's program stream, with time stamps counted from the stream's
// first key picture, whose time and key flag ffprobe reads. The demultiplexer finishes a picture
// only when the next one begins, so the blocks before and right behind a picture come out before
// it does. Waiting for a key frame (output type 0), the blocks that belong to pictures before it
// are dropped with them, and the block right behind it goes out behind it.
TEST_F(DizaOracle, PrivateStampsCountFromTheFirstPicture) {
  const Bytes& es =
      Fixture("diza_private_stamps_g3.264", Testsrc(6) + " -c:v libx264 -bf 0 -g 3 -f h264 OUT");
  ASSERT_FALSE(es.empty());
  const std::vector<ParsedFrame> pictures = ParseStream(DIZA_CODEC_H264, es);
  ASSERT_EQ(pictures.size(), 6u);
  // Each block is packed right behind the picture of its index (-1: in front of picture 0),
  // with that picture's time stamp; the stream begins at picture `first`.
  const struct {
    const char* name;
    uint32_t output_type;
    size_t first;
    std::vector<int> behind;
  } cases[] = {
      {"in front of picture 0", DIZA_OUT_NO_KEY_WAIT, 0, {-1, 1, 3}},
      {"behind picture 0", DIZA_OUT_NO_KEY_WAIT, 0, {0, 2}},
      {"in front of picture 0, key wait", 0, 0, {-1, 1, 3}},
      {"behind picture 0, key wait", 0, 0, {0, 2}},
      {"from picture 1, key wait", 0, 1, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PSMUX_STREAM_INFO info{};
    info.stream_flags = PSMUX_STREAM_VIDEO | PSMUX_STREAM_PRIVATE;
    info.mux_rate = 1000000;
    info.video_stream_type = 0x1B;
    info.private_stream_type = 0xBD;
    info.descriptor_flags = PSMUX_DSC_BASIC | PSMUX_DSC_VIDEO;
    info.private_signalling = 1;
    info.version2 = 1;
    info.video.width = pictures[0].width;
    info.video.height = pictures[0].height;
    info.video.frame_interval = 3600;
    info.video_count = 1;
    Mux mux(info);
    Bytes ps;
    const uint32_t base = 45000;  // the engine's clock runs at 45 kHz
    auto pack = [&](uint32_t type, const Bytes& data, uint32_t pts, bool map) {
      PSMUX_PROCESS_PARAM f = FrameParam(type, map);
      f.scr = pts - 4500;
      f.pts = pts;
      EXPECT_EQ(mux.Frame(f, data, &ps), PSMUX_OK);
    };
    struct Block {
      uint32_t ms;
      int behind;
    };
    std::vector<Block> packed;  // by the number in the block's first byte
    auto blocks_behind = [&](int index) {
      for (int behind : c.behind) {
        if (behind != index) continue;
        const uint32_t pts = base + static_cast<uint32_t>((index < 0 ? 0 : index) * 1800);
        Bytes p(24, 0);
        p[0] = 0x02, p[1] = 0x00, p[3] = 5;  // type 0x200, five words behind the first
        p[12] = static_cast<uint8_t>(packed.size());
        pack(PSMUX_FRAME_PRIVATE, p, pts, index < 0);
        packed.push_back({pts / 45, behind});
      }
    };
    blocks_behind(-1);
    for (size_t i = c.first; i < pictures.size(); ++i) {
      const ParsedFrame& v = pictures[i];
      const bool key = v.type == VIDEO_FRAME_TYPE_I;
      pack(key ? PSMUX_FRAME_I : PSMUX_FRAME_P,
           Bytes(es.begin() + v.offset, es.begin() + v.offset + v.length),
           base + static_cast<uint32_t>(i * 1800), key || i == c.first);
      blocks_behind(static_cast<int>(i));
    }
    Append(&ps, {0, 0, 1, 0xB9});
    const std::string path = Write("diza_private_stamps.ps", ps);
    const auto flat =
        FfprobeFlat("-show_entries packet=pts,flags -select_streams v '" + path + "'");
    const std::vector<std::string> pts = FlatColumn(flat, "packets.packet", "pts");
    const std::vector<std::string> flags = FlatColumn(flat, "packets.packet", "flags");
    ASSERT_EQ(pts.size(), pictures.size() - c.first);
    ASSERT_EQ(flags.size(), pts.size());
    // The first picture handed on: any without waiting, else ffprobe's first key picture.
    size_t shown = 0;
    if (c.output_type == 0) {
      while (shown < flags.size() && flags[shown].find('K') == std::string::npos) ++shown;
    }
    ASSERT_LT(shown, pts.size());
    const uint32_t first_ms = static_cast<uint32_t>(std::stoul(pts[shown]) / 90);
    const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, c.output_type), ps);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    const auto pictures_out = run.Of(DIZA_CODEC_H264);
    ASSERT_EQ(pictures_out.size(), pts.size() - shown);
    for (size_t i = 0; i < pictures_out.size(); ++i) {
      EXPECT_EQ(pictures_out[i]->video.relative_time_stamp,
                std::stoul(pts[shown + i]) / 90 - first_ms)
          << i;
    }
    // The blocks of the pictures handed on, every one in the order packed.
    std::vector<size_t> expected;
    for (size_t n = 0; n < packed.size(); ++n) {
      if (packed[n].behind < 0 || static_cast<size_t>(packed[n].behind) >= c.first + shown) {
        expected.push_back(n);
      }
    }
    const auto blocks = run.Of(DIZA_CODEC_PRIVATE);
    std::vector<size_t> out;
    for (const DemuxedFrame* b : blocks) {
      ASSERT_FALSE(b->data.empty());
      const size_t n = b->data[0];
      ASSERT_LT(n, packed.size());
      out.push_back(n);
      EXPECT_EQ(b->priv.time_stamp, packed[n].ms) << n;
      EXPECT_EQ(b->priv.relative_time_stamp, packed[n].ms - first_ms) << n;
    }
    EXPECT_EQ(out, expected);
  }
}
