// qvplay's sound options, shared by both roads: what the port's audio renderer is set to, the
// WAV of what the audio output played (through the output unit's sink) and the summary line.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_AUDIO_H_
#define QV_TOOLS_QVPLAY_QVPLAY_AUDIO_H_

#include <getopt.h>
#include <stdint.h>

#include <string>
#include <vector>

struct QvplayAudio {
  std::string wav;  // what the output played, 16-bit WAV
  bool no_audio = false;
  int volume = -1;
  int anr_on = -1, anr_level = 3;
  int agc_on = -1, agc_level = 24;
  int hs_on = -1;
  int sync_audio = -1;
  int engine = -1;
  std::string sink_dir;  // the output unit's sink while --wav is asked for

  QvplayAudio() = default;
  QvplayAudio(const QvplayAudio&) = delete;
  QvplayAudio& operator=(const QvplayAudio&) = delete;
  ~QvplayAudio();  // an unfinished sink folder goes
};

// getopt_long codes of the sound options (above every other code of the tools).
enum {
  kQvplayWav = 1000,
  kQvplayNoAudio,
  kQvplayVolume,
  kQvplayAnr,
  kQvplayAgc,
  kQvplayHs,
  kQvplaySyncAudio,
  kQvplayAudioEngine
};
// A tool's own long options (ending with the zero entry) followed by the sound options.
std::vector<option> QvplayWithAudioOptions(const option* own);

extern const char kQvplayAudioUsage[];

// Takes one sound option; false for a value out of range.
bool QvplayAudioOption(int code, const char* arg, QvplayAudio* a);
// Before the port is made: the output unit's sink goes to a private folder when --wav is asked.
bool QvplayAudioBegin(QvplayAudio* a);
// After the port is open: the settings go to the port; the number of refused ones.
int QvplayAudioApply(int32_t port, const QvplayAudio& a);
// Waits until the port's output has played `decoded_ms` of sound (what the decoder gave, less what
// the renderer dropped to keep up), or, where that is not known (0), until the renderer and output
// have held no more sound for half a second after some was played; either way no longer than
// three seconds without progress. Reads what was played and what the renderer dropped.
void QvplayAudioDrain(int32_t port, uint64_t* played_ms, uint64_t* underruns,
                      uint64_t* dropped_ms, uint64_t decoded_ms = 0);
// After the port is freed (its output unit disposed): the sink's WAV becomes --wav; false when
// nothing could be written.
bool QvplayAudioFinish(QvplayAudio* a, std::string* error);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_AUDIO_H_
