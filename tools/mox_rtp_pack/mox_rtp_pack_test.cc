// The session client's RTP packer judged by outside programs: tshark
// dissects the pcap files mox_rtp_pack writes (and Opus packed in this
// program), and ffmpeg, fed over loopback through an SDP, decodes what the
// packer sends to the frames and samples of a direct decode of the source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <opus.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libmox/src/mox_log.h"
#include "libmox/src/mox_sys_tsm.h"
#include "libqvrtc/tests/rtp_oracle_util.h"

namespace {

using qv_testing::FfmpegReceiver;
using qv_testing::Md5s;
using qv_testing::RunShell;
using qvrtc::testing::Split;
using qvrtc::testing::TsharkFields;
using qvrtc::testing::TsharkRow;

// The tests run the packing tool as a separate process on short sources that ffmpeg makes once,
// and check its output in two ways. A pcap file goes through Dissect, which returns tshark's
// fields as rows to be compared packet by packet. A live stream goes to an ffmpeg receiver, whose
// decoded output is compared with a direct decode of the same source. Opus differs in that the
// test calls the packer itself and sends the collected packets. Each test first requires the
// outside programs and then works in its own scratch directory.
constexpr int kVideoFrames = 40;
constexpr int kVideoFps = 100;  // 10 ms apart: the paced send takes 0.4 s

bool HaveJudges() { return qv_testing::HaveProgram("ffmpeg") && qv_testing::HaveProgram("tshark"); }

// The sources, made once for the program by ffmpeg (libx264, its AAC encoder
// and G.711 encoders).
struct Sources {
  // Has to stay the first member: the paths below are initialized from it, and members are
  // initialized in order of declaration.
  qv_testing::ScratchDir dir;
  std::string h264 = dir.File("in.h264");
  std::string aac = dir.File("in.aac");
  std::string pcmu = dir.File("in.ul");
  std::string pcma = dir.File("in.al");
  bool ok = false;
};

// The first call runs the encoders and later calls reuse the files. A failed command leaves ok
// false, which the tests assert before they use a path.
const Sources& Made() {
  static Sources* s = [] {
    auto* s = new Sources;
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=";
    // Without B-frames the decode order is the display order, and -g 20 puts a second key frame
    // into the 40 frames. The source's rate of 25 does not matter, because a raw stream is timed
    // by the tool's --fps. The && chain stops at the first command that fails.
    s->ok = RunShell(ff + "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " +
                     std::to_string(kVideoFrames) +
                     " -c:v libx264 -profile:v baseline -bf 0 -g 20 -pix_fmt yuv420p -f h264 '" +
                     s->h264 + "'")
                    .status == 0 &&
            RunShell(ff + sine + "16000 -t 1.2 -ac 1 -c:a aac -b:a 32k -f adts '" + s->aac + "'")
                    .status == 0 &&
            RunShell(ff + sine + "8000 -t 0.6 -ac 1 -f mulaw '" + s->pcmu + "'").status == 0 &&
            RunShell(ff + sine + "8000 -t 0.6 -ac 1 -f alaw '" + s->pcma + "'").status == 0;
    return s;
  }();
  return *s;
}

// The arguments are shell text, so callers put paths in single quotes. The return value is the
// status the shell run reports.
int RunTool(const std::string& args) {
  return RunShell(std::string(MOX_RTP_PACK_PATH) + " --quiet " + args + " 2>/dev/null").status;
}

// tshark's fields of every packet; each packet must dissect without a
// malformed part or an error.
std::vector<TsharkRow> Dissect(const std::string& pcap, const std::string& options,
                               std::vector<std::string> fields) {
  // Added at the end, so a caller's own field indexes stay as it wrote them; the checks below
  // reach these two from the back.
  fields.push_back("_ws.malformed");
  fields.push_back("_ws.expert.severity");
  std::vector<TsharkRow> rows = TsharkFields(pcap, options, fields);
  // tshark's severities are ordered numbers, so notes and warnings below this one pass.
  constexpr uint32_t kError = 0x800000;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TsharkRow& r = rows[i];
    EXPECT_EQ("", r[r.size() - 2]) << "packet " << i;
    // A packet can have several expert entries in one field. One without any has nothing that
    // reaches the limit.
    for (const std::string& severity : Split(r.back())) {
      EXPECT_LT(strtoul(severity.c_str(), nullptr, 0), kError) << "packet " << i;
    }
  }
  return rows;
}

// Reads the file as 16-bit samples in the machine's byte order, which matches ffmpeg's s16le
// output on a little-endian host. Stereo stays interleaved.
std::vector<int16_t> Samples(const std::string& path) {
  const std::string bytes = qv_testing::ReadFile(path);
  std::vector<int16_t> s(bytes.size() / 2);
  memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// SNR in dB of `got` against `want` over their common length.
double Snr(const std::vector<int16_t>& want, const std::vector<int16_t>& got) {
  // An exact match has no noise and returns INFINITY instead of dividing by zero. So does an empty
  // common length, which is why callers also check how many samples arrived.
  double signal = 0, noise = 0;
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    signal += static_cast<double>(want[i]) * want[i];
    const double d = static_cast<double>(want[i]) - got[i];
    noise += d * d;
  }
  return noise == 0 ? INFINITY : 10 * log10(signal / noise);
}

// Base 0 accepts both of tshark's forms, decimal and 0x-prefixed hexadecimal.
uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0));
}

TEST(MoxRtpPackTool, H264PcapAsTsharkReadsIt) {
  QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg and tshark");
  ASSERT_TRUE(Made().ok);
  qv_testing::ScratchDir dir;
  const std::string pcap = dir.File("video.pcap");
  // The rotation is passed so that every packet has a header extension whose value can be checked
  // below.
  ASSERT_EQ(0, RunTool("--codec h264 --fps " + std::to_string(kVideoFps) + " --rotation 90 --in '" +
                       Made().h264 + "' --pcap '" + pcap + "'"));
  // 96 is a dynamic payload type, so tshark has to be told that it carries H.264.
  const std::string h264 = "-d rtp.pt==96,h264";
  const auto rows =
      Dissect(pcap, h264,
              {"rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp", "rtp.ssrc",
               "rtp.ext.profile", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.data", "h264.nal_unit_hdr",
               "h264.end.bit", "udp.length", "frame.time_relative", "rtp.padding",
               "rtp.padding.count", "rtp.padding.data"});
  // Strictly more packets than frames: at least one frame must have been spread over several
  // packets, or the fragment and time stamp checks would see little.
  ASSERT_GT(rows.size(), static_cast<size_t>(kVideoFrames));
  uint32_t frames = 0, last_ts = 0, padded = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TsharkRow& r = rows[i];
    EXPECT_EQ("96", r[0]);
    // Numbering starts at 65500, so packet 36 wraps to 0. The stream has more than 40 packets and
    // always crosses the wrap.
    EXPECT_EQ((65500 + i) % 65536, Number(r[2])) << i;
    EXPECT_EQ(0x11223344u, Number(r[4]));
    // 0xbede is the standard mark of a header extension with one-byte element headers.
    EXPECT_EQ("0xbede", r[5]);
    EXPECT_EQ("4", r[6]);
    EXPECT_EQ("01", r[7]);  // 90 degrees
    // The time stamp is the frame's milliseconds x 90; the pcap's time the
    // milliseconds.
    const uint32_t ts = Number(r[3]);
    // Packets of one frame share a time stamp, so a change starts the next frame. The fourth frame
    // is expected at 3 * 10 * 90 = 2700 and at 0.03 s in the pcap.
    if (i == 0 || ts != last_ts) ++frames;
    last_ts = ts;
    EXPECT_EQ((frames - 1) * (1000 / kVideoFps) * 90, ts);
    EXPECT_NEAR((frames - 1) * (1000.0 / kVideoFps) / 1000, atof(r[11].c_str()), 1e-6);
    // Slices sent whole and last fragments carry the marker, nothing else.
    const std::vector<std::string> types = Split(r[8]);
    // Stops the test here if tshark found no NAL unit, since the next line reads the first entry.
    ASSERT_FALSE(types.empty()) << i;
    const int type = atoi(types[0].c_str());
    // Type 28 is a fragment, and its end bit tells whether it is the last one. Types 1 and 5 are
    // slices sent whole. Others, such as parameter sets, must not carry the marker.
    const bool marker = type == 28 ? r[9] == "1" : type == 1 || type == 5;
    EXPECT_EQ(marker ? "1" : "0", r[1]) << i;
    // Padded to 4 bytes, at most 1116.
    const uint32_t rtp_length = Number(r[10]) - 8;
    EXPECT_EQ(0u, rtp_length % 4);
    EXPECT_LE(rtp_length, 1116u);
    // The P bit only with padding: 1 to 3 bytes, zeros before the count.
    if (r[12] == "1") {
      ++padded;
      // The count includes the byte that holds it: a count of 3 means two zero bytes, so four zero
      // digits, and then the 3.
      const uint32_t count = Number(r[13]);
      EXPECT_TRUE(count >= 1 && count <= 3) << i << ": " << r[13];
      std::string zeros = r[14];
      // Drops the colons that tshark may print between bytes.
      zeros.erase(std::remove(zeros.begin(), zeros.end(), ':'), zeros.end());
      EXPECT_EQ(std::string(2 * (count - 1), '0'), zeros) << i;
    } else {
      EXPECT_EQ("0", r[12]) << i;
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(kVideoFrames), frames);
  // Guards the padding checks above, which would pass unnoticed if no packet were padded.
  EXPECT_GT(padded, 0u);  // the stream's small units need padding
}

TEST(MoxRtpPackTool, H264ThroughFfmpegDecodesAsTheSource) {
  QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg and tshark");
  ASSERT_TRUE(Made().ok);
  qv_testing::ScratchDir dir;
  const int compared = kVideoFrames - 10;  // the last frames may stay in ffmpeg's buffers
  const std::string md5 = dir.File("rtp.md5");
  // packetization-mode=1 is what permits fragmented units. Passthrough keeps ffmpeg from repeating
  // or dropping frames to fit a rate, which would shift the list of hashes.
  FfmpegReceiver ffmpeg(
      dir,
      "m=video PORT RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\n",
      "-vsync passthrough -frames:v " + std::to_string(compared) + " -f framemd5 '" + md5 + "'");
  // The receiver has to be listening before the tool starts, as UDP packets sent earlier would be
  // lost.
  ASSERT_TRUE(ffmpeg.ready());
  // Rotation is only carried in the header extension, so a value of 270 must leave the decoded
  // pictures unchanged.
  EXPECT_EQ(0,
            RunTool("--codec h264 --fps " + std::to_string(kVideoFps) + " --rotation 270 --in '" +
                    Made().h264 + "' --send 127.0.0.1:" + std::to_string(ffmpeg.port())));
  ASSERT_TRUE(ffmpeg.Finish());
  const std::string direct = dir.File("direct.md5");
  ASSERT_EQ(0, RunShell("ffmpeg -nostdin -v error -y -i '" + Made().h264 + "' -frames:v " +
                        std::to_string(compared) + " -f framemd5 '" + direct + "'")
                   .status);
  const auto want = Md5s(direct);
  // Without this, two empty lists would compare as equal.
  ASSERT_EQ(static_cast<size_t>(compared), want.size());
  // H.264 decoding is defined bit for bit, so the hashes have to match exactly.
  EXPECT_EQ(want, Md5s(md5));
}

TEST(MoxRtpPackTool, AacPcapAndFfmpegDecode) {
  QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg and tshark");
  ASSERT_TRUE(Made().ok);
  qv_testing::ScratchDir dir;
  const std::string pcap = dir.File("aac.pcap");
  ASSERT_EQ(0, RunTool("--codec aac --level 30 --in '" + Made().aac + "' --pcap '" + pcap + "'"));
  const auto rows =
      Dissect(pcap, "",
              {"rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp", "rtp.ssrc",
               "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.data", "rtp.payload", "udp.length"});
  // 1.2 s at 16000 Hz are 19200 samples, or 18.75 frames, rounded up to 19 before the priming
  // frame is added.
  ASSERT_EQ(20u, rows.size());  // 1.2 s of 1024-sample frames and the priming one
  for (size_t i = 0; i < rows.size(); ++i) {
    const TsharkRow& r = rows[i];
    EXPECT_EQ("104", r[0]);
    EXPECT_EQ("1", r[1]);
    EXPECT_EQ(i, Number(r[2]));
    // A frame lasts exactly 64 ms at this rate, so the tool's whole milliseconds lose nothing: 64
    // x 16 = 1024.
    EXPECT_EQ(i * 1024, Number(r[3]));  // 0 ms x 16, then one frame each
    EXPECT_EQ(0x22334455u, Number(r[4]));
    EXPECT_EQ("2", r[5]);
    // The level 30 given on the command line, in hexadecimal.
    EXPECT_EQ("1e", r[6]);
    // One AU header: 16 bits of headers, the AU's size and index 0.
    std::string payload = r[7];
    payload.erase(std::remove(payload.begin(), payload.end(), ':'), payload.end());
    ASSERT_GE(payload.size(), 8u);
    EXPECT_EQ("0010", payload.substr(0, 4));
    // The size takes the upper 13 bits and the index the lower 3: an AU of 100 bytes is written as
    // 800, or 0x0320.
    const uint32_t au = Number("0x" + payload.substr(4, 4));
    EXPECT_EQ(0u, au & 7);
    // Takes away the UDP header, the RTP header, the extension (4 bytes of header and 4 of data)
    // and the AU header section. A UDP length of 132 leaves an AU of 100 bytes.
    EXPECT_EQ(Number(r[8]) - 8 - 12 - 8 - 4, au >> 3);
  }

  const std::string raw = dir.File("rtp.raw");
  // sizelength and indexlength describe the same 13 and 3 bits as the header checked above. Asking
  // for 0.9 s of a 1.2 s source lets ffmpeg finish without needing the stream's end.
  FfmpegReceiver ffmpeg(dir,
                        "m=audio PORT RTP/AVP 104\r\na=rtpmap:104 mpeg4-generic/16000/1\r\n"
                        "a=fmtp:104 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;"
                        "sizelength=13;indexlength=3;indexdeltalength=3\r\n",
                        "-t 0.9 -f s16le '" + raw + "'");
  ASSERT_TRUE(ffmpeg.ready());
  EXPECT_EQ(0, RunTool("--codec aac --in '" + Made().aac +
                       "' --send 127.0.0.1:" + std::to_string(ffmpeg.port())));
  ASSERT_TRUE(ffmpeg.Finish());
  const std::string direct = dir.File("direct.raw");
  ASSERT_EQ(
      0, RunShell("ffmpeg -nostdin -v error -y -i '" + Made().aac + "' -f s16le '" + direct + "'")
             .status);
  const auto got = Samples(raw);
  // At least 0.8 s of the 0.9 s requested, 12800 samples, so that the comparison below covers real
  // audio.
  EXPECT_GE(got.size(), 16000u * 8 / 10);
  // Measured: the same samples as the direct decode (no noise at all).
  EXPECT_GE(Snr(Samples(direct), got), 100.0);
}

TEST(MoxRtpPackTool, G711PcapAndFfmpegDecode) {
  QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg and tshark");
  ASSERT_TRUE(Made().ok);
  struct Case {
    const char* codec;
    std::string file;
    int payload_type;
    const char* format;
  };
  // Payload types 0 and 8 are the fixed assignments of the two G.711 laws.
  for (const Case& c :
       {Case{"pcmu", Made().pcmu, 0, "mulaw"}, Case{"pcma", Made().pcma, 8, "alaw"}}) {
    qv_testing::ScratchDir dir;
    const std::string pcap = dir.File("g711.pcap");
    ASSERT_EQ(0, RunTool(std::string("--codec ") + c.codec + " --in '" + c.file + "' --pcap '" +
                         pcap + "'"));
    const auto rows = Dissect(pcap, "",
                              {"rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp", "rtp.ssrc",
                               "rtp.ext", "udp.length"});
    // 0.6 s at one byte per sample are 4800 bytes, or 30 full blocks of 160.
    ASSERT_EQ(30u, rows.size()) << c.codec;  // 0.6 s in 20 ms blocks
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(std::to_string(c.payload_type), rows[i][0]);
      EXPECT_EQ("0", rows[i][1]);
      EXPECT_EQ(i, Number(rows[i][2]));
      // Each block is 20 ms, and 20 x 8 = 160 ticks of the 8 kHz clock.
      EXPECT_EQ(i * 160, Number(rows[i][3]));
      EXPECT_EQ(0x11223344u, Number(rows[i][4]));
      EXPECT_EQ("0", rows[i][5]);
      // UDP header, bare RTP header and one block: there is no extension and no padding.
      EXPECT_EQ(8u + 12 + 160, Number(rows[i][6]));
    }

    const std::string raw = dir.File("rtp.raw");
    // No rtpmap line is needed, because fixed payload types already imply codec and rate.
    FfmpegReceiver ffmpeg(dir, "m=audio PORT RTP/AVP " + std::to_string(c.payload_type) + "\r\n",
                          "-t 0.4 -f s16le '" + raw + "'");
    ASSERT_TRUE(ffmpeg.ready());
    EXPECT_EQ(0, RunTool(std::string("--codec ") + c.codec + " --in '" + c.file +
                         "' --send 127.0.0.1:" + std::to_string(ffmpeg.port())));
    ASSERT_TRUE(ffmpeg.Finish());
    const std::string direct = dir.File("direct.raw");
    // Raw G.711 has no header, so the format, rate and channel count have to be given for the
    // input.
    ASSERT_EQ(0, RunShell(std::string("ffmpeg -nostdin -v error -y -f ") + c.format +
                          " -ar 8000 -ac 1 -i '" + c.file + "' -f s16le '" + direct + "'")
                     .status);
    const auto got = Samples(raw);
    // The full 0.4 s that ffmpeg was asked for, 3200 samples.
    EXPECT_GE(got.size(), 8000u * 4 / 10);
    EXPECT_GE(Snr(Samples(direct), got), 100.0) << c.codec;
  }
}

TEST(MoxRtpPackTool, ExitCodes) {
  QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg and tshark");
  ASSERT_TRUE(Made().ok);
  qv_testing::ScratchDir dir;
  EXPECT_EQ(0, RunTool("--help >/dev/null"));
  // The codec is refused while the arguments are parsed, so neither x nor y needs to exist.
  EXPECT_EQ(2, RunTool("--codec vp8 --in x --pcap y"));
  EXPECT_EQ(2, RunTool("--codec h264 --in x"));  // no output
  // The arguments are valid here; the exit code comes from reading the input.
  EXPECT_EQ(2, RunTool("--codec h264 --in '" + dir.File("missing") + "' --pcap '" +
                       dir.File("out.pcap") + "'"));
  // A cut last frame: the frames before it are written, the exit says 1.
  const std::string aac = qv_testing::ReadFile(Made().aac);
  const std::string cut = dir.File("cut.aac");
  // Removing five bytes leaves the last frame's data shorter than its header announces.
  ASSERT_TRUE(qv_testing::WriteFile(cut, aac.substr(0, aac.size() - 5)));
  const std::string pcap = dir.File("cut.pcap");
  EXPECT_EQ(1, RunTool("--codec aac --in '" + cut + "' --pcap '" + pcap + "'"));
  // One fewer than the 20 packets of the whole file.
  EXPECT_EQ(19u, Dissect(pcap, "", {"rtp.seq"}).size());
}

// Opus has no file form the tool reads: libopus encodes here, the packer
// packs, and the packets go to tshark and to ffmpeg as the tool would send
// them.
TEST(MoxRtpPackTool, OpusPackedHere) {
  QV_REQUIRE_JUDGE(HaveJudges(), "ffmpeg and tshark");
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  // 960 samples at 48000 Hz are 20 ms, so 50 frames make one second.
  constexpr int kRate = 48000, kChannels = 2, kFrame = 960, kFrames = 50;
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(OPUS_OK, error);
  // Decodes the same packets that are sent, so encoder loss is in the reference too and the
  // comparison only sees the transport and ffmpeg's decoder.
  OpusDecoder* dec = opus_decoder_create(kRate, kChannels, &error);
  ASSERT_EQ(OPUS_OK, error);
  struct Sink {
    std::vector<std::vector<uint8_t>> packets;
    // Copies each packet, because the packets are written and sent only after the packing loop has
    // ended.
    static void Callback(unsigned char* d, unsigned n, int, unsigned, unsigned, unsigned, void* u) {
      static_cast<Sink*>(u)->packets.emplace_back(d, d + n);
    }
  } sink;
  CMoxSysTsm tsm(&sink);
  // Only the audio codec is set, low byte first, which makes 0x3002; the other fields stay zero.
  uint8_t header[kMoxMediaHeaderSize] = {};
  header[12] = 0x02;
  header[13] = 0x30;  // Opus
  tsm.Init(header, sizeof(header), 2, &Sink::Callback, kMoxStreamRoleMain, 0);
  std::vector<int16_t> direct;
  for (int f = 0; f < kFrames; ++f) {
    int16_t pcm[kFrame * kChannels];
    for (int i = 0; i < kFrame; ++i) {
      // Time runs on across frames, so the tones have no jump at a frame's edge. The channels
      // differ in pitch and loudness, so swapping them would show as noise.
      const double t = double(f * kFrame + i) / kRate;
      pcm[2 * i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * t));
      pcm[2 * i + 1] = static_cast<int16_t>(6000 * sin(2 * M_PI * 660 * t));
    }
    uint8_t packet[1500];
    const int n = opus_encode(enc, pcm, kFrame, packet, sizeof(packet));
    ASSERT_GT(n, 0);
    int16_t out[kFrame * kChannels];
    ASSERT_EQ(kFrame, opus_decode(dec, packet, n, out, kFrame, 0));
    direct.insert(direct.end(), out, out + kFrame * kChannels);
    SMoxInputAudioData a{};
    a.m_eStreamType = MOX_CLIENT_STREAM_AUDIO;
    a.m_pData = packet;
    a.m_uLength = static_cast<uint32_t>(n);
    // Starts at 1000 ms rather than 0, which shows that the RTP time stamp follows the input time.
    a.m_uTimeStamp = 1000 + 20 * f;
    // Alternates between a level and none, so packets with and without the extension are both
    // checked below.
    a.m_uAudioLevel = f % 2 ? 40 : 0;
    ASSERT_EQ(0, tsm.InputData(a));
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  // One packet per encoded frame; the loops below index packets by frame number and depend on it.
  ASSERT_EQ(static_cast<size_t>(kFrames), sink.packets.size());

  qv_testing::ScratchDir dir;
  const std::string pcap = dir.File("opus.pcap");
  {
    // The inner scope ends the writer before tshark opens the file.
    qvrtc::testing::PcapWriter writer(pcap);
    for (int f = 0; f < kFrames; ++f) {
      writer.Add(sink.packets[f].data(), sink.packets[f].size(), uint64_t(20 * f) * 1000);
    }
  }
  const auto rows = Dissect(pcap, "",
                            {"rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp", "rtp.ssrc",
                             "rtp.ext", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.data"});
  ASSERT_EQ(static_cast<size_t>(kFrames), rows.size());
  for (int f = 0; f < kFrames; ++f) {
    EXPECT_EQ("105", rows[f][0]);
    EXPECT_EQ("1", rows[f][1]);
    EXPECT_EQ(static_cast<uint32_t>(f), Number(rows[f][2]));
    EXPECT_EQ(48000u + 960u * f, Number(rows[f][3]));  // 1000 ms x 48, then 960 a frame
    EXPECT_EQ(0x11223344u, Number(rows[f][4]));
    EXPECT_EQ(f % 2 ? "1" : "0", rows[f][5]);
    // Odd frames carry element 2 with 0x28, which is 40. Even frames have no extension, so tshark
    // prints empty fields.
    EXPECT_EQ(f % 2 ? "2" : "", rows[f][6]);
    EXPECT_EQ(f % 2 ? "28" : "", rows[f][7]);
  }

  const std::string raw = dir.File("rtp.raw");
  FfmpegReceiver ffmpeg(dir, "m=audio PORT RTP/AVP 105\r\na=rtpmap:105 opus/48000/2\r\n",
                        "-t 0.8 -f s16le -ac 2 -ar 48000 '" + raw + "'");
  ASSERT_TRUE(ffmpeg.ready());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(ffmpeg.port()));
  // Sent back to back without pacing; the time stamps inside the packets still place each frame.
  for (const auto& p : sink.packets) {
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  close(fd);
  ASSERT_TRUE(ffmpeg.Finish());
  const auto got = Samples(raw);
  // Counts both channels: 67200 values are 0.7 s of the 0.8 s requested.
  EXPECT_GE(got.size(), 48000u * 2 * 7 / 10);
  // ffmpeg's own Opus decoder beside libopus: measured 107.6 dB.
  EXPECT_GE(Snr(direct, got), 100.0);
}

}  // namespace
