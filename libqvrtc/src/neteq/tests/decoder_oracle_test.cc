// The built-in decoders judged by outside programs: libopus, ffmpeg's G.711
// and fixed-point AAC decoders, ffmpeg's RTP sender and ffprobe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus.h>
#include <poll.h>
#include <qv_testing/judge.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "audio_codec_testing.h"
#include "libqvrtc/src/neteq/audio_decoder_aac.h"
#include "libqvrtc/src/neteq/audio_decoder_opus.h"
#include "libqvrtc/src/neteq/g711.h"

// Declared at global scope so that it names the C library's variable; inside the namespace it
// would be a different one. Collect passes it on so the child inherits the environment.
extern char** environ;

namespace qvrtc_webrtc {
namespace {

using qv::acodec::testing::MakeSpeech;
using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::ReadPcm;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;
using qv::acodec::testing::WriteBytes;

// Decodes one payload (empty: a lost packet) through the decoder's frames as
// the jitter buffer does.
std::vector<int16_t> DecodePayload(AudioDecoder& decoder, const std::vector<uint8_t>& payload) {
  // 5760 samples are 120 ms at 48 kHz, the longest Opus packet, and more than the 1024 samples of
  // an AAC frame.
  std::vector<int16_t> out(5760);
  if (payload.empty()) {
    AudioDecoder::SpeechType type;
    // A null payload of length zero asks the decoder to conceal a loss. The size limit is in
    // bytes, hence two per sample.
    const int n =
        decoder.Decode(nullptr, 0, decoder.SampleRateHz(), out.size() * 2, out.data(), &type);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Only the first parsed frame is decoded, so a payload passed here should hold a single frame.
  auto results = decoder.ParsePayload(qvrtc_rtc::Buffer(payload.data(), payload.size()), 0);
  bool ok = false;
  const auto r = results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok);
  // A failed decode returns an empty vector, which the callers' size or equality checks then
  // catch.
  out.resize(ok ? r.num_decoded_samples : 0);
  return out;
}

// Both decoders carry state from packet to packet, so each must see the same sequence, losses
// included. The packets after the gap also show whether concealment left the two in the same
// state.
TEST(OpusOracle, BuiltinDecoderEqualsLibopusWithAConcealedLoss) {
  TempDir dir;
  const std::vector<int16_t> speech = MakeSpeech(48000, 2.0, dir);
  QV_REQUIRE_JUDGE(!speech.empty(), "espeak-ng and sox");
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  OpusDecoder* ref = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  AudioDecoderOpusImpl ours(1);
  size_t compared = 0;
  // 960 samples are 20 ms at 48 kHz.
  for (size_t start = 0, index = 0; start + 960 <= speech.size(); start += 960, ++index) {
    std::vector<uint8_t> packet(1500);
    const int len = opus_encode(enc, &speech[start], 960, packet.data(), 1500);
    ASSERT_GT(len, 0);
    packet.resize(static_cast<size_t>(len));
    const bool lost = index == 40 || index == 41;  // two packets in the middle of speech
    if (lost) packet.clear();
    std::vector<int16_t> expected(5760);
    // For a loss libopus gets null data, and the frame size of 960 then tells it how much audio to
    // conceal. Passing 5760 would ask for 120 ms instead.
    const int n = opus_decode(ref, lost ? nullptr : packet.data(),
                              static_cast<opus_int32>(packet.size()), expected.data(), 960, 0);
    ASSERT_EQ(n, 960);
    expected.resize(960);
    ASSERT_EQ(DecodePayload(ours, packet), expected) << "packet " << index;
    compared += 960;
  }
  // Holds only if the speech is a whole number of packets, for example 96000 samples as 100 x 960,
  // so no tail went uncompared.
  EXPECT_EQ(compared, speech.size());
  opus_encoder_destroy(enc);
  opus_decoder_destroy(ref);
}

// The first byte gives the frame size and how frames are counted; when its low two bits are 3, the
// count comes from the low six bits of the second byte. Steps of 17 vary both halves of that byte,
// and a length of 1 covers the case where it is absent.
TEST(OpusOracle, PacketDurationEqualsLibopusForEveryTocByte) {
  AudioDecoderOpusImpl decoder(1);
  for (int toc = 0; toc < 256; ++toc) {
    for (int count = 0; count < 256; count += 17) {
      for (size_t len : {1u, 2u, 40u}) {
        std::vector<uint8_t> packet(len, 0);
        packet[0] = static_cast<uint8_t>(toc);
        if (len > 1) packet[1] = static_cast<uint8_t>(count);
        const int frames = opus_packet_get_nb_frames(packet.data(), static_cast<opus_int32>(len));
        int expected = 0;
        if (frames >= 0) {
          expected = frames * opus_packet_get_samples_per_frame(packet.data(), 48000);
          // A packet may last 2.5 to 120 ms, which is 120 to 5760 samples. Seventeen frames of 960
          // make 16320, so the duration is 0, while seventeen of 120 make 2040 and stand.
          if (expected < 120 || expected > 5760) expected = 0;
        }
        ASSERT_EQ(decoder.PacketDuration(packet.data(), len), expected)
            << "toc " << toc << " count " << count << " len " << len;
      }
    }
  }
  EXPECT_EQ(decoder.PacketDuration(nullptr, 0), 0);
}

TEST(G711Oracle, AllCodesExpandAsFfmpegDoes) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // A G.711 sample is one byte, so 256 codes cover the whole input range of each law.
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  WriteBytes(dir.File("codes.raw"), codes);
  struct Law {
    const char* format;
    size_t (*expand)(const uint8_t*, size_t, int16_t*, int16_t*);
  };
  for (const Law law : {Law{"mulaw", g711_decodeU}, Law{"alaw", g711_decodeA}}) {
    const std::string out = dir.File(std::string(law.format) + ".s16");
    // The raw file has no header, so the format, rate and channel count must be given before the
    // input.
    ASSERT_EQ(RunCommand(std::string("ffmpeg -nostdin -loglevel error -y -f ") + law.format +
                         " -ar 8000 -ac 1 -i " + dir.File("codes.raw") + " -f s16le " + out),
              0);
    const std::vector<int16_t> expected = ReadPcm(out);
    std::vector<int16_t> ours(256);
    int16_t type = 0;
    law.expand(codes.data(), codes.size(), ours.data(), &type);
    EXPECT_EQ(ours, expected) << law.format;
  }
}

// Receives RTP datagrams on 127.0.0.1 while an outside sender runs.
class RtpReceiver {
 public:
  RtpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back. The socket is bound
    // before the sender starts, so early datagrams are queued.
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    const int size = 4 << 20;
    // Datagrams are dropped even on loopback when the receive buffer is full, so a larger one is
    // requested.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~RtpReceiver() { close(fd_); }
  int port() const { return port_; }

  // Runs `command` through the shell and collects what arrives until it has
  // exited and the socket stays quiet; false when it failed or took too long.
  bool Collect(const std::string& command, std::vector<std::vector<uint8_t>>* packets) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, 200);
      if (ready > 0) {
        std::vector<uint8_t> buf(65536);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) {
          buf.resize(static_cast<size_t>(n));
          packets->push_back(std::move(buf));
        }
        continue;
      }
      // The exit is noticed in one quiet round and acted on only in a later one. Datagrams still
      // queued when the child ends are therefore read first, and the method returns after a
      // further 200 ms of silence.
      if (exited) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // WNOHANG makes waitpid return 0 while the child still runs, so the loop goes back to
      // reading.
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AacOracle, RtpFromFfmpegDecodesLikeFfmpegsFixedPointDecoder) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("espeak-ng");
  TempDir dir;
  ASSERT_EQ(RunCommand("espeak-ng -w " + dir.File("s.wav") +
                       " 'Jitter buffers hide the network from the listener.'"),
            0);
  RtpReceiver rx;
  // One encode goes both to RTP (mpeg4-generic, one access unit behind a
  // 16-bit AU-header section) and to an ADTS file for the reference decode.
  std::ostringstream send;
  // The backslashes keep the tee muxer from splitting the address at its colons, and tee needs the
  // explicit map to choose a stream. Perceptual noise substitution is switched off because each
  // decoder would fill in its own random noise, which could not be compared sample by sample.
  send << "ffmpeg -nostdin -loglevel error -i " << dir.File("s.wav")
       << " -c:a aac -ar 16000 -ac 1 -aac_pns 0 -f tee -map 0:a \"[f=rtp]rtp\\://127.0.0.1\\:"
       << rx.port() << "|[f=adts]" << dir.File("ref.aac") << "\" >/dev/null";
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_TRUE(rx.Collect(send.str(), &packets));
  ASSERT_GT(packets.size(), 20u);
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -loglevel error -y -c:a aac_fixed -i " +
                       dir.File("ref.aac") + " -f s16le " + dir.File("ref.s16")),
            0);
  const std::vector<int16_t> expected = ReadPcm(dir.File("ref.s16"));

  AudioDecoderAACImpl decoder(1);
  std::vector<int16_t> ours;
  std::vector<uint8_t> adts;
  uint16_t last_seq = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    // Twelve bytes of RTP header, two of AU-headers-length and two of AU-header make 16, so a
    // longer packet has at least one byte of audio.
    ASSERT_GT(p.size(), 16u);
    const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    if (i > 0) {
      // The cast makes the number after 65535 wrap to 0. A gap has to stop the test, since a
      // missing frame would shift the samples compared later.
      ASSERT_EQ(seq, static_cast<uint16_t>(last_seq + 1)) << "lost or reordered";
    }
    last_seq = seq;
    // AU-headers-length 16: exactly one access unit.
    ASSERT_EQ(p[12] << 8 | p[13], 16);
    // Only the RTP header is cut off; the AU-header section stays, because the decoder parses it.
    const std::vector<uint8_t> payload(p.begin() + 12, p.end());
    const std::vector<int16_t> pcm = DecodePayload(decoder, payload);
    // An AAC-LC frame holds 1024 samples, and a failed decode shows up here as a size of 0.
    ASSERT_EQ(pcm.size(), 1024u) << "packet " << i;
    ours.insert(ours.end(), pcm.begin(), pcm.end());
    // The rebuilt frame is collected right after its own decode, before the next payload goes in.
    adts.insert(adts.end(), decoder.adts_frame().begin(), decoder.adts_frame().end());
  }
  // FFmpeg's RTP sender keeps its last access unit back; the file has it.
  ASSERT_LE(ours.size(), expected.size());
  ASSERT_LE(expected.size() - ours.size(), 1024u);
  int max_diff = 0;
  for (size_t i = 0; i < ours.size(); ++i)
    max_diff = std::max(max_diff, std::abs(ours[i] - expected[i]));
  // One step of a 16-bit sample is allowed for rounding; a wrong or shifted frame would differ by
  // far more.
  EXPECT_LE(max_diff, 1);
  std::printf("AAC over RTP: %zu packets, max difference to aac_fixed %d\n", packets.size(),
              max_diff);

  // What we rebuilt reads as LC, 16 kHz, mono.
  WriteBytes(dir.File("ours.aac"), adts);
  const std::string probe = dir.File("probe.txt");
  ASSERT_EQ(RunCommand("ffprobe -v error -show_streams -select_streams a -o " + probe + " " +
                       dir.File("ours.aac")),
            0);
  std::ifstream in(probe);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("profile=LC"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("sample_rate=16000"), std::string::npos);
  EXPECT_NE(text.str().find("channels=1"), std::string::npos);
}

}  // namespace
}  // namespace qvrtc_webrtc
