// The audio-process manager behind the AUDIOPROCESS_* functions: two ends
// (record, play), each with its input buffer, frame, module chain, output
// buffer or callback, optional worker thread and debug dumps.
#ifndef QV_ZQ_AUDIO_PROCESS_AUDIO_PROCESS_H_
#define QV_ZQ_AUDIO_PROCESS_AUDIO_PROCESS_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "apm_tools.h"
#include "cycle_buf.h"
#include "module_wrappers.h"
#include "zq_audio_process.h"
#include "zq_osal.h"

namespace ZQ_APM {

class AudioProcess {
 public:
  static constexpr uint32_t kInputCapacity = 102400;
  static constexpr uint32_t kOutputCapacity = 10240;
  static constexpr size_t kDirBytes = 256;
  static constexpr size_t kMaxDirChars = 216;

  AudioProcess();
  ~AudioProcess();
  AudioProcess(const AudioProcess&) = delete;
  AudioProcess& operator=(const AudioProcess&) = delete;

  uint32_t Init(int end, const AUDIO_FORMAT* input, const AUDIO_FORMAT* output, int threaded);
  uint32_t Open(int end, MODULE_SWITCH modules);
  uint32_t IsOpen(int end, MODULE_SWITCH* modules);
  uint32_t SetParam(int end, int type, const _MODULE_PARAM* param);
  uint32_t GetParam(int end, int type, _MODULE_PARAM* param);
  uint32_t ProcessRecEndData(const uint8_t* data, int length) {
    return ProcessEndData(0, data, length);
  }
  uint32_t ProcessPlayEndData(const uint8_t* data, int length) {
    return ProcessEndData(1, data, length);
  }
  uint32_t RegisterDataCB(int end, APM_DATA_CB callback, void* user, int length);
  uint32_t GetRecEndProcessedData(uint8_t** data, int* length) {
    return GetProcessed(0, data, length);
  }
  uint32_t GetPlayEndProcessedData(uint8_t** data, int* length) {
    return GetProcessed(1, data, length);
  }
  uint32_t GetPlayEndSonicProcessedData(uint8_t** data, int* length);
  uint32_t ReturnRecEndDataBuf(int length) { return ReturnProcessed(0, length); }
  uint32_t ReturnPlayEndDataBuf(int length) { return ReturnProcessed(1, length); }
  uint32_t SetDebugSwitch(int on, const char* directory);
  uint32_t ExitThread(int end);

 private:
  // Per end; index 0 is the record end, 1 the play end.
  struct End {
    const char* tag;  // "Rec" / "Play"
    const char* quit_line;
    int type;  // RECORD_END / PLAY_END
    std::unique_ptr<CycleBuf> input;
    std::unique_ptr<AudioFrame> frame;
    std::unique_ptr<CycleBuf> output;
    std::vector<uint8_t> frame_copy;  // the worker's own copy of its frame
    AUDIO_FORMAT in_fmt{}, out_fmt{}, module_fmt{};
    bool inited = false;
    bool threaded = false;
    int frame_len = 0;
    APM_DATA_CB callback = nullptr;
    void* user = nullptr;
    int deliver_len = 0;
    void* thread = nullptr;
    std::mutex wake_mutex;  // the worker sleeps on `wake` until a frame or the exit flag
    std::condition_variable wake;
    bool exit_flag = false;  // under wake_mutex
    ZQ_MUTEX mutex;
    ZQ_MUTEX cb_mutex;
    FILE* dump[4] = {};  // input, after noise reduction, gain control, level control
  };

  static void* RecEndProcessThread(void* self);
  static void* PlayEndProcessThread(void* self);

  End& end(int i) { return ends_[i]; }
  uint32_t CheckIsInited(int end_type) const;
  uint32_t CheckIsNotInited(int end_type) const;
  uint32_t ProcessEndData(int i, const uint8_t* data, int length);
  uint32_t EndProcess(int i);  // the synchronous loop
  void WorkerLoop(int i);
  uint32_t RunChain(int i, AudioFrame* frame);
  uint32_t EndDataReturn(int i, AudioFrame* frame);
  uint32_t GetProcessed(int i, uint8_t** data, int* length);
  uint32_t ReturnProcessed(int i, int length);
  // Appends to the dump "APM_<tag>_<stage>.data" while the debug switch is
  // on (opening it first); closes it while the switch is off.
  void APM_WriteFile(FILE** file, const char* tag, const char* stage, const uint8_t* data,
                     uint32_t length);
  void CloseFile();
  void DeInit();
  IWrapper* Module(int index);

  End ends_[2];
  std::unique_ptr<VekAnrWrapper> anr_;
  std::unique_ptr<VekAgcWrapper> agc_;
  std::unique_ptr<VekAlcWrapper> alc_;
  std::unique_ptr<VekAudioSpeedWrapper> speed_;
  int last_play_len_ = 0;
  std::mutex debug_mutex_;  // the switch and the directory, read by workers too
  bool debug_ = false;
  std::unique_ptr<char[]> debug_dir_;
};

}  // namespace ZQ_APM

#endif  // QV_ZQ_AUDIO_PROCESS_AUDIO_PROCESS_H_
