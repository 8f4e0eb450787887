// Test support for the codec libraries: scratch folders, outside programs
// (ffmpeg, sox, espeak-ng) as oracles, speech fixtures and error measures.
#ifndef QV_AUDIO_CODECS_TESTING_AUDIO_CODEC_TESTING_H_
#define QV_AUDIO_CODECS_TESTING_AUDIO_CODEC_TESTING_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qv::acodec::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command line; returns its exit status (-1 if it could not
// run). Standard error is kept, standard output discarded.
int RunCommand(const std::string& command);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<int16_t> ReadPcm(const std::string& path);  // native-order s16
void WritePcm(const std::string& path, const std::vector<int16_t>& pcm);

// About `seconds` of spoken English as mono 16-bit PCM at `sample_rate`,
// synthesised by espeak-ng and resampled by sox. Empty if either failed.
std::vector<int16_t> MakeSpeech(int sample_rate, double seconds, const TempDir& dir);

// Signal-to-noise ratio in dB of `decoded` against `reference`, comparing
// reference[i] with decoded[i + delay] over the samples both have.
double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
             size_t delay = 0);

// How far `decoded` lies from an outside decoder's `reference`, comparing
// reference[i] with decoded[i + delay] over the samples both have. The mean
// difference shows a bias (a lost rounding step, an offset) that a bound on
// the largest difference alone lets through.
struct PcmDistance {
  int max_diff = 0;
  double mean_diff = 0;  // mean of decoded - reference
  double snr_db = 200.0;
  size_t compared = 0;
};
PcmDistance Distance(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
                     size_t delay = 0);

}  // namespace qv::acodec::testing

#endif  // QV_AUDIO_CODECS_TESTING_AUDIO_CODEC_TESTING_H_
