// Outside judges of our RTP: tshark dissects packets we built, and we parse
// packets that ffmpeg's RTP muxer sent to a loopback socket, each side checked
// against tshark's reading of the same bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qv_testing/judge.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "libqvrtc/tests/rtp_test_util.h"

namespace qvrtc {
namespace {

using testing::Capture;
using testing::CaptureDatagrams;
using testing::Concat;
using testing::FixedHeader;
using testing::HaveProgram;
using testing::Hex;
using testing::HexText;
using testing::PcapWriter;
using testing::ScratchDir;
using testing::Split;
using testing::TsharkFields;
using testing::TsharkRow;

// What we set on a packet, as tshark prints it.
struct Expected {
  uint16_t seq;
  uint32_t timestamp;
  uint32_t ssrc;
  bool marker;
  int payload_type;
  int padding;  // 0: no P bit
  // The three lists run in parallel, one entry for each extension element in the order of the
  // bytes.
  std::vector<int> ids;
  // Value bytes only, without the element's own header.
  std::vector<int> lengths;
  // Lowercase hex without separators, to match tshark's text exactly.
  std::vector<std::string> data;
};

class RtpTshark : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PROGRAM("tshark"); }
  // Holds the capture file and deletes it with the fixture.
  ScratchDir dir_;
};

TEST_F(RtpTshark, DissectsThePacketsWeBuild) {
  // Sized up front because the references below point into the vector; growing it later would
  // leave them dangling.
  std::vector<RtpPacket> packets(4);
  std::vector<Expected> expected;

  // Audio: level and transport-wide number, then payload and padding.
  RtpPacket& audio = packets[0];
  audio.set_marker(true);
  audio.set_payloadtype(111);
  audio.set_seq(1000);
  audio.set_timestamp(48000);
  audio.set_ssrc(0x11223344);
  // Voice flag and level share one byte: 0x80 | 42 = 0xAA, the "aa" expected below.
  ASSERT_TRUE(audio.set_extension<AudioLevel>(true, 42));
  ASSERT_TRUE(audio.set_extension<TransportSequenceNumber>(uint16_t{0x0102}));
  uint8_t* payload = audio.set_payloadsize(21);
  ASSERT_NE(payload, nullptr);
  for (int i = 0; i < 21; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  // Padding goes on last, since the payload size can only be set while there is no padding.
  ASSERT_TRUE(audio.set_padding(5));
  expected.push_back({1000, 48000, 0x11223344, true, 111, 5, {2, 5}, {1, 2}, {"aa", "0102"}});

  // Video: payload first, extensions after it, one of them written raw.
  RtpPacket& video = packets[1];
  video.set_payloadtype(96);
  video.set_seq(1001);
  // A timestamp with the top bit set shows that it is compared as an unsigned number.
  video.set_timestamp(0xFFFFFFF0);
  video.set_ssrc(0xCAFEBABE);
  payload = video.set_payloadsize(1100);
  for (int i = 0; i < 1100; ++i) payload[i] = static_cast<uint8_t>(i * 7);
  // Each new extension may push the payload back, so the payload pointer from above must not be
  // used from here on. The rotation of 90 degrees is written as 01.
  ASSERT_TRUE(video.set_extension<VideoOrientation>(kVideoRotation_90));
  ASSERT_TRUE(video.set_extension<TransportSequenceNumber>(uint16_t{0xFFFF}));
  // Returns a view of the value bytes inside the packet, which the caller must fill. An empty view
  // means refusal, so the size is checked before the copy.
  auto abs_send_time = video.allocate_extension(kRtpExtensionAbsoluteSendTime, 3);
  ASSERT_EQ(abs_send_time.size(), 3u);
  memcpy(abs_send_time.data(), "\x12\x34\x56", 3);
  expected.push_back(
      {1001, 0xFFFFFFF0, 0xCAFEBABE, false, 96, 0, {4, 5, 3}, {1, 2, 3}, {"01", "ffff", "123456"}});

  // No extensions, the largest padding.
  RtpPacket& padded = packets[2];
  padded.set_payloadtype(0);
  padded.set_seq(0xFFFF);
  padded.set_ssrc(1);
  auto seven = Hex("01 02 03 04 05 06 07");
  ASSERT_TRUE(padded.append(seven.data(), seven.size()));
  // append() added one padding byte to bring 7 up to 8. This removes it, so that the 255 below,
  // the most a one-byte count can hold, starts from a bare payload.
  ASSERT_TRUE(padded.set_padding(0));
  ASSERT_TRUE(padded.set_padding(255));
  expected.push_back({0xFFFF, 0, 1, false, 0, 255, {}, {}, {}});

  // A received two-byte-form block that we extend in its own form.
  auto received = Concat(FixedHeader(0x90, 0x80 | 97, 7, 8, 9), Hex("1000 0001 0201 1100 EEEE"));
  // Profile 0x1000 marks the two-byte form: id 2, length 1, value 0x11, one filling zero. 0x80 |
  // 97 is the marker with payload type 97.
  ASSERT_TRUE(packets[3].parse(received.data(), received.size()));
  ASSERT_TRUE(packets[3].set_extension<TransportSequenceNumber>(uint16_t{0x0A0B}));
  expected.push_back({7, 8, 9, true, 97, 0, {2, 5}, {1, 2}, {"11", "0a0b"}});

  const std::string pcap = dir_.File("built.pcap");
  PcapWriter writer(pcap);
  // One frame for each packet in order, so row i below belongs to packet i and the control frame
  // is the last row.
  for (const RtpPacket& p : packets) writer.Add(p.Data(), p.Len());
  // Control: an extension header cut short must be flagged,
  // or the malformed check below would prove nothing.
  const auto broken = Concat(FixedHeader(0x90, 0, 1, 2, 3), Hex("0001"));
  writer.Add(broken.data(), broken.size());
  // tshark is another process and reads the file from disk, so writing must be finished first.
  writer.Close();

  // The numeric row indices below follow this list; a field added in the middle shifts the ones
  // behind it.
  const std::vector<TsharkRow> rows = TsharkFields(
      pcap, "",
      {"rtp.version", "rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.marker", "rtp.p_type",
       "rtp.padding", "rtp.padding.count", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len",
       "rtp.ext.rfc5285.data", "rtp.payload", "_ws.malformed", "_ws.expert.severity"});
  ASSERT_EQ(rows.size(), packets.size() + 1);
  // Column 12 is _ws.malformed, and the control frame must fill it.
  EXPECT_NE(rows.back()[12], "");
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const TsharkRow& row = rows[i];
    const Expected& e = expected[i];
    EXPECT_EQ(row[0], "2");
    EXPECT_EQ(row[1], std::to_string(e.seq));
    EXPECT_EQ(row[2], std::to_string(e.timestamp));
    // tshark prints the SSRC in hex with a 0x prefix, which strtoul accepts for base 16.
    EXPECT_EQ(strtoul(row[3].c_str(), nullptr, 16), e.ssrc);
    EXPECT_EQ(row[4], e.marker ? "1" : "0");
    EXPECT_EQ(row[5], std::to_string(e.payload_type));
    EXPECT_EQ(row[6], e.padding ? "1" : "0");
    // Without the P bit tshark prints no count, so the cell is empty and not "0".
    EXPECT_EQ(row[7], e.padding ? std::to_string(e.padding) : "");
    std::vector<std::string> ids, lengths;
    for (int id : e.ids) ids.push_back(std::to_string(id));
    for (int len : e.lengths) lengths.push_back(std::to_string(len));
    // Split() turns an empty cell into an empty list, which suits the packet without extensions.
    EXPECT_EQ(Split(row[8]), ids);
    EXPECT_EQ(Split(row[9]), lengths);
    EXPECT_EQ(Split(row[10]), e.data);
    const auto view = packets[i].payload();
    // Both sides leave out the padding, so a wrong boundary between payload and padding shows up
    // here.
    EXPECT_EQ(row[11], HexText(view.data(), view.size()));
    EXPECT_EQ(row[12], "") << "tshark finds the packet malformed";
    EXPECT_EQ(row[13], "") << "tshark has expert remarks";
  }
}

struct Stream {
  // Also becomes the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* ffmpeg;  // input and encoder options
  int payload_type;
  QvVideoCodec codec;  // unknown for audio
  // Binds the dynamic payload type to its codec dissector; without it tshark would not decode the
  // NAL fields.
  const char* tshark_options;
  const char* nal_field;  // outer NAL type, then the FU's type
};

// gtest finds this by argument lookup and prints the name in failures instead of the raw bytes of
// the struct.
void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

class RtpFromFfmpeg : public ::testing::TestWithParam<Stream> {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("tshark");
    QV_REQUIRE_PROGRAM("ffmpeg");
  }
  ScratchDir dir_;
};

// IDR slice, SPS and PPS.
bool H264KeyType(int type) { return type == 5 || type == 7 || type == 8; }
// 16 to 21 are the random access pictures, 32 to 34 the parameter sets. 48 is an aggregation
// packet, counted as key whatever it holds.
bool H265KeyType(int type) {
  return (type >= 16 && type <= 21) || type == 32 || type == 33 || type == 34 || type == 48;
}

TEST_P(RtpFromFfmpeg, ParsesWhatTsharkReads) {
  const Stream& s = GetParam();
  // CaptureDatagrams() puts the bound port in place of PORT. The small packet size makes the muxer
  // cut video frames into fragments, which the FU checks need.
  const auto datagrams = CaptureDatagrams(
      std::string("ffmpeg -nostdin -loglevel error ") + s.ffmpeg + " -payload_type " +
      std::to_string(s.payload_type) + " -pkt_size 400 -f rtp rtp://127.0.0.1:PORT");
  // A failed socket or ffmpeg run gives an empty list, which stops the test here instead of
  // letting the loop pass over nothing.
  ASSERT_GE(datagrams.size(), 10u);
  const std::string pcap = dir_.File("ffmpeg.pcap");
  PcapWriter writer(pcap);
  for (const auto& d : datagrams) writer.Add(d.data(), d.size());
  writer.Close();

  const bool video = s.codec != QV_VIDEO_CODEC_UNKNOWN;
  const std::vector<TsharkRow> rows = TsharkFields(
      pcap, s.tshark_options,
      {"rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.marker", "rtp.p_type", "rtp.payload",
       "_ws.malformed", s.nal_field, "h264.start.bit", "h265.start.bit", "h264.nal_unit_type"});
  ASSERT_EQ(rows.size(), datagrams.size());

  int fu_starts = 0;
  int key_frames = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const TsharkRow& row = rows[i];
    // The last argument is the audio flag.
    auto packet = create_rtp_packet(datagrams[i].data(), datagrams[i].size(), !video);
    ASSERT_TRUE(packet);
    // The codec dissectors find fault with slices cut into fragments; only the
    // RTP layer is ours to answer for.
    EXPECT_EQ(row[6].find("RTP"), std::string::npos) << row[6];
    EXPECT_EQ(row[0], std::to_string(packet->seq()));
    EXPECT_EQ(row[1], std::to_string(packet->timestamp()));
    EXPECT_EQ(strtoul(row[2].c_str(), nullptr, 16), packet->ssrc());
    EXPECT_EQ(row[3], packet->marker() ? "1" : "0");
    EXPECT_EQ(row[4], std::to_string(s.payload_type));
    EXPECT_EQ(packet->payloadtype(), s.payload_type);
    const auto payload = packet->payload();
    EXPECT_EQ(row[5], HexText(payload.data(), payload.size()));
    EXPECT_EQ(packet->len(), datagrams[i].size());
    if (!video) continue;

    // Creating the packet does not settle the codec. This call sets it and reads the NAL fields
    // from the payload, so it must come before the NAL checks.
    packet->video_codec(s.codec);
    const std::vector<std::string> types = Split(row[7]);
    ASSERT_FALSE(types.empty());
    const int outer = std::stoi(types[0]);
    EXPECT_EQ(packet->nalu_type(), outer);
    const bool fu = packet->is_fu();
    const std::string& start_bit = s.codec == QV_VIDEO_CODEC_H264 ? row[8] : row[9];
    // Matches no NAL type; the key rule looks at it only for fragments, where it has been filled.
    int inner = -1;
    if (fu) {
      // H.264: the FU's type is the first NAL unit type tshark decoded;
      // H.265: the second type it prints.
      const std::vector<std::string> fu_types =
          s.codec == QV_VIDEO_CODEC_H264 ? Split(row[10])
                                         : std::vector<std::string>(types.begin() + 1, types.end());
      ASSERT_FALSE(fu_types.empty());
      inner = std::stoi(fu_types[0]);
      EXPECT_EQ(packet->is_fu_start(), start_bit == "1");
      fu_starts += packet->is_fu_start();
    }
    // tshark prints an H.265 FU's type with five bits only; the key types
    // that get fragmented (16 to 21) survive that.
    const bool key = s.codec == QV_VIDEO_CODEC_H264
                         ? H264KeyType(outer) || outer == 24 || (outer == 28 && H264KeyType(inner))
                         : H265KeyType(outer) || (outer == 49 && inner >= 16 && inner <= 21);
    // A fragment counts as key by its inner type in every piece, not just the first. H.264 type 24
    // counts whatever it aggregates.
    EXPECT_EQ(packet->is_key_frame(), key);
    key_frames += key;
    // For H.265 the guess is checked only where it is unambiguous. An unfragmented type 19 starts
    // with 0x26 and reads as H.264, and a trailing picture gives unknown.
    if (s.codec == QV_VIDEO_CODEC_H264) {
      EXPECT_EQ(infer_codec(payload.data(), payload.size()), QV_VIDEO_CODEC_H264);
    } else if (fu || outer == 48 || outer == 32 || outer == 33 || outer == 34) {
      EXPECT_EQ(infer_codec(payload.data(), payload.size()), QV_VIDEO_CODEC_H265);
    }
  }
  // Guards against a stream that never reaches the branches above. Ten frames with a key frame
  // every five must give at least two.
  if (video) {
    EXPECT_GT(fu_starts, 1);
    EXPECT_GT(key_frames, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RtpFromFfmpeg,
    ::testing::Values(
        Stream{"G711",
               "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.4 -c:a pcm_mulaw", 0,
               QV_VIDEO_CODEC_UNKNOWN, "", "frame.number"},
        Stream{"H264",
               "-f lavfi -i testsrc=size=320x240:rate=10:duration=1 -c:v libx264 -g 5 -bf 0", 96,
               QV_VIDEO_CODEC_H264, "-o h264.dynamic.payload.type:96", "h264.nal_unit_hdr"},
        Stream{"H265",
               "-f lavfi -i testsrc=size=320x240:rate=10:duration=1 -c:v libx265 "
               "-x265-params log-level=error:keyint=5:bframes=0",
               97, QV_VIDEO_CODEC_H265, "-o h265.dynamic.payload.type:97", "h265.nal_unit_type"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qvrtc
