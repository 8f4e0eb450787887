// Played audio against ffmpeg: streams made by ffmpeg at test time are decoded by the audio
// decoder manager, handed to the renderer module's audio pin as the decoder hands them, and the
// unit's sink WAV (driven by hand, period by period) is compared with ffmpeg's own decode.
#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio_manager.h"
#include "audio_play.h"
#include "mp_modules.h"
#include "platform/audio_unit.h"
#include "platform/documents.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "renderer_module_testing.h"
#include "zq_adec.h"

namespace {

// Checks playback in two steps: the sink must hold exactly the PCM handed to the pin, and that PCM
// must match a reference decode within the case's tolerance. Play does the work for both tests: it
// splits the stream with Frames, decodes and feeds one frame at a time, ticks the unit, and
// returns both sides as raw bytes. The fixture gives each test its own directory for streams and
// sink, and puts the unit under manual ticking before a renderer exists. Those settings are
// static, so TearDown has to undo them.
struct Case {
  const char* name;
  const char* make;  // ffmpeg output options for the test stream, written to IN
  const char* ref;   // ffmpeg input options that decode IN to 16-bit PCM
  int32_t codec;
  uint32_t rate, channels;
  int tolerance;  // per sample, against ffmpeg
};

// Perceptual noise substitution is off in the AAC streams because each decoder makes up that noise
// itself, which would spoil a sample comparison. A-law maps each byte to one fixed sample, so its
// tolerance is 0; its raw stream has no header, so the reference options must name rate and
// channels. DefaultProcessingKeepsATone relies on entry 0 being 16 kHz mono.
const Case kCases[] = {
    {"aac_mono_16k", "-ar 16000 -ac 1 -c:a aac -b:a 48k -aac_pns 0 -f adts", "-c:a aac_fixed",
     ZQ_ADEC_CODEC_AAC_LC, 16000, 1, 1},
    {"aac_stereo_48k", "-ar 48000 -ac 2 -c:a aac -b:a 128k -aac_pns 0 -f adts", "-c:a aac_fixed",
     ZQ_ADEC_CODEC_AAC_LC, 48000, 2, 1},
    {"alaw_8k", "-ar 8000 -ac 1 -f alaw", "-f alaw -ar 8000 -ac 1", ZQ_ADEC_CODEC_G711_ALAW, 8000,
     1, 0},
};

// An empty answer means success, so ASSERT_EQ against "" prints the command and its output when it
// fails.
std::string Shell(const std::string& cmd) {
  const qv_testing::CommandResult r = qv_testing::RunShell(cmd + " 2>&1");
  return r.status == 0 ? "" : "failed: " + cmd + "\n" + r.out;
}

std::vector<uint8_t> Bytes(const std::string& path) {
  const std::string s = qv_testing::ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The stream's frames: ADTS frames by their header's length, A-law in 20 ms pieces.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& s, bool adts) {
  std::vector<std::vector<uint8_t>> frames;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 160;
    if (adts) {
      if (pos + 7 > s.size() || s[pos] != 0xFF || (s[pos + 1] & 0xF0) != 0xF0) break;
      // The 13-bit length spans three header bytes and counts the header too: low bits 0, then
      // 0x2E and 0x7F give 0 + 368 + 3 = 371. A length under 7 ends the split, as 0 would loop
      // here forever.
      len = ((s[pos + 3] & 3u) << 11) | (s[pos + 4] << 3) | (s[pos + 5] >> 5);
      if (len < 7) break;
    }
    // The last piece may be shorter than its nominal length; without this the copy would run past
    // the end.
    len = std::min(len, s.size() - pos);
    frames.emplace_back(s.begin() + pos, s.begin() + pos + len);
    pos += len;
  }
  return frames;
}

class AudioOracle : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it must not be a string literal pointer.
    char tmpl[] = "/tmp/audio_oracle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::SetDocumentDirectory(dir_);
    platform::AudioUnit::SetOutputSinkDirectory(dir_);
    platform::AudioUnit::SetManualTick(true);
  }
  void TearDown() override {
    platform::AudioUnit::SetManualTick(false);
    platform::AudioUnit::SetOutputSinkDirectory("");
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // Plays the stream through the module; answers the decoded PCM handed in and fills `played`
  // with the sink's PCM.
  void Play(const Case& c, const std::string& in, bool processing, bool push,
            std::vector<uint8_t>* decoded, std::vector<uint8_t>* played) {
    const bool adts = c.codec == ZQ_ADEC_CODEC_AAC_LC;
    const auto frames = Frames(Bytes(in), adts);
    ASSERT_GT(frames.size(), 10u);
    void* adec = nullptr;
    ASSERT_EQ(ZQ_ADEC_CreateHandle(c.codec, &adec), 0);
    ASSERT_EQ(ZQ_ADEC_InitDecoder(adec, static_cast<int32_t>(c.rate)), 0);
    // Bytes in 10 ms of 16-bit PCM: 320 for 16 kHz mono, 1920 for 48 kHz stereo. A 2048-byte block
    // at 16 kHz mono thus gives 6 ticks and leaves 128 bytes queued for the next block.
    const uint32_t period = c.rate / 100 * 2 * c.channels;
    {
      // The inner block destroys the renderer before the sink file is looked up and read.
      CRenderer r(nullptr, 0);
      if (!processing) {
        // Noise reduction would alter the samples, and the exact comparison needs them untouched.
        ASSERT_EQ(r.SetANRParam(0, 3), 0);
      }
      // In push mode a block goes to the output at once; otherwise it waits in the list until
      // RenderData below.
      ASSERT_EQ(r.SyncToAudio(push ? 0 : 1), 0);
      CBaseInput* pin = r.GetInput(1);
      const _PIN_PROP_ audio = 1;
      pin->SetPinProp(&audio);
      uint64_t stamp = 0;
      for (const auto& f : frames) {
        _ZQ_ADEC_DECODE_INPUT_INFO_STR_ ain{const_cast<uint8_t*>(f.data()),
                                            static_cast<uint32_t>(f.size())};
        _ZQ_ADEC_DECODE_OUTPUT_INFO_STR_ aout{};
        // A frame without PCM adds nothing to decoded and does not advance the stamp. Lost sound
        // still shows in the ffmpeg comparison, which requires equal sizes.
        if (ZQ_ADEC_DecodeOneFrame(adec, &ain, &aout) != 0 || aout.pcm_len == 0) continue;
        // Copied before the pin gets the buffer, so this holds the decoder's own output whatever
        // the renderer does with it.
        decoded->insert(decoded->end(), aout.pcm, aout.pcm + aout.pcm_len);
        _WAVE_INFO_TAG w{};
        w.wFormatTag = 1;
        w.nChannels = static_cast<uint16_t>(c.channels);
        w.nSamplesPerSec = c.rate;
        w.wBitsPerSample = 16;
        w.nBlockAlign = static_cast<uint16_t>(2 * c.channels);
        w.nAvgBytesPerSec = c.rate * w.nBlockAlign;
        w.nTimeStamp = stamp;
        // Milliseconds from bytes: 2048 bytes at 32000 bytes per second are 64 ms. At 48 kHz
        // stereo a 4096-byte block is 21.33 ms and counts as 21.
        stamp += aout.pcm_len * 1000ull / w.nAvgBytesPerSec;
        ASSERT_EQ(pin->InputData(aout.pcm, aout.pcm_len, &w), 0);
        if (!push) {
          ASSERT_EQ(r.RenderData(0, 1), static_cast<int>(0x80000005));
        }
        // The unit plays whole periods while the ring holds them: no gap after the start.
        auto* play = dynamic_cast<CAudioPlay*>(RendererSlotProxy(&r, 1));
        ASSERT_NE(play, nullptr);
        COpenAL* out = static_cast<CAudioManager*>(play->output_handle())->output();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The unit starts asynchronously, so ticking has to wait for it; the deadline keeps a
        // start that never comes from hanging the test.
        while (platform::AudioUnit::ManualOutputCount() == 0 &&
               std::chrono::steady_clock::now() < end) {
          std::this_thread::yield();
        }
        while (out->queued_bytes() >= period) ASSERT_EQ(platform::AudioUnit::TickOutputs(), 1);
      }
      // Less than one period is left, and it has to be played too, or played would end up shorter
      // than decoded.
      platform::AudioUnit::TickOutputs();  // the rest, then silence
      platform::AudioUnit::TickOutputs();
    }
    ZQ_ADEC_DestroyHandle(adec);
    DIR* d = opendir(dir_.c_str());
    std::string wav;
    while (dirent* e = readdir(d)) {
      // The sink's full name is not known here, so it is found by its prefix.
      if (strncmp(e->d_name, "unit-", 5) == 0) wav = dir_ + "/" + e->d_name;
    }
    closedir(d);
    ASSERT_FALSE(wav.empty());
    const std::vector<uint8_t> bytes = Bytes(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes[22], c.channels);
    // The WAV header stores the rate little-endian: 48000 is 0x80, 0xBB, 0x00. Three bytes are
    // enough for the rates used here.
    EXPECT_EQ(static_cast<uint32_t>(bytes[24] | bytes[25] << 8 | bytes[26] << 16), c.rate);
    played->assign(bytes.begin() + 44, bytes.end());
    // Removed so that the next Play in the same test finds its own sink file and not this one.
    ASSERT_EQ(unlink(wav.c_str()), 0);
  }

  std::string dir_;
};

TEST_P(AudioOracle, PlayedPcmIsFfmpegsDecodeInOrderWithoutGaps) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  const Case& c = GetParam();
  // The source has a different tone and level on each side, so swapped channels would show in the
  // stereo case.
  const std::string in = dir_ + "/in", ref = dir_ + "/ref.raw";
  ASSERT_EQ(Shell(std::string("ffmpeg -nostdin -y -loglevel error -f lavfi -i "
                              "\"aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':s=") +
                  std::to_string(c.rate) + ":d=2\" " + c.make + " " + in),
            "");
  ASSERT_EQ(Shell(std::string("ffmpeg -nostdin -y -loglevel error ") + c.ref + " -i " + in +
                  " -f s16le " + ref),
            "");
  const std::vector<uint8_t> want = Bytes(ref);
  // Each pass builds a fresh decoder and renderer from the same stream, so both modes are held to
  // the same reference.
  for (bool push : {true, false}) {
    SCOPED_TRACE(push ? "push mode" : "audio-clock mode");
    std::vector<uint8_t> decoded, played;
    Play(c, in, /*processing=*/false, push, &decoded, &played);
    // The sink holds every decoded byte in order, then only zeros.
    ASSERT_GE(played.size(), decoded.size());
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), played.begin()));
    for (size_t i = decoded.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0) << i;
    // And what was decoded is ffmpeg's decode.
    ASSERT_EQ(decoded.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i + 1 < want.size(); i += 2) {
      int16_t a, b;
      // The byte vectors are read through memcpy, which needs no alignment. The subtraction is
      // done in int, so even 32767 - (-32768) does not overflow.
      memcpy(&a, &decoded[i], 2);
      memcpy(&b, &want[i], 2);
      worst = std::max(worst, abs(a - b));
    }
    EXPECT_LE(worst, c.tolerance);
    printf("%s %s: %zu bytes, largest difference to ffmpeg %d\n", c.name,
           push ? "push" : "audio clock", decoded.size(), worst);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, AudioOracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// With the defaults (noise reduction on) a 440 Hz tone is still a 440 Hz tone (sox).
TEST_F(AudioOracle, DefaultProcessingKeepsATone) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("sox");
  // Under TEST_F there is no parameter to get, so the case is picked directly. Its 16 kHz mono
  // must agree with the sine source above the encoder and with the sox options below.
  const Case& c = kCases[0];
  const std::string in = dir_ + "/in";
  ASSERT_EQ(Shell(std::string("ffmpeg -nostdin -y -loglevel error -f lavfi -i "
                              "\"sine=f=440:sample_rate=16000:d=3\" ") +
                  c.make + " " + in),
            "");
  std::vector<uint8_t> decoded, played;
  Play(c, in, /*processing=*/true, /*push=*/true, &decoded, &played);
  const std::string raw = dir_ + "/played.raw";
  ASSERT_TRUE(qv_testing::WriteFile(raw, std::string(played.begin(), played.end())));
  // Raw PCM has no header, so sox is told the format. Its stat report goes to stderr, hence the
  // redirect.
  const qv_testing::CommandResult stat =
      qv_testing::RunShell("sox -t raw -r 16000 -e signed -b 16 -c 1 " + raw + " -n stat 2>&1");
  ASSERT_EQ(stat.status, 0) << stat.out;
  const size_t at = stat.out.find("Rough   frequency:");
  ASSERT_NE(at, std::string::npos) << stat.out;
  // atof skips the blanks after the label and stops at the end of the number.
  const double hz = atof(stat.out.c_str() + at + strlen("Rough   frequency:"));
  // Noise reduction changes samples, so only the pitch is judged: 2% allows 431.2 to 448.8 Hz.
  EXPECT_NEAR(hz, 440, 440 * 0.02) << stat.out;
  printf("played tone with noise reduction: %.1f Hz\n", hz);
}

}  // namespace
