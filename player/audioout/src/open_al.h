// The output proper behind an AR_* handle: one output audio unit, the byte ring between the
// writer and the unit's render callback, the audio session set-up, the PCM callback and the
// debug dumps. Owned through a shared pointer: the dispatched first start keeps it alive, and
// Release() stops the unit before the ring and the locks go.
#ifndef QV_PLAYER_AUDIOOUT_OPEN_AL_H_
#define QV_PLAYER_AUDIOOUT_OPEN_AL_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ar_api.h"
#include "platform/audio_unit.h"

class COpenAL : public std::enable_shared_from_this<COpenAL> {
 public:
  explicit COpenAL(int port);
  virtual ~COpenAL();
  COpenAL(const COpenAL&) = delete;
  COpenAL& operator=(const COpenAL&) = delete;

  virtual int AdjustWaveAudio(long wave);

  int InitSound(const WAVEFORMATEX_PCM* format);
  int InitAudioUnit();
  int InitAudioSesssionProperty();
  int PlaySound(const void* data, uint32_t length);
  int InputData(const uint8_t* data, unsigned long length);
  int Clear();
  int PauseSound(int paused);
  int SetVolume(uint16_t volume);
  int GetVolume(uint16_t* volume);
  int RegisterAudioDataCallBack(void* play_handle, AR_AUDIO_DATA_CB callback, void* user);
  int SwitchToWriteData(int on, int kind);
  int SetInitAudiounitMode(int voice_processing);
  int SetInitAudioSession(int on);
  int SetAudioSessionCategory(int category);
  int ResetExternalAudioSessionCategory();
  int RestartAudioUnit();
  // Stops, uninitialises and disposes of the unit; a pending first start then does nothing.
  void ReleaseSound();
  void Statistics(uint64_t* played_bytes, uint64_t* underruns);

  static int32_t SAudioUnitPlayCB(void* context, uint32_t* flags,
                                  const platform::AudioTimeStamp* stamp, uint32_t bus,
                                  uint32_t frames, platform::AudioBufferList* data);
  int AudioUnitPlayDataProcess(platform::AudioBufferList* data);

  // Test views.
  uint32_t ring_size();
  uint32_t queued_bytes();
  uint32_t session_category() const { return category_; }
  // The process-wide "audio session was set up" flag, cleared for a test.
  static void ResetSessionFlagForTesting();

 private:
  // The dispatched first start: initialise and start the unit unless released meanwhile.
  void StartUnit();

  int port_;
  uint16_t volume_ = 0x7FFF;
  bool initialised_ = false;
  bool first_format_ = true;
  bool paused_ = false;
  bool start_dispatched_ = false;
  uint32_t sample_rate_ = 0;
  WAVEFORMATEX_PCM format_{};

  std::mutex callback_mutex_;
  AR_AUDIO_DATA_CB callback_ = nullptr;
  void* callback_user_ = nullptr;
  void* play_handle_ = nullptr;

  // Guards the unit pointer and the released flag against the dispatched start.
  std::mutex unit_mutex_;
  std::unique_ptr<platform::AudioUnit> unit_;
  bool unit_created_ = false;
  bool released_ = false;

  bool init_session_ = true;
  bool voice_processing_ = false;
  bool category_given_ = false;
  uint32_t category_ = 0;

  // The ring: the buffer mutex guards contents, positions and the statistics.
  std::mutex buffer_mutex_;
  std::unique_ptr<uint8_t[]> ring_;
  uint32_t ring_size_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint64_t played_bytes_ = 0;
  uint64_t underruns_ = 0;
  bool short_since_write_ = false;

  std::atomic<int> dump_on_{0};
  int dump_kind_ = 4;
  std::string dump_path_[3];
  FILE* dump_file_[3] = {};
};

#endif  // QV_PLAYER_AUDIOOUT_OPEN_AL_H_
