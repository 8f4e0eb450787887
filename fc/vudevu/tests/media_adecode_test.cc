/*
 * Checks the audio decode calls with hand-made packets for arguments and limits, byte for byte
 * against ffmpeg for G.711, and by signal-to-noise ratio for AAC and MPEG layer II. Coded bytes
 * are wrapped in a packet, passed to a decoder handle, and the PCM it returns is appended to a
 * string before the next call. One handle can take packets of different codecs in turn, as the
 * first test does. The comparisons with ffmpeg encode a sine with it and use its own decode of the
 * same file as the reference.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "tools/common/adts_frames.h"
#include "vudevu_adecode.h"
#include "vudevu_result.h"

namespace {

using namespace VudevU;

// The packet points into the caller's string and copies nothing, so the string must outlive the
// decode call; that is why the tests keep each chunk in a named variable. The const_cast is there
// because the field is a pointer to non-const bytes.
_PACKET_INFO_ AudioPacket(uint32_t codec, const std::string& bytes, uint32_t rate = 8000,
                          uint16_t channels = 1) {
  _PACKET_INFO_ p{};
  p.nCodec = codec;
  p.pData = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  p.nDataLen = static_cast<uint32_t>(bytes.size());
  p.stAudio.nSampleRate = rate;
  p.stAudio.nChannels = channels;
  return p;
}

// A failing command is recorded as a test failure, but whatever it printed is still returned and
// the caller goes on.
std::string Shell(const std::string& command) {
  const auto r = qv_testing::RunShell(command);
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

// Copying avoids reading 16-bit values from a byte buffer through a cast pointer. An odd last byte
// is dropped: 5 bytes give 2 samples.
std::vector<int16_t> Samples(const std::string& b) {
  std::vector<int16_t> s(b.size() / 2);
  memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Samples are compared index by index over the shorter length, so a shift between the two signals
// counts as noise. Identical input returns 200 to avoid dividing by zero. A result of 60 dB means
// the noise power is a millionth of the signal power.
double SnrDb(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < std::min(ours.size(), ref.size()); ++i) {
    signal += double(ref[i]) * ref[i];
    noise += (double(ours[i]) - ref[i]) * (double(ours[i]) - ref[i]);
  }
  return noise == 0 ? 200 : 10 * log10(signal / noise);
}

TEST(MediaADecode, ChecksLimitsAndLaws) {
  void* d = MediaADecode_New();
  ASSERT_NE(d, nullptr);
  _DECODEDDATA_INFO_ out{};
  EXPECT_EQ(MediaADecode_GetVersion(nullptr), MX_E_PARAMETER);
  EXPECT_EQ(MediaADecode_GetVersion(d), MX_E_SUPPORT);
  EXPECT_EQ(MediaADecode_DecodeFrame(nullptr, nullptr, &out), MX_E_PARAMETER);
  EXPECT_EQ(MediaADecode_DecodeFrame(d, nullptr, &out), MX_E_PARAMETER);

  std::string ulaw(160, '\xFF');  // mu-law silence
  _PACKET_INFO_ p = AudioPacket(0x9999, ulaw);
  EXPECT_EQ(MediaADecode_DecodeFrame(d, &p, &out), MX_E_SUPPORT);
  // One byte over the limit, and the limit itself: 4097 is refused below and 4096 accepted.
  const std::string too_long(4097, '\xFF'), most(4096, '\x55'), zeros(300, '\0');
  p = AudioPacket(0x7110, too_long);
  EXPECT_EQ(MediaADecode_DecodeFrame(d, &p, &out), MX_E_PARAMETER);
  p = AudioPacket(0x7110, ulaw, 0);  // rate 0: mono 8000
  ASSERT_EQ(MediaADecode_DecodeFrame(d, &p, &out), 0);
  EXPECT_EQ(out.nDataType, 101u);
  // Each code byte becomes one 16-bit sample, so 160 bytes give 320. For audio, nWidth carries the
  // channel count and nHeight the sample rate.
  EXPECT_EQ(out.nDataLen, 320u);
  EXPECT_EQ(out.nWidth, 1u);
  EXPECT_EQ(out.nHeight, 8000u);
  int16_t first;
  memcpy(&first, out.pData, 2);
  EXPECT_EQ(first, 0);
  // The same byte in A-law is not silence: the law follows each packet's code.
  p = AudioPacket(0x7111, ulaw, 16000);
  ASSERT_EQ(MediaADecode_DecodeFrame(d, &p, &out), 0);
  memcpy(&first, out.pData, 2);
  EXPECT_NE(first, 0);
  EXPECT_EQ(out.nHeight, 16000u);
  // 4096 code bytes are 8192 bytes of PCM: the most a call gives.
  p = AudioPacket(0x7111, most);
  ASSERT_EQ(MediaADecode_DecodeFrame(d, &p, &out), 0);
  EXPECT_EQ(out.nDataLen, 8192u);
  // G.711 and PCM have no frame-at-a-time path.
  uint32_t used = 0;
  EXPECT_EQ(MediaADecode_DecodeFrameRaw(d, &p, &out, &used), MX_E_SUPPORT);
  // Opus and AAC-LD are known but have no decoder.
  for (uint32_t codec : {0x3002u, 0x2002u, 0x1000u}) {
    p = AudioPacket(codec, ulaw);
    EXPECT_EQ(MediaADecode_DecodeFrame(d, &p, &out), MX_E_SUPPORT) << codec;
  }
  // PCM passes through with the packet's format.
  std::string pcm(4000, '\x01');
  p = AudioPacket(0x7001, pcm, 44100, 2);
  ASSERT_EQ(MediaADecode_DecodeFrame(d, &p, &out), 0);
  EXPECT_EQ(out.nDataLen, 4000u);
  EXPECT_EQ(out.nWidth, 2u);
  EXPECT_EQ(out.nHeight, 44100u);
  EXPECT_EQ(memcmp(out.pData, pcm.data(), 4000), 0);
  // Garbage for MPEG audio: refused, and the output cleared.
  p = AudioPacket(0x2000, zeros);
  EXPECT_EQ(MediaADecode_DecodeFrame(d, &p, &out), MX_E_INPUT);
  // The structure still held the pointer from the PCM call before, so null here shows that the
  // failing call cleared it.
  EXPECT_EQ(out.pData, nullptr);
  EXPECT_EQ(MediaADecode_Delete(d), 0);
  EXPECT_EQ(MediaADecode_Delete(nullptr), 0);
}

// G.711 bit-exact with ffmpeg's pcm_alaw and pcm_mulaw decoders.
TEST(MediaADecode, G711MatchesFfmpegExactly) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  for (const char* law : {"alaw", "mulaw"}) {
    const std::string coded = dir.File(std::string("s.") + law);
    Shell(
        "ffmpeg -v error -y -f lavfi -i 'sine=frequency=700:sample_rate=8000,volume=3' -t 1 "
        "-f " +
        std::string(law) + " '" + coded + "'");
    const std::string bytes = qv_testing::ReadFile(coded);
    const std::string ref = Shell("ffmpeg -v error -f " + std::string(law) +
                                  " -ar 8000 -ac 1 -i '" + coded + "' -f s16le -");
    void* d = MediaADecode_New();
    std::string ours;
    // Blocks of 160 codes are 20 ms at 8000 Hz; substr shortens the last one if the file does not
    // divide evenly.
    for (size_t at = 0; at < bytes.size(); at += 160) {
      const std::string chunk = bytes.substr(at, 160);
      _PACKET_INFO_ p = AudioPacket(law[0] == 'a' ? 0x7111 : 0x7110, chunk);
      _DECODEDDATA_INFO_ out{};
      ASSERT_EQ(MediaADecode_DecodeFrame(d, &p, &out), 0);
      ours.append(reinterpret_cast<char*>(out.pData), out.nDataLen);
    }
    MediaADecode_Delete(d);
    // Both sides are raw 16-bit samples without a header, so the strings can be compared whole,
    // length included.
    EXPECT_EQ(ours, ref) << law;
  }
}

// AAC (ADTS frames, two to a packet, then three stereo frames: too much for
// one call) and MPEG layer II (frame by frame through the raw path) within
// 60 dB of ffmpeg's own decode.
TEST(MediaADecode, AacAndLayerTwoCloseToFfmpeg) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string aac = dir.File("s.aac");
  Shell(
      "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000' -ac 2 -t 1 "
      "-c:a aac -b:a 128k -f adts '" +
      aac + "'");
  const std::string abytes = qv_testing::ReadFile(aac);
  const auto aref = Samples(Shell("ffmpeg -v error -i '" + aac + "' -f s16le -"));
  std::vector<uint8_t> v(abytes.begin(), abytes.end());
  std::vector<qv::tools::AdtsFrame> frames;
  // The splitter must account for every byte; the offsets and lengths it gives are used below to
  // cut packets out of the same file.
  ASSERT_EQ(qv::tools::SplitAdts(v, &frames), v.size());
  void* d = MediaADecode_New();
  std::string ours;
  size_t i = 0;
  // Frames go in pairs, and an odd last frame is left out. SnrDb compares the shorter length, so
  // this does not lower the result.
  for (; i + 2 <= frames.size(); i += 2) {
    const std::string two =
        abytes.substr(frames[i].offset, frames[i].length + frames[i + 1].length);
    // Rate and channels are zero in the packet, so the 48000 and 2 checked below must come from
    // the stream itself.
    _PACKET_INFO_ p = AudioPacket(0x2001, two, 0, 0);
    _DECODEDDATA_INFO_ out{};
    ASSERT_EQ(MediaADecode_DecodeFrame(d, &p, &out), 0) << i;
    // An AAC frame holds 1024 samples a channel: 2 frames x 1024 x 2 channels x 2 bytes = 8192,
    // just the most a call gives. Three frames would need 12288, hence the overflow further down.
    EXPECT_EQ(out.nDataLen, 8192u);
    EXPECT_EQ(out.nWidth, 2u);
    EXPECT_EQ(out.nHeight, 48000u);
    ours.append(reinterpret_cast<char*>(out.pData), out.nDataLen);
  }
  const double snr = SnrDb(Samples(ours), aref);
  printf("AAC vs ffmpeg: %.1f dB over %zu samples\n", snr, ours.size() / 2);
  EXPECT_GT(snr, 60.0);
  const std::string three =
      abytes.substr(frames[2].offset, frames[2].length + frames[3].length + frames[4].length);
  _PACKET_INFO_ p = AudioPacket(0x2001, three, 0, 0);
  _DECODEDDATA_INFO_ out{};
  EXPECT_EQ(MediaADecode_DecodeFrame(d, &p, &out), MX_E_OVERFLOW);
  EXPECT_EQ(out.nDataLen, 0u);
  MediaADecode_Delete(d);

  const std::string mp2 = dir.File("s.mp2");
  Shell(
      "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000' -ac 2 -t 1 "
      "-c:a mp2 -b:a 192k -f mp2 '" +
      mp2 + "'");
  const std::string mbytes = qv_testing::ReadFile(mp2);
  const auto mref = Samples(Shell("ffmpeg -v error -i '" + mp2 + "' -f s16le -"));
  d = MediaADecode_New();
  ours.clear();
  // Each call is offered all the remaining bytes and decodes from their start; used tells how far
  // to move. The check that it is above zero keeps the loop from standing still.
  for (size_t at = 0; at < mbytes.size();) {
    const std::string rest = mbytes.substr(at);
    _PACKET_INFO_ m = AudioPacket(0x2000, rest, 0, 0);
    uint32_t used = 0;
    ASSERT_EQ(MediaADecode_DecodeFrameRaw(d, &m, &out, &used), 0) << at;
    ASSERT_GT(used, 0u);
    EXPECT_EQ(out.nWidth, 2u);
    EXPECT_EQ(out.nHeight, 48000u);
    ours.append(reinterpret_cast<char*>(out.pData), out.nDataLen);
    at += used;
  }
  MediaADecode_Delete(d);
  const double msnr = SnrDb(Samples(ours), mref);
  // Both sample counts are printed because the ratio covers just the part the two outputs share.
  printf("MP2 vs ffmpeg: %.1f dB over %zu samples (ffmpeg %zu)\n", msnr, ours.size() / 2,
         mref.size());
  EXPECT_GT(msnr, 60.0);
}

}  // namespace
