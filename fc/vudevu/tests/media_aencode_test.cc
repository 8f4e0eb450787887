/*
 * Checks which creation values the audio encoder accepts, how it gathers PCM into frames, and
 * whether its output decodes back to the tone that went in. A generated sine is wrapped as a PCM
 * block and fed to an encoder handle, and the frames are joined into one string. That string is
 * decoded by ffmpeg, or by the decode front for G.722.1, and judged by a tone fit or a bound on
 * each sample. The encoder keeps unfinished input between calls, so block sizes and their order
 * decide when a frame appears. Each block must state the rate and channel count given at creation.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "vudevu_adecode.h"
#include "vudevu_aencode.h"
#include "vudevu_result.h"

namespace {

using namespace VudevU;

// The values are listed in the structure's field order. A refused combination gives null;
// otherwise the caller owns the handle and must delete it.
void* Make(uint32_t codec, uint32_t channels, uint32_t rate, uint32_t bitrate) {
  _AENCODE_INITPARAM_ p{codec, channels, rate, bitrate};
  return MediaAEncode_New(&p);
}

// The block points into the vector, which must stay alive and keep its size until the encode call
// is done. The length is in bytes, two for each value, and counts all channels together.
_DECODEDDATA_INFO_ Pcm(std::vector<int16_t>& s, uint32_t channels, uint32_t rate) {
  _DECODEDDATA_INFO_ d{};
  d.nDataType = 101;
  d.pData = reinterpret_cast<unsigned char*>(s.data());
  d.nDataLen = static_cast<uint32_t>(s.size() * 2);
  d.nWidth = channels;
  d.nHeight = rate;
  return d;
}

// Frames counts samples per channel, and all channels of a frame get the same value. The peak of
// 12000 stays well inside 16 bits. For 1000 Hz at 8000, sample 2 is a quarter turn in and gives
// 12000.
std::vector<int16_t> Sine(double freq, uint32_t rate, size_t frames, uint32_t channels) {
  std::vector<int16_t> s(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c)
      s[i * channels + c] = static_cast<int16_t>(lrint(12000 * sin(2 * M_PI * freq * i / rate)));
  return s;
}

// Many refused rows differ from an accepted one in a single value, so they show which value
// decides. The bitrate is judged together with the channels: for 0x2000 at 48000, mono takes 40000
// but not 96000, and stereo the reverse.
TEST(MediaAEncode, CreationTables) {
  struct Case {
    uint32_t codec, channels, rate, bitrate;
    bool accepted;
  } cases[] = {
      {0x7111, 1, 8000, 64000, true},   {0x7110, 2, 8000, 64000, false},
      {0x7110, 1, 16000, 64000, false}, {0x7110, 1, 8000, 32000, false},
      {0x2001, 1, 44100, 96000, false}, {0x2001, 1, 44100, 64000, true},
      {0x2001, 2, 8000, 64000, true},   {0x2001, 1, 8000, 64000, false},
      {0x2000, 1, 48000, 96000, false}, {0x2000, 1, 48000, 40000, true},
      {0x2000, 2, 48000, 96000, true},  {0x2000, 2, 48000, 40000, false},
      {0x2000, 2, 16000, 144000, true}, {0x2000, 2, 22050, 64000, false},
      {0x7221, 1, 16000, 16000, true},  {0x7221, 1, 16000, 24000, false},
      {0x7262, 1, 8000, 16000, true},   {0x7262, 1, 8000, 32000, false},
      {0x7001, 2, 44100, 0, true},      {0x7001, 2, 44100, 1, false},
      {0x3002, 1, 48000, 64000, true},  {0x2002, 2, 16000, 32000, true},
      {0x1234, 1, 8000, 64000, false},
  };
  for (const Case& c : cases) {
    void* e = Make(c.codec, c.channels, c.rate, c.bitrate);
    EXPECT_EQ(e != nullptr, c.accepted) << std::hex << c.codec << std::dec << " " << c.channels
                                        << " " << c.rate << " " << c.bitrate;
    // Refused rows pass null here, which Delete accepts and answers with 0.
    MediaAEncode_Delete(e);
  }
  EXPECT_EQ(MediaAEncode_New(nullptr), nullptr);
  EXPECT_EQ(MediaAEncode_GetVersion(nullptr), MX_E_PARAMETER);
  EXPECT_EQ(MediaAEncode_Delete(nullptr), 0);
}

TEST(MediaAEncode, FramesBufferingAndRefusals) {
  _AENCODE_OUTPUT_INFO_ out{};
  EXPECT_EQ(MediaAEncode_EncodeFrame(nullptr, nullptr, &out), MX_E_PARAMETER);
  // G.711: 640 bytes (320 samples) a frame of 320 bytes; 20 frames at once
  // give 14 now and the other 6 with the next call.
  void* g = Make(0x7111, 1, 8000, 64000);
  EXPECT_EQ(MediaAEncode_GetVersion(g), MX_E_SUPPORT);
  auto twenty = Sine(1000, 8000, 20 * 320, 1);
  _DECODEDDATA_INFO_ d = Pcm(twenty, 1, 8000);
  ASSERT_EQ(MediaAEncode_EncodeFrame(g, &d, &out), 0);
  EXPECT_EQ(out.nFrameCount, 14u);
  for (uint32_t i = 0; i < out.nFrameCount; ++i) EXPECT_EQ(out.nFrameLen[i], 320u);
  auto one = Sine(1000, 8000, 320, 1);
  d = Pcm(one, 1, 8000);
  ASSERT_EQ(MediaAEncode_EncodeFrame(g, &d, &out), 0);
  // The 6 frames left waiting come out with the new one. With the 14 before, that makes 21 frames
  // for 21 put in, so none was lost.
  EXPECT_EQ(out.nFrameCount, 7u);
  // Another rate or channel count than the creation values is refused.
  d = Pcm(one, 1, 16000);
  EXPECT_EQ(MediaAEncode_EncodeFrame(g, &d, &out), MX_E_SUPPORT);
  d = Pcm(one, 2, 8000);
  EXPECT_EQ(MediaAEncode_EncodeFrame(g, &d, &out), MX_E_SUPPORT);
  // Rate and channels are made right again, so the data type is the one thing left to refuse.
  d = Pcm(one, 1, 8000);
  d.nDataType = 103;
  EXPECT_EQ(MediaAEncode_EncodeFrame(g, &d, &out), MX_E_PARAMETER);
  MediaAEncode_Delete(g);

  // Layer II stereo 48 kHz takes 4608 bytes a frame: 4000 bytes wait, 1000
  // more make one frame with 392 bytes left, which 4216 more complete.
  void* m = Make(0x2000, 2, 48000, 192000);
  ASSERT_NE(m, nullptr);
  auto pcm = Sine(1000, 48000, 4000, 2);
  // In 16-bit values the blocks are 2000, 500, 2107 and 1. The third leaves the second frame 2
  // bytes short and the last completes it: 392 + 4214 + 2 = 4608. That last block is half a stereo
  // pair, so blocks need not end on a pair.
  std::vector<int16_t> a(pcm.begin(), pcm.begin() + 2000),
      b(pcm.begin() + 2000, pcm.begin() + 2500), c(pcm.begin() + 2500, pcm.begin() + 2500 + 2107),
      e(pcm.begin() + 4607, pcm.begin() + 4608);
  d = Pcm(a, 2, 48000);
  EXPECT_EQ(MediaAEncode_EncodeFrame(m, &d, &out), MX_E_NEEDMORE);
  d = Pcm(b, 2, 48000);
  ASSERT_EQ(MediaAEncode_EncodeFrame(m, &d, &out), 0);
  EXPECT_EQ(out.nFrameCount, 1u);
  // A layer II frame has 1152 samples, 24 ms at 48 kHz, and 192000 bits a second x 0.024 / 8 = 576
  // bytes.
  EXPECT_EQ(out.nFrameLen[0], 576u);  // 192 kbit/s at 48 kHz
  d = Pcm(c, 2, 48000);               // 392 + 4214 bytes: not yet
  EXPECT_EQ(MediaAEncode_EncodeFrame(m, &d, &out), MX_E_NEEDMORE);
  d = Pcm(e, 2, 48000);
  ASSERT_EQ(MediaAEncode_EncodeFrame(m, &d, &out), 0);
  EXPECT_EQ(out.nFrameCount, 1u);
  // A block larger than the free room is refused and loses nothing waiting.
  std::vector<int16_t> huge(8193);
  d = Pcm(huge, 2, 48000);
  EXPECT_EQ(MediaAEncode_EncodeFrame(m, &d, &out), MX_E_OVERFLOW);
  MediaAEncode_Delete(m);

  // PCM passes each block through as one frame.
  void* p = Make(0x7001, 2, 44100, 0);
  d = Pcm(a, 2, 44100);
  ASSERT_EQ(MediaAEncode_EncodeFrame(p, &d, &out), 0);
  ASSERT_EQ(out.nFrameCount, 1u);
  EXPECT_EQ(out.nFrameLen[0], 4000u);
  EXPECT_EQ(memcmp(out.pFrame[0], a.data(), 4000), 0);
  MediaAEncode_Delete(p);

  // Opus and AAC-LD are accepted but have no encoder here.
  for (uint32_t codec : {0x3002u, 0x2002u}) {
    void* x = Make(codec, 1, 16000, 32000);
    ASSERT_NE(x, nullptr);
    auto s = Sine(1000, 16000, 2048, 1);
    d = Pcm(s, 1, 16000);
    EXPECT_EQ(MediaAEncode_EncodeFrame(x, &d, &out), MX_E_SUPPORT);
    // Asking again must give the same answer, so the refusal does not depend on it being the first
    // call.
    EXPECT_EQ(MediaAEncode_EncodeFrame(x, &d, &out), MX_E_SUPPORT);
    MediaAEncode_Delete(x);
  }
}

// Everything the encoder gives for `pcm`, block by block.
std::string EncodeAll(void* e, std::vector<int16_t>& pcm, uint32_t channels, uint32_t rate,
                      size_t block) {
  std::string coded;
  // Whole blocks only: 8000 samples in blocks of 960 make 8 blocks, and the last 320 samples are
  // not encoded. Input the encoder still holds at the end is not fetched either.
  for (size_t at = 0; at + block <= pcm.size(); at += block) {
    std::vector<int16_t> part(pcm.begin() + at, pcm.begin() + at + block);
    _DECODEDDATA_INFO_ d = Pcm(part, channels, rate);
    // A fresh zeroed result for each block keeps an earlier frame count from being read again
    // after a call that needs more.
    _AENCODE_OUTPUT_INFO_ out{};
    const int r = MediaAEncode_EncodeFrame(e, &d, &out);
    EXPECT_TRUE(r == 0 || r == MX_E_NEEDMORE) << r;
    for (uint32_t i = 0; i < out.nFrameCount; ++i)
      coded.append(reinterpret_cast<char*>(out.pFrame[i]), out.nFrameLen[i]);
  }
  return coded;
}

// SNR of a decoded 1 kHz tone: the best-fitting 1 kHz sinusoid is the
// signal, the rest noise (codec delays and gains drop out).
double ToneSnr(const std::vector<int16_t>& s, uint32_t rate, size_t skip) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  // The first samples are left out because a codec's start-up would count as noise. Starting later
  // only changes the phase, which the fit absorbs.
  for (size_t i = skip; i < s.size(); ++i) {
    const double w = 2 * M_PI * 1000.0 * i / rate, c = cos(w), n = sin(w);
    cc += c * c, ss += n * n, cs += c * n, xc += s[i] * c, xs += s[i] * n;
  }
  // The sums form two linear equations for the least-squares fit, solved here by determinants. a
  // and b weigh the cosine and the sine, so together they can match any delay and any gain of the
  // 1 kHz tone. The frequency is fixed, so other tones would come out as noise.
  const double det = cc * ss - cs * cs;
  const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
  double sig = 0, noise = 0;
  for (size_t i = skip; i < s.size(); ++i) {
    const double w = 2 * M_PI * 1000.0 * i / rate;
    const double fit = a * cos(w) + b * sin(w);
    sig += fit * fit;
    noise += (s[i] - fit) * (s[i] - fit);
  }
  return 10 * log10(sig / noise);
}

// Two bytes make one sample in the machine's own byte order, and an odd last byte is dropped.
std::vector<int16_t> Samples(const std::string& b) {
  std::vector<int16_t> s(b.size() / 2);
  memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// ffmpeg decodes what each encoder makes, and a 1 kHz tone comes back.
TEST(MediaAEncode, FfmpegDecodesEveryCodec) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  // The G.711 and G.726 streams have no header, so their options must repeat the rate the encoder
  // was made with. The MPEG audio and AAC rows name just the format, and ffmpeg reads the rest
  // from the stream.
  struct Case {
    uint32_t codec, channels, rate, bitrate;
    const char* format;  // ffmpeg's input options
    double min_snr;
  } cases[] = {
      {0x7111, 1, 8000, 64000, "-f alaw -ar 8000 -ac 1", 30},
      {0x7110, 1, 8000, 64000, "-f mulaw -ar 8000 -ac 1", 30},
      {0x7262, 1, 8000, 16000, "-f g726 -code_size 2 -ar 8000", 20},
      {0x2000, 2, 48000, 192000, "-f mp3", 20},
      {0x2001, 2, 48000, 128000, "-f aac", 20},
  };
  for (const Case& c : cases) {
    void* e = Make(c.codec, c.channels, c.rate, c.bitrate);
    ASSERT_NE(e, nullptr);
    auto pcm = Sine(1000, c.rate, c.rate, c.channels);
    // A block is 960 samples per channel, three G.711 frames but less than one of layer II's 1152
    // samples. The encoder must therefore carry input from one call to the next.
    const std::string coded = EncodeAll(e, pcm, c.channels, c.rate, 960 * c.channels);
    MediaAEncode_Delete(e);
    ASSERT_FALSE(coded.empty());
    const std::string file = dir.File("coded.bin");
    ASSERT_TRUE(qv_testing::WriteFile(file, coded));
    // Output is mixed to one channel because ToneSnr reads consecutive samples of a single signal.
    // Both channels carry the same tone, so mixing keeps it.
    const auto dec = qv_testing::RunShell("ffmpeg -v error " + std::string(c.format) + " -i '" +
                                          file + "' -ac 1 -f s16le -");
    ASSERT_EQ(dec.status, 0) << c.format;
    const auto s = Samples(dec.out);
    // A zero exit status alone does not show that sound came back, so more than half of the second
    // put in is required as well.
    ASSERT_GT(s.size(), c.rate / 2) << c.format;
    const double snr = ToneSnr(s, c.rate, 4096);
    printf("%s: %zu samples back, tone SNR %.1f dB\n", c.format, s.size(), snr);
    EXPECT_GT(snr, c.min_snr) << c.format;
  }
  // G.711 follows G.191, which codes a negative sample by its one's
  // complement: ffmpeg decodes every code back to within the law's step.
  for (const char* law : {"alaw", "mulaw"}) {
    void* e = Make(law[0] == 'a' ? 0x7111 : 0x7110, 1, 8000, 64000);
    auto pcm = Sine(700, 8000, 8000, 1);
    const std::string coded = EncodeAll(e, pcm, 1, 8000, 320);
    MediaAEncode_Delete(e);
    // 8000 samples in blocks of 320 are 25 full blocks with no rest, and each sample becomes one
    // byte. The equal lengths let the loop below compare by index.
    ASSERT_EQ(coded.size(), 8000u);
    ASSERT_TRUE(qv_testing::WriteFile(dir.File("g711"), coded));
    const auto back =
        Samples(qv_testing::RunShell("ffmpeg -v error -f " + std::string(law) +
                                     " -ar 8000 -ac 1 -i '" + dir.File("g711") + "' -f s16le -")
                    .out);
    ASSERT_EQ(back.size(), pcm.size());
    // The allowed error grows with the sample, as the law's steps do: a sixteenth of its size but
    // at least 16. A sample of 12000 may be off by 750, one below 256 by 16.
    for (size_t i = 0; i < back.size(); ++i)
      ASSERT_LE(abs(back[i] - pcm[i]), std::max(16, abs(pcm[i]) / 16)) << law << " " << i;
  }
}

// G.722.1 has no ffmpeg decoder: the landed decoder through the decode front.
TEST(MediaAEncode, G7221ComesBackThroughTheDecodeFront) {
  void* e = Make(0x7221, 1, 16000, 16000);
  ASSERT_NE(e, nullptr);
  auto pcm = Sine(1000, 16000, 16000, 1);
  const std::string coded = EncodeAll(e, pcm, 1, 16000, 640);
  MediaAEncode_Delete(e);
  // A block of 640 samples lasts 40 ms, which at 16000 bits a second is 80 bytes. A whole number
  // of such units lets the loop below cut the stream without a rest.
  ASSERT_EQ(coded.size() % 80, 0u);
  void* d = MediaADecode_New();
  std::string back;
  for (size_t at = 0; at + 80 <= coded.size(); at += 80) {
    const std::string frame = coded.substr(at, 80);
    // Rate and channels stay zero in the packet; the codec code and the 80 bytes are all the
    // decoder is given.
    _PACKET_INFO_ p{};
    p.nCodec = 0x7221;
    p.pData = reinterpret_cast<unsigned char*>(const_cast<char*>(frame.data()));
    p.nDataLen = 80;
    _DECODEDDATA_INFO_ out{};
    ASSERT_EQ(MediaADecode_DecodeFrame(d, &p, &out), 0);
    back.append(reinterpret_cast<char*>(out.pData), out.nDataLen);
  }
  MediaADecode_Delete(d);
  // The first 2048 samples, 128 ms at 16000 Hz, are left out of the fit as start-up.
  EXPECT_GT(ToneSnr(Samples(back), 16000, 2048), 20.0);
}

}  // namespace
