// The raw elementary-stream demuxer: access units of ffmpeg's streams as
// ffprobe counts them, fed in blocks of any size, and the framing rules.
#include "me_raw_demux.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vudevu_result.h"

namespace {

using namespace VudevU;

// One access unit reduced to what the tests compare. Probe fills just size and key and leaves the
// rest zero, so type, ts, width and height have a meaning only in packets that come from the
// demuxer.
struct Packet {
  uint32_t size;
  bool key;
  uint32_t type;
  uint32_t ts;
  uint32_t width, height;
};

// Feeds `stream` in random blocks the way the extractor does: unread bytes
// are offered again with what follows, and the flush ends it.
std::vector<Packet> Demux(uint32_t codec, const std::string& stream, uint32_t max_block,
                          uint32_t seed, int* errors = nullptr) {
  CMERawDemux demux;
  _ME_DEMUXPARA_ params{};
  params.enVideoCodec = codec;
  EXPECT_EQ(demux.Create(&params), 0);
  // The seed fixes every block size, so a failing run can be repeated with the same cuts.
  std::mt19937 rng(seed);
  std::vector<Packet> packets;
  std::string pending;
  size_t offset = 0;
  // Result 0 means a unit is ready, and it is fetched before more input goes in. The assertion
  // returns from the lambda alone, so after a failure the feeding goes on without that packet.
  auto take = [&](int result) {
    if (result != 0) return;
    _PACKET_INFO_ packet{};
    ASSERT_EQ(demux.OutputData(&packet), 0);
    packets.push_back({packet.nDataLen, packet.stVideo.nFrameType == 0x1001,
                       packet.stVideo.nFrameType, packet.stVideo.nTimeStamp, packet.stVideo.nWidth,
                       packet.stVideo.nHeight});
  };
  int guard = 0;
  while (offset < stream.size() || !pending.empty()) {
    if (++guard > 10000000) break;
    if (offset < stream.size()) {
      // A block has 1 to max_block bytes, cut to what the stream still holds: with max_block 700
      // the remainder is 0 to 699, plus one.
      size_t n = std::min<size_t>(stream.size() - offset, 1 + rng() % max_block);
      pending.append(stream, offset, n);
      offset += n;
    } else if (pending.size() < 8) {
      break;
    }
    // One block can complete several units, so the same bytes are offered again after each result
    // 0. The first other result ends the loop, and the unread tail waits in pending for the next
    // block.
    while (!pending.empty()) {
      uint32_t used = 0;
      int result = demux.InputData(0, reinterpret_cast<const unsigned char*>(pending.data()),
                                   static_cast<uint32_t>(pending.size()), &used);
      EXPECT_LE(used, pending.size());
      // The used bytes go whatever the result was, a refusal included; otherwise the same bytes
      // would be offered twice.
      pending.erase(0, used);
      if (result != 0 && result != MX_E_NEEDMORE && errors) ++*errors;
      take(result);
      if (result != 0) break;
    }
    if (offset >= stream.size()) break;
  }
  // No later start code follows the last unit to mark its end, so the null pointer with the flush
  // length closes it. Any result but 0 adds no packet.
  uint32_t used = 0;
  take(demux.InputData(0, nullptr, kMeFlushLength, &used));
  return packets;
}

// ffprobe prints one line for a packet, the size and then the flags: "1234,K__" becomes size 1234
// with key set, while "812,___" leaves key false.
std::vector<Packet> Probe(const std::string& path) {
  auto result = qv_testing::RunShell(
      "ffprobe -v error -show_packets -show_entries packet=size,flags -of csv=p=0 '" + path + "'");
  std::vector<Packet> packets;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    Packet p{};
    p.size = static_cast<uint32_t>(std::stoul(line.substr(0, line.find(','))));
    p.key = line.find(",K") != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

// The count is asserted first because the loop indexes both vectors by the length of ours. A
// failure there returns from this helper but not from the test that called it.
void ExpectSameUnits(const std::vector<Packet>& ours, const std::vector<Packet>& judge) {
  ASSERT_EQ(ours.size(), judge.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].size, judge[i].size) << "packet " << i;
    EXPECT_EQ(ours[i].key, judge[i].key) << "packet " << i;
  }
}

// One encoder setup. The name serves as file extension and as test name suffix, codec is the
// demuxer's code for the stream, and encode is pasted into the ffmpeg command. Width and height
// size the test picture and are expected back from the demuxer.
struct Source {
  const char* name;
  uint32_t codec;
  const char* encode;
  uint32_t width, height;
};

class RawAgainstFfprobe : public ::testing::TestWithParam<Source> {};

TEST_P(RawAgainstFfprobe, AccessUnitsMatch) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  const Source& s = GetParam();
  qv_testing::ScratchDir dir;
  std::string path = dir.File(std::string("stream.") + s.name);
  auto made = qv_testing::RunShell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(s.width) + "x" +
      std::to_string(s.height) + ":rate=25 -frames:v 40 " + s.encode + " '" + path + "'");
  ASSERT_EQ(made.status, 0);
  std::string stream = qv_testing::ReadFile(path);
  ASSERT_FALSE(stream.empty());
  auto judge = Probe(path);
  // The judge is checked first: 40 frames were encoded, so ffprobe must count 40 packets before
  // its sizes are used as the reference.
  ASSERT_EQ(judge.size(), 40u);
  // Seed 1 feeds blocks of up to 65536 bytes, seed 2 of at most 700, which cuts the stream in far
  // more places. Both must give the same units.
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    int errors = 0;
    auto ours = Demux(s.codec, stream, seed == 1 ? 65536 : 700, seed, &errors);
    EXPECT_EQ(errors, 0);
    ExpectSameUnits(ours, judge);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours[0].width, s.width);
    EXPECT_EQ(ours[0].height, s.height);
    // At 25 frames a second a unit lasts 40 ms, so the stamps run 0, 40, 80 up to 1560. They
    // follow stream order, although the encoders are allowed B-frames, whose display order
    // differs.
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i].ts, 40u * i);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RawAgainstFfprobe,
    ::testing::Values(
        Source{"h264", 0x100, "-pix_fmt yuv420p -c:v libx264 -bf 2 -g 12 -f h264", 320, 240},
        Source{"hevc", 5,
               "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:bframes=2 -g 12 -f hevc",
               320, 240},
        Source{"m2v", 2, "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video", 352, 288},
        Source{"m4v", 3, "-c:v mpeg4 -bf 2 -g 12 -f m4v", 352, 288}),
    [](const auto& info) { return std::string(info.param.name); });

// An H.264 stream of our own: SPS PPS IDR, then slices, then SPS PPS IDR.
std::string Nal(std::initializer_list<unsigned char> bytes, bool long_code = true) {
  // The explicit lengths 4 and 3 are needed: built from the bare literal, the string would end at
  // its first zero byte and be empty.
  std::string s = long_code ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
  for (unsigned char b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(RawDemux, OwnHeaderSkippedAndFrameLimit) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  std::string path = dir.File("s.h264");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -f lavfi -i testsrc=size=160x96:rate=25 "
                                 "-frames:v 5 -c:v libx264 -f h264 '" +
                                 path + "'")
                .status,
            0);
  std::string stream = qv_testing::ReadFile(path);
  std::string header(40, '\0');
  memcpy(header.data(), "IMQZ", 4);
  header[4] = 1, header[5] = 1;
  header[10] = 0x00, header[11] = 0x01;  // video codec 0x100, system format 0
  auto plain = Demux(0x100, stream, 4096, 3);
  auto headed = Demux(0x100, header + stream, 4096, 3);
  ASSERT_EQ(plain.size(), 5u);
  ASSERT_EQ(headed.size(), plain.size());
  // An equal first size shows that none of the 40 header bytes was counted into the first frame.
  EXPECT_EQ(headed[0].size, plain[0].size);

  // A unit that would grow the frame past 2 MiB is refused with its bytes.
  CMERawDemux demux;
  _ME_DEMUXPARA_ params{};
  params.enVideoCodec = 0x100;
  ASSERT_EQ(demux.Create(&params), 0);
  // The total covers the parameter set and the slice with their start codes: 8 bytes plus a slice
  // of 2097144 make exactly 0x200000, and the second round is one byte longer.
  for (uint32_t total : {0x200000u, 0x200001u}) {
    std::string big = Nal({0x67, 0x42, 0x00, 0x1E});
    std::string idr = Nal({0x65, 0x88});
    // The filler has no zero bytes, so it cannot form a start code inside the slice.
    idr.resize(total - big.size(), '\x11');
    // The slice after the IDR supplies the start code that ends the big unit. It stays unread,
    // which is why used equals total and not the data size.
    std::string data = big + idr + Nal({0x41, 0x9A, 0, 0, 0, 0});
    uint32_t used = 0;
    int result = demux.InputData(0, reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<uint32_t>(data.size()), &used);
    if (total == 0x200000u) {
      // Exactly 2 MiB is kept; the probe then judges the made-up frame.
      EXPECT_NE(result, MX_E_OVERFLOW);
      EXPECT_EQ(used, total);
    } else {
      EXPECT_EQ(result, MX_E_OVERFLOW);
      EXPECT_EQ(used, total);
    }
    // The same demuxer serves both sizes, so what it holds is dropped before the next round.
    demux.ClearBuff();
  }
}

TEST(RawDemux, RemainingDataHoldsEveryByteTaken) {
  CMERawDemux demux;
  _ME_DEMUXPARA_ params{};
  params.enVideoCodec = 0x100;
  ASSERT_EQ(demux.Create(&params), 0);
  // SPS and PPS gathered, the IDR slice's end not yet seen.
  std::string data = Nal({0x67, 0x42, 0x00, 0x1E, 0xAB}) + Nal({0x68, 0xCE, 0x38, 0x80}) +
                     Nal({0x65, 0x88, 0x84, 0x00, 0x33});
  uint32_t used = 0;
  ASSERT_EQ(demux.InputData(0, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<uint32_t>(data.size()), &used),
            MX_E_NEEDMORE);
  EXPECT_EQ(used, data.size());
  unsigned char out[64];
  // The length goes in as room and comes back as the count given. The three units are 9, 8 and 9
  // bytes; the first 10 end one byte into the second start code, and the next call returns the
  // other 16.
  uint32_t length = 10;
  ASSERT_EQ(demux.GetRemainData(out, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), data.substr(0, 10));
  length = sizeof(out);
  ASSERT_EQ(demux.GetRemainData(out, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), data.substr(10));
  EXPECT_EQ(demux.GetRemainData(nullptr, &length), MX_E_PARAMETER);
}

TEST(RawDemux, ArgumentsAndRefusals) {
  CMERawDemux demux;
  _ME_DEMUXPARA_ params{};
  EXPECT_EQ(demux.Create(nullptr), MX_E_PARAMETER);
  params.enVideoCodec = 4;
  EXPECT_EQ(demux.Create(&params), MX_E_SUPPORT);
  params.enVideoCodec = 0;
  EXPECT_EQ(demux.Create(&params), MX_E_SUPPORT);
  params.enVideoCodec = 5;
  ASSERT_EQ(demux.Create(&params), 0);
  // Starting at 7 lets the later check for 0 prove that a refused call wrote the count.
  uint32_t used = 7;
  unsigned char byte = 0;
  EXPECT_EQ(demux.InputData(1, &byte, 1, &used), MX_E_PARAMETER);
  EXPECT_EQ(demux.InputData(0, &byte, 1, nullptr), MX_E_PARAMETER);
  EXPECT_EQ(demux.InputData(0, nullptr, 5, &used), MX_E_PARAMETER);
  EXPECT_EQ(demux.InputData(0, nullptr, kMeFlushLength, &used), MX_E_PARAMETER);  // nothing held
  EXPECT_EQ(used, 0u);
  _PACKET_INFO_ packet{};
  EXPECT_EQ(demux.OutputData(&packet), MX_E_NEEDMORE);
  EXPECT_EQ(demux.OutputData(nullptr), MX_E_PARAMETER);
}

}  // namespace
