// Debug dumps of the capture stages: PCM written in order on one shared queue into
// <home>/Documents/audio_capture_save, turned into WAV files when a dump ends; and the file
// helpers behind it.
#ifndef MEDIA_INCLUDE_MEDIA_QV_AUDIO_2_WAV_TOOL_H_
#define MEDIA_INCLUDE_MEDIA_QV_AUDIO_2_WAV_TOOL_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

extern "C" {
// Writes the 44-byte RIFF header for the file's current size at its start. Returns 0.
int write_wav_header(FILE* file, int sample_rate, int bits_per_sample, int channels);
// A mono 16-bit WAV from a PCM file: the input's first 44 bytes are skipped and only whole
// 1024-byte pieces are copied.
void transformPcm2Wav(const char* pcm_path, const char* wav_path, int sample_rate);
// Runs gain control over a 48 kHz mono 16-bit WAV file into another. 0, or -1 on failure.
int startAgc(const char* in_wav_path, const char* out_path);
}

class QVAudio2WavTool : public std::enable_shared_from_this<QVAudio2WavTool> {
 public:
  static std::shared_ptr<QVAudio2WavTool> createtWithFileName(const std::string& name);
  ~QVAudio2WavTool();

  // Copies the bytes and appends them on the dump queue, unless the tool has ended.
  void recordAudioData(const void* data, size_t size);
  // Closes the PCM file on the queue, then converts it to "<name>.wav" on the global pool.
  void end();
  void transformPCM2Wav(const std::string& pcm_path, const std::string& wav_path);

  // Dumps ended whose WAV conversion has not finished yet; and a wait for none to be left
  // (false after `timeout_ms` of host time).
  static int pendingConversions();
  static bool waitForConversions(int64_t timeout_ms);
  // The folder the dumps go to.
  static std::string dumpFolder();

 private:
  explicit QVAudio2WavTool(std::string name) : file_name_(std::move(name)) {}
  void OpenOnQueue();
  bool is_ended_ = false;  // on the dump queue only
  std::string file_name_;
  std::string pcm_path_;
  FILE* file_handle_ = nullptr;
  bool opened_ = false;
};

#endif  // MEDIA_INCLUDE_MEDIA_QV_AUDIO_2_WAV_TOOL_H_
