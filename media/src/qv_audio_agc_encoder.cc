/*
 * Runs 16-bit mono PCM through the VEK_AGC library in fixed blocks on a worker thread and passes
 * the result to a block. The constructor sets the library up and leaves the outcome in ret_, where
 * 1 means success. encoder() queues PCM while ret_ is 1 and otherwise gives the input straight to
 * the block, so audio goes on without the stage. processPCMData takes whole blocks off the queue
 * and works out their times. condition_ guards the queue, ret_, running_ and block_, and is held
 * while the block runs.
 */
#include "media/qv_audio_agc_encoder.h"

#include <string.h>

#include <mutex>
#include <utility>

#include "aligned_block.h"
#include "media/qv_media_session_utility.h"
#include "media/qv_video_talk_log.h"
#include "thread_end.h"
#include "vek_agc_lib.h"

namespace {
constexpr const char* kInit = "-[QVAudioAgcEncoder init]";
constexpr const char* kEncode = "-[QVAudioAgcEncoder encoder:inTimeStamp:numOfFrames:]";
constexpr const char* kProcess = "-[QVAudioAgcEncoder processPCMData]";
}  // namespace

QVAudioAgcEncoder::QVAudioAgcEncoder() {
  sample_rate_ = QVMediaSessionUtility::sampleRate();
  uint32_t data_len = 0;
  if (sample_rate_ == 48000) {
    data_len = 1024;
  } else if (sample_rate_ == 16000) {
    data_len = static_cast<uint32_t>(sample_rate_ * 20 / 1000);
  }
  // Two bytes a sample: 1024 samples make 2048 bytes at 48 kHz, and 16000 * 20 / 1000 = 320
  // samples make 640 bytes at 16 kHz. Another rate leaves zero, which processPCMData treats as
  // nothing to process.
  in_data_size_ = static_cast<int32_t>(data_len * 2);
  audio_header_.channel_num = 1;
  audio_header_.sample_rate = static_cast<uint32_t>(sample_rate_);
  audio_header_.bits_per_sample = 16;
  audio_header_.data_len = data_len;

  ret_ = VEK_AGC_GetMemSize(&audio_header_, &mem_tab_);
  if (ret_ != 1) {
    QV_FLOG(0, kInit, "QVAudioAgcEncoder VEK_AGC_GetMemSize %x \n", ret_);
    return;
  }
  mem_tab_.base =
      qvmedia_internal::AllocAligned(mem_tab_.size, static_cast<size_t>(mem_tab_.alignment));
  if (mem_tab_.base == nullptr) {
    QV_FLOG(0, kInit, "QVAudioAgcEncoder VEK_AGC_GetMemSize memory calloc failed!\n");
    // The size query left ret_ at 1, which encoder() would take for a working stage, so the
    // failure has to overwrite it.
    ret_ = 0;
    return;
  }
  ret_ = VEK_AGC_Create(&audio_header_, &mem_tab_, &handle_);
  if (ret_ != 1) {
    QV_FLOG(0, kInit, "QVAudioAgcEncoder VEK_AGC_Create %x \n", ret_);
    return;
  }
  struct Setting {
    int32_t key;
    int64_t value;
    const char* name;  // as the log names it (the limit flag's text has two blanks)
  };
  const Setting settings[] = {
      {VEK_AGC_GAIN_LEVEL, QVMediaSessionUtility::agcLevel(), "VEK_AGC_GAIN_LEVEL"},
      {VEK_AGC_NOISE_LEVEL, -50, "VEK_AGC_NOISE_LEVEL"},
      {VEK_AGC_LIMIT_FLAG, 1, "VEK_AGC_LIMIT_FLAG "},
      {VEK_AGC_MAX_GAIN, 20, "VEK_AGC_MAX_GAIN"},
  };
  // Settings go in one by one, and the first refusal returns with its code in ret_, which puts
  // encoder() in bypass.
  for (const Setting& s : settings) {
    key_param_.index = s.key;
    key_param_.value = static_cast<int32_t>(s.value);
    ret_ = VEK_AGC_SetConfig(handle_, 1, &key_param_, sizeof key_param_);
    if (ret_ != 1) {
      QV_FLOG(0, kInit, "QVAudioAgcEncoder VEK_AGC_SetConfig %s %x \n", s.name, ret_);
      return;
    }
  }
}

QVAudioAgcEncoder::~QVAudioAgcEncoder() {
  {
    std::lock_guard<platform::Condition> g(condition_);
    running_ = false;
    condition_.Broadcast();
  }
  // The worker must be out of VEK_AGC_Process before the memory is freed, because the handle was
  // created in that memory.
  qvmedia_internal::JoinOrDetach(thread_);
  qvmedia_internal::FreeAligned(mem_tab_.base);
}

void QVAudioAgcEncoder::setRunning(bool running) {
  if (running) {
    qvmedia_internal::RestartWorker(
        condition_, thread_, running_, [] { return true; }, [this] { processPCMData(); });
    return;
  }
  std::lock_guard<platform::Condition> g(condition_);
  running_ = false;
  condition_.Broadcast();
}

bool QVAudioAgcEncoder::isRunning() const {
  std::lock_guard<platform::Condition> g(condition_);
  return running_;
}

void QVAudioAgcEncoder::setQVAGCEncoderBlock(Block block) {
  std::lock_guard<platform::Condition> g(condition_);
  block_ = std::move(block);
}

int32_t QVAudioAgcEncoder::ret() const {
  std::lock_guard<platform::Condition> g(condition_);
  return ret_;
}

void QVAudioAgcEncoder::encoder(const int16_t* pcm, platform::MediaTime time, uint32_t frames) {
  std::lock_guard<platform::Condition> g(condition_);
  // The end time of the newest input, kept up to date in bypass too. processPCMData counts back
  // from it by the queue length.
  latest_frame_time_ = platform::MediaTimeAdd(
      time, platform::MediaTime::Make(frames, static_cast<int32_t>(sample_rate_)));
  if (ret_ == 1) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm);
    pcm_data_.Append(bytes, static_cast<size_t>(frames) * 2);
    condition_.Broadcast();
    return;
  }
  QV_FLOG(0, kEncode, "QVAudioAgcEncoder init %x \n", ret_);
  if (block_) block_(pcm, time, frames);
}

void QVAudioAgcEncoder::processPCMData() {
  std::unique_lock<platform::Condition> lock(condition_);
  while (running_) {
    if (in_data_size_ <= 0 || pcm_data_.size() < static_cast<size_t>(in_data_size_)) {
      condition_.Wait();
      continue;
    }
    // The time of the block's first sample, taken before Drop. At 16 kHz, 960 queued bytes are 480
    // samples or 30 ms, so an end time of 1000 ms gives 970 ms.
    const platform::MediaTime frame_time = platform::MediaTimeSubtract(
        latest_frame_time_, platform::MediaTime::Make(static_cast<int64_t>(pcm_data_.size() / 2),
                                                      static_cast<int32_t>(sample_rate_)));
    // in_data_ and out_data_ must each hold the largest block, 2048 bytes.
    memcpy(in_data_, pcm_data_.data(), static_cast<size_t>(in_data_size_));
    pcm_data_.Drop(static_cast<size_t>(in_data_size_));
    VEK_AGC_PROC_IN in{in_data_};
    VEK_AGC_PROC_OUT out{out_data_, 0, 0};
    ret_ = VEK_AGC_Process(handle_, &in, 8, &out, sizeof out);
    if (ret_ != 1) QV_FLOG(0, kProcess, "QVAudioAgcEncoder VEK_AGC_Process %x \n", ret_);
    if (block_) block_(out_data_, frame_time, static_cast<uint32_t>(in_data_size_ / 2));
    // A failed call leaves ret_ at its code: later blocks bypass the stage.
  }
}
