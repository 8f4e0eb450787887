// The RTP demux engine on what ffmpeg's RTP muxer sends to a loopback
// socket, fed as records and packet by packet, with the frames joined as a
// demuxer joins them: what comes out is the stream ffmpeg was given.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <string.h>

#include <memory>
#include <set>

#include "demux_oracle_util.h"
#include "rtp_demux.h"
#include "rtp_frame_assembler.h"

namespace {

using namespace qv::demux::testing;
using qv::rtp_demux::AssembledFrame;
using qv::rtp_demux::RtpFrameAssembler;
using Datagrams = std::vector<std::vector<uint8_t>>;

// What one pass over a capture produced. results and flags grow together, one entry per call: one
// per packet in packet mode, a single one in record mode.
struct DemuxRun {
  std::vector<AssembledFrame> frames;
  std::set<uint32_t> kinds;
  std::vector<int32_t> results;  // per call
  std::vector<uint32_t> flags;
  uint32_t lost_outputs = 0;
  uint32_t refused = 0;
};

// The capture through an engine: as one run of records (callback), or a
// packet per call (no callback: the output pointer).
DemuxRun Demux(const std::vector<RTP_DEMUX_TRACK>& tracks, const Datagrams& packets,
               bool packet_mode) {
  DemuxRun run;
  // The assembler hands finished frames to this lambda, which writes into run by reference, so run
  // is declared first and outlives it.
  RtpFrameAssembler assembler([&run](const AssembledFrame& f) { run.frames.push_back(f); });
  // Both ways of delivery, callback and output pointer, end in Take, so the two modes are counted
  // and assembled alike.
  struct Sink {
    DemuxRun* run;
    RtpFrameAssembler* assembler;
    void Take(const RTP_DEMUX_OUTPUT& o) {
      run->kinds.insert(o.kind);
      run->lost_outputs += o.lost;
      // A refused output is only counted; the run goes on, and a test decides whether refusals are
      // acceptable.
      if (!assembler->Add(o)) ++run->refused;
    }
  } sink{&run, &assembler};
  RTP_DEMUX_PARAM p{};
  for (const RTP_DEMUX_TRACK& t : tracks) p.tracks[p.track_count++] = t;
  p.packet_mode = packet_mode ? 1 : 0;
  if (!packet_mode) {
    // The callback is a plain function pointer, so the lambda captures nothing and gets its Sink
    // through user.
    p.callback = [](RTP_DEMUX_OUTPUT* o, void* user) { static_cast<Sink*>(user)->Take(*o); };
    p.user = &sink;
  }
  EXPECT_EQ(RTPDemux_GetMemSize(&p), 0);
  // Allocated as 64-bit words for alignment, with the byte size rounded up. The block has to stay
  // alive for as long as calls are made on h.
  std::unique_ptr<uint64_t[]> memory(new uint64_t[(p.memory_size + 7) / 8]);
  p.memory = memory.get();
  void* h = nullptr;
  EXPECT_EQ(RTPDemux_Create(&p, &h), 0);
  // Takes the data by value because the engine gets a writable pointer. The caller's packets stay
  // as captured and can be run again in the other mode.
  auto call = [&](std::vector<uint8_t> data) {
    RTP_DEMUX_PROCESS proc{};
    proc.data = data.data();
    proc.length = static_cast<uint32_t>(data.size());
    run.results.push_back(RTPDemux_Process(&proc, h));
    run.flags.push_back(proc.error_flags);
    EXPECT_EQ(proc.remaining, 0u);
    // Without a callback the call hands its output back here, and it must be taken before data is
    // destroyed at the end of the lambda.
    if (proc.output != nullptr) sink.Take(*proc.output);
  };
  if (packet_mode) {
    for (const auto& d : packets) call(d);
  } else {
    std::vector<uint8_t> records;
    for (const auto& d : packets) {
      // Each record is a 4-byte length in host byte order followed by the packet, with no padding
      // between records.
      const uint32_t n = static_cast<uint32_t>(d.size());
      records.insert(records.end(), reinterpret_cast<const uint8_t*>(&n),
                     reinterpret_cast<const uint8_t*>(&n) + 4);
      records.insert(records.end(), d.begin(), d.end());
    }
    call(records);
  }
  // No packet follows to show that the last frame is over, so the assembler is told here, while
  // run can still receive it.
  assembler.Flush();
  return run;
}

// The options stand behind the input because ffmpeg applies them to the output that follows. PORT
// is a placeholder for CaptureDatagrams to fill in.
Datagrams Send(const std::string& input, const std::string& options) {
  return CaptureDatagrams("ffmpeg -nostdin -loglevel error " + input + " " + options +
                          " -f rtp rtp://127.0.0.1:PORT");
}

// Nothing is put between the frames, so start codes or frame headers must already be part of the
// assembled data.
std::vector<uint8_t> Joined(const std::vector<AssembledFrame>& frames) {
  std::vector<uint8_t> all;
  for (const AssembledFrame& f : frames) all.insert(all.end(), f.data.begin(), f.data.end());
  return all;
}

// Two slices per picture make a frame span several NAL units, and B-frames make decoding order
// differ from display order. With keyint=5 a second key frame falls within the ten pictures.
const std::vector<uint8_t>& H264Source() {
  return Fixture("rtp_source.h264",
                 "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
                 "-frames:v 10 -c:v libx264 -preset veryfast -x264-params "
                 "bframes=2:slices=2:keyint=5 -f h264 OUT");
}

class RtpOracle : public ::testing::Test {
 protected:
  // Runs before each test body, since the packets of every test here come from ffmpeg.
  void SetUp() override { QV_REQUIRE_PROGRAM("ffmpeg"); }
};

TEST_F(RtpOracle, H264UnitsComeBackInOrder) {
  ASSERT_FALSE(H264Source().empty());
  const Datagrams packets =
      Send("-i '" + FixturePath("rtp_source.h264") + "'", "-c copy -pkt_size 300 -payload_type 96");
  ASSERT_GT(packets.size(), 20u);
  // The comparison is by NAL unit and not by byte: Annex B allows start codes of three or four
  // bytes, and RTP carries none, so their length in the source is lost on the way.
  const auto source = NalUnits(H264Source());
  for (bool packet_mode : {false, true}) {
    SCOPED_TRACE(packet_mode ? "packet mode" : "record mode");
    // 96 is a dynamic payload type with no fixed meaning. The track entry must repeat the number
    // given to ffmpeg or the packets match no track.
    const DemuxRun run = Demux({{RTP_CODEC_H264, 96}}, packets, packet_mode);
    // Single units, STAP-A and FU-A all occurred.
    EXPECT_EQ(run.kinds, (std::set<uint32_t>{RTP_KIND_SINGLE, RTP_KIND_FU, RTP_KIND_STAP}));
    // One assembled frame for each picture of -frames:v 10, although every picture has several
    // units.
    EXPECT_EQ(run.frames.size(), 10u);
    EXPECT_EQ(NalUnits(Joined(run.frames)), source);
    EXPECT_EQ(run.refused, 0u);
    for (int32_t r : run.results) EXPECT_EQ(r, 0);
  }
}

TEST_F(RtpOracle, RemovedPacketIsReportedOnceOnTheNext) {
  ASSERT_FALSE(H264Source().empty());
  Datagrams packets =
      Send("-i '" + FixturePath("rtp_source.h264") + "'", "-c copy -pkt_size 300 -payload_type 96");
  ASSERT_GT(packets.size(), 20u);
  // A packet from the middle, so that there are good packets on both sides of the gap.
  const size_t removed = packets.size() / 2;
  packets.erase(packets.begin() + removed);
  // Packet mode gives one result per packet, which lets the loop below name the exact call that
  // reports the gap.
  const DemuxRun run = Demux({{RTP_CODEC_H264, 96}}, packets, true);
  for (size_t i = 0; i < run.results.size(); ++i) {
    // After the erase, index `removed` holds the packet that followed the missing one. With 30
    // packets, number 15 goes and the old number 16 is reported at index 15. The later ones return
    // 0 again, so the gap is counted once.
    EXPECT_EQ(run.results[i], i == removed ? 1 : 0) << i;
    EXPECT_EQ(run.flags[i], i == removed ? RTP_DEMUX_ERR_SEQUENCE : 0u) << i;
  }
  EXPECT_EQ(run.lost_outputs, 1u);
  // The frame the packet belonged to is dropped, the others arrive whole.
  EXPECT_GE(run.frames.size(), 8u);
  // At least one frame must be missing, and the lower bound above leaves room for two.
  EXPECT_LT(run.frames.size(), 10u);
}

TEST_F(RtpOracle, H265AggregationPacketsCarryTheParameterSets) {
  const std::vector<uint8_t>& source =
      Fixture("rtp_source.hevc",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x64:rate=25 "
              "-frames:v 6 -c:v libx265 -x265-params log-level=error:bframes=2:keyint=4 -f hevc "
              "OUT");
  ASSERT_FALSE(source.empty());
  const Datagrams packets =
      Send("-i '" + FixturePath("rtp_source.hevc") + "'", "-c copy -pkt_size 400 -payload_type 97");
  for (bool packet_mode : {false, true}) {
    const DemuxRun run = Demux({{RTP_CODEC_H265, 97}}, packets, packet_mode);
    // H.265 aggregation packets are reported with the same kind as H.264 STAP packets. Only these
    // two kinds are required, so single unit packets may occur or not.
    EXPECT_EQ(run.kinds.count(RTP_KIND_STAP), 1u);
    EXPECT_EQ(run.kinds.count(RTP_KIND_FU), 1u);
    EXPECT_EQ(NalUnits(Joined(run.frames)), NalUnits(source));
  }
}

TEST_F(RtpOracle, MjpegFramesDecodeToTheSourcePixels) {
  QV_REQUIRE_PROGRAM("djpeg");
  const std::vector<uint8_t>& source =
      Fixture("rtp_source.mjpeg",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
              "-frames:v 3 -c:v mjpeg -huffman default -pix_fmt yuvj420p -f mjpeg OUT");
  ASSERT_FALSE(source.empty());
  // RFC 2435 carries no Huffman tables: the encoder must use the standard ones.
  const Datagrams packets =
      Send("-f mjpeg -i '" + FixturePath("rtp_source.mjpeg") + "'", "-c copy -pkt_size 300");
  ASSERT_GT(packets.size(), 3u);
  // 26 is the static payload type of JPEG, so the ffmpeg command does not have to name one.
  const DemuxRun run = Demux({{RTP_CODEC_JPEG, 26}}, packets, true);
  ASSERT_EQ(run.frames.size(), 3u);
  const std::string ours = FixturePath("rtp_ours.mjpeg");
  WriteBytes(ours, Joined(run.frames));
  // The comparison is on decoded pictures because the receiver rebuilds the JPEG headers, whose
  // bytes may differ from the source's without changing a pixel.
  const std::string want = FrameMd5("-f mjpeg -i '" + FixturePath("rtp_source.mjpeg") + "'");
  // Two failed commands would both give an empty string and compare equal.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(FrameMd5("-f mjpeg -i '" + ours + "'"), want);
  // libjpeg agrees, frame by frame: our first frame against the source's.
  const std::string one = FixturePath("rtp_frame0.jpg");
  WriteBytes(one, run.frames[0].data);
  // Starts behind the two bytes of the SOI marker and looks for the first EOI. Entropy-coded data
  // cannot imitate it, because a 0xFF byte there is followed by a stuffed 0.
  size_t end = 2;
  while (end + 1 < source.size() && !(source[end] == 0xFF && source[end + 1] == 0xD9)) ++end;
  const std::string src_one = FixturePath("rtp_source0.jpg");
  // `end` stands on the 0xFF of the EOI marker, so two more bytes take the whole marker in.
  WriteBytes(src_one, std::vector<uint8_t>(source.begin(), source.begin() + end + 2));
  const std::string djpeg_ours = Capture("djpeg -ppm '" + one + "' | md5sum");
  EXPECT_EQ(djpeg_ours, Capture("djpeg -ppm '" + src_one + "' | md5sum"));
  // The length of one md5sum line for standard input: 32 hex digits, two spaces, a dash and the
  // line feed.
  EXPECT_EQ(djpeg_ours.size(), 36u);
}

TEST_F(RtpOracle, AacUnitsAreTheSourcePackets) {
  // The RTP muxer needs the global header of an MP4; ADTS shows the packets.
  ASSERT_FALSE(Fixture("rtp_source.m4a",
                       "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                       "sine=frequency=440:sample_rate=44100 -t 0.3 -c:a aac OUT")
                   .empty());
  const std::vector<uint8_t>& adts =
      Fixture("rtp_source.aac", "ffmpeg -nostdin -loglevel error -y -i '" +
                                    FixturePath("rtp_source.m4a") + "' -c copy -f adts OUT");
  ASSERT_FALSE(adts.empty());
  std::vector<std::vector<uint8_t>> units;
  // Needs a full 7-byte header at i, which covers every byte read below.
  for (size_t i = 0; i + 7 <= adts.size();) {
    // The 13-bit frame length is spread over three bytes and includes the header, so it is also
    // the step to the next frame.
    const size_t length = ((adts[i + 3] & 3) << 11) | (adts[i + 4] << 3) | (adts[i + 5] >> 5);
    // A set protection_absent bit means no CRC; otherwise two CRC bytes make the header 9 bytes
    // long.
    const size_t header = (adts[i + 1] & 1) ? 7 : 9;
    // Keeps the range for the unit from running backwards, and makes i advance by at least 7 so
    // that the loop ends.
    ASSERT_GE(length, header);
    units.emplace_back(adts.begin() + i + header, adts.begin() + i + length);
    i += length;
  }
  const Datagrams packets =
      Send("-i '" + FixturePath("rtp_source.m4a") + "'", "-c copy -max_delay 0 -payload_type 97");
  const DemuxRun run = Demux({{RTP_CODEC_AAC, 97}}, packets, false);
  // One unit per packet; the muxer keeps the last one back.
  ASSERT_GE(run.frames.size() + 1, units.size());
  // With the check above this allows exactly one unit to be missing and none to be extra: 14 units
  // need 13 or 14 frames. The 1 is added on the left there because subtracting from an unsigned
  // size could wrap.
  ASSERT_LE(run.frames.size(), units.size());
  for (size_t i = 0; i < run.frames.size(); ++i) EXPECT_EQ(run.frames[i].data, units[i]) << i;
}

TEST_F(RtpOracle, AudioPayloadsConcatenateToTheSource) {
  // G.711 needs no encoder: any bytes are samples.
  std::vector<uint8_t> g711(2400);
  // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
  // 8. A packet that is lost or out of place therefore shows up as different bytes.
  for (size_t i = 0; i < g711.size(); ++i) g711[i] = static_cast<uint8_t>(i * 37 + (i >> 5));
  WriteBytes(FixturePath("rtp_source.g711"), g711);
  const std::vector<uint8_t>& mp2 =
      Fixture("rtp_source.mp2",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=300:sample_rate=32000 "
              "-t 1 -c:a mp2 -b:a 64k -f mp2 OUT");
  ASSERT_FALSE(mp2.empty());
  // ffmpeg sends the tail of an MPEG audio frame cut by a small packet size
  // without an RTP header: MPA keeps the default size and aggregates frames.
  const struct {
    const char* name;
    std::string input;
    const char* options;
    RTP_DEMUX_TRACK track;
    // Points at vectors that outlive the loop. PCMU and PCMA can share one file because -c copy
    // passes the bytes through undecoded.
    const std::vector<uint8_t>* source;
  } cases[] = {
      {"PCMU",
       "-f mulaw -ar 8000 -ac 1 -i '" + FixturePath("rtp_source.g711") + "'",
       "-c copy -pkt_size 300",
       {RTP_CODEC_PCMU, 0},
       &g711},
      {"PCMA",
       "-f alaw -ar 8000 -ac 1 -i '" + FixturePath("rtp_source.g711") + "'",
       "-c copy -pkt_size 300",
       {RTP_CODEC_PCMA, 8},
       &g711},
      {"MPA",
       "-f mp3 -i '" + FixturePath("rtp_source.mp2") + "'",
       "-c copy",
       {RTP_CODEC_MPA, 14},
       &mp2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Datagrams packets = Send(c.input, c.options);
    ASSERT_GT(packets.size(), 2u);
    // Payload types 0, 8 and 14 are static, so the number in the track entry is the one ffmpeg
    // uses unasked.
    const DemuxRun run = Demux({c.track}, packets, true);
    const std::vector<uint8_t> joined = Joined(run.frames);
    // ffmpeg's muxer keeps its last packet back: the rest is a prefix.
    ASSERT_LE(joined.size(), c.source->size());
    // The missing tail must be shorter than one packet. The check above stops the test first if
    // joined is longer than the source, so the subtraction cannot wrap.
    EXPECT_LT(c.source->size() - joined.size(), packets.front().size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), c.source->begin()));
  }
}

TEST_F(RtpOracle, Mpeg2VideoComesBackExactly) {
  const std::vector<uint8_t>& m2v =
      Fixture("rtp_source.m2v",
              "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
              "-frames:v 8 -c:v mpeg2video -bf 2 -g 6 -f mpeg2video OUT");
  ASSERT_FALSE(m2v.empty());
  const Datagrams packets = Send("-f mpegvideo -i '" + FixturePath("rtp_source.m2v") + "'",
                                 "-c copy -pkt_size 200 -payload_type 32");
  // Each MPEG video packet carries a 4-byte payload header in front of its data. If one were left
  // in, the joined stream would differ from the source file.
  const DemuxRun run = Demux({{RTP_CODEC_MP2V, 32}}, packets, false);
  // A byte comparison is possible here because the start codes of MPEG-2 video travel inside the
  // payload, unlike those of H.264.
  EXPECT_EQ(Joined(run.frames), m2v);
}

}  // namespace
