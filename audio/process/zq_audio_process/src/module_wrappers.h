// The manager's modules behind one interface: each wrapper owns a record-end
// and a play-end instance of its module (the speed wrapper a play-end one),
// their output buffers, and the parameters given before they exist.
#ifndef QV_ZQ_AUDIO_PROCESS_MODULE_WRAPPERS_H_
#define QV_ZQ_AUDIO_PROCESS_MODULE_WRAPPERS_H_

#include <cstdint>
#include <memory>

#include "apm_tools.h"
#include "audio_speed.h"
#include "vek_modules.h"
#include "zq_audio_process.h"

namespace ZQ_APM {

class IWrapper {
 public:
  virtual ~IWrapper() = default;
  virtual uint32_t Init(int end, const AUDIO_FORMAT* format) = 0;
  virtual void DeInit(int end) = 0;
  virtual uint32_t ProcessRecordEndData(AudioFrame* frame) = 0;
  virtual uint32_t ProcessPlayEndData(AudioFrame* frame) = 0;

  // 0 or APM_ERR_STATE; an end outside 1..3 passes.
  uint32_t CheckIsOpened(int end) const;
  uint32_t CheckIsInited(int end) const;
  uint32_t CheckIsNotInited(int end) const;

  // Written by the manager.
  int32_t rec_switch = 0;
  int32_t play_switch = 0;

 protected:
  static uint32_t Check(int end, const int32_t& rec, const int32_t& play);

  std::unique_ptr<uint8_t[]> rec_out_;
  std::unique_ptr<uint8_t[]> play_out_;
  int32_t rec_inited_ = 0;
  int32_t play_inited_ = 0;
  // Per end (record, play): the ends may run at different rates, and each is
  // guarded by its own end's mutex only.
  int32_t sample_rate_[2] = {0, 0};
  int32_t frame_len_[2] = {0, 0};  // module frame in bytes (16 ms)
};

// Noise reduction, gain control and level control share one shape.
template <typename Module, typename Config>
class VekWrapper : public IWrapper {
 public:
  ~VekWrapper() override { DeInit(BOTH_END); }
  uint32_t Init(int end, const AUDIO_FORMAT* format) override;
  void DeInit(int end) override;
  uint32_t ProcessRecordEndData(AudioFrame* frame) override { return Process(RECORD_END, frame); }
  uint32_t ProcessPlayEndData(AudioFrame* frame) override { return Process(PLAY_END, frame); }
  uint32_t SetParam(int end, const Config* cfg);
  uint32_t GetParam(int end, Config* cfg);

 protected:
  virtual uint32_t NullFrameCode() const = 0;

 private:
  uint32_t InitSide(int side, int rate);
  uint32_t Process(int end, AudioFrame* frame);

  std::unique_ptr<Module> rec_;
  std::unique_ptr<Module> play_;
  Config rec_pending_{};
  Config play_pending_{};
};

class VekAnrWrapper : public VekWrapper<CVekANR, ANR_CONFIG_PARAM> {
 protected:
  uint32_t NullFrameCode() const override { return APM_ERR_UNAVAILABLE; }
};
class VekAgcWrapper : public VekWrapper<CVekAGC, AGC_CONFIG_PARAM> {
 protected:
  uint32_t NullFrameCode() const override { return APM_ERR_PARAM; }
};
class VekAlcWrapper : public VekWrapper<CVekALC, ALC_CONFIG_PARAM> {
 protected:
  uint32_t NullFrameCode() const override { return APM_ERR_PARAM; }
};

class VekAudioSpeedWrapper : public IWrapper {
 public:
  ~VekAudioSpeedWrapper() override { DeInit(BOTH_END); }
  uint32_t Init(int end, const AUDIO_FORMAT* format) override;
  // Prepares the stage for blocks of `length` bytes (a new stream only when it changed).
  uint32_t Init(int length);
  void DeInit(int end) override;
  uint32_t ProcessRecordEndData(AudioFrame*) override { return APM_ERR_MODE; }
  uint32_t ProcessPlayEndData(AudioFrame* frame) override;
  uint32_t SetParam(int end, const AUDIOSPEED_CONFIG_PARAM* cfg);
  uint32_t GetParam(int end, AUDIOSPEED_CONFIG_PARAM* cfg);

 private:
  std::unique_ptr<CVekAudioSpeed> speed_;
  AUDIOSPEED_CONFIG_PARAM pending_{};
  bool has_pending_ = false;
  int32_t input_len_ = 0;
};

}  // namespace ZQ_APM

#endif  // QV_ZQ_AUDIO_PROCESS_MODULE_WRAPPERS_H_
