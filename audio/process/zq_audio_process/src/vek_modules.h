// The manager's module instances: one class per processing library, each
// owning its library memory (from aligned_malloc) and its handle.
#ifndef QV_ZQ_AUDIO_PROCESS_VEK_MODULES_H_
#define QV_ZQ_AUDIO_PROCESS_VEK_MODULES_H_

#include <cstdint>

#include "vek_apa.h"
#include "zq_audio_process.h"

namespace ZQ_APM {

// Owns one library instance. Copying is deleted because two objects would free the same memory.
class CVekANR {
 public:
  CVekANR() = default;
  ~CVekANR();
  CVekANR(const CVekANR&) = delete;
  CVekANR& operator=(const CVekANR&) = delete;
  uint32_t Init(int rate, int channels, int frame_bytes);
  uint32_t Process(const uint8_t* in, uint8_t* out);
  uint32_t SetParam(const ANR_CONFIG_PARAM* cfg);
  uint32_t GetParam(ANR_CONFIG_PARAM* cfg);

 private:
  // The block in mem_.base backs handle_, so the two are set and cleared together.
  _APA_MEM_TAB_ mem_{};
  void* handle_ = nullptr;
  int32_t frame_samples_ = 0;
  int32_t pending_[3] = {-1, -1, -1};  // level, adaptation, strong smoothing; -1 = not given
};

// Differs from CVekANR in keeping a whole config with start values instead of marking single
// values as not given.
class CVekAGC {
 public:
  CVekAGC() = default;
  ~CVekAGC();
  CVekAGC(const CVekAGC&) = delete;
  CVekAGC& operator=(const CVekAGC&) = delete;
  uint32_t InitAGC(int rate, int channels, int frame_bytes);
  uint32_t Process(const uint8_t* in, uint8_t* out);
  uint32_t SetParam(const AGC_CONFIG_PARAM* cfg);
  uint32_t GetParam(AGC_CONFIG_PARAM* cfg);

 private:
  _APA_MEM_TAB_ mem_{};
  void* handle_ = nullptr;
  // Sent by InitAGC as they stand unless SetParam has replaced the whole struct before.
  AGC_CONFIG_PARAM config_{30, 1, 60};
};

class CVekALC {
 public:
  CVekALC() = default;
  ~CVekALC();
  CVekALC(const CVekALC&) = delete;
  CVekALC& operator=(const CVekALC&) = delete;
  // The frame size comes before the channel count, the reverse of the other two classes. All are
  // int, so a swap compiles: Init(16000, 1, 512) reads 512 as channels and returns APM_ERR_PARAM.
  uint32_t Init(int rate, int frame_bytes, int channels);
  uint32_t Process(const uint8_t* in, uint8_t* out);
  uint32_t SetParam(const ALC_CONFIG_PARAM* cfg);
  uint32_t GetParam(ALC_CONFIG_PARAM* cfg);
  void ResetParam();

 private:
  void* handle_ = nullptr;
  int32_t pending_level_ = 0;  // 0 = not given
  _APA_MEM_TAB_ mem_{};
  int32_t frame_bytes_ = 0;
};

}  // namespace ZQ_APM

#endif  // QV_ZQ_AUDIO_PROCESS_VEK_MODULES_H_
