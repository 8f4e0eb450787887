/*
 * Encodes PCM sample buffers to Opus packets on a worker thread through the VEK_OPUSENC library.
 * encodeSampleBuffer starts the worker when needed and queues PCM; the worker takes one frame at a
 * time, codes it and reports the packet or an error to the delegate. condition_ guards the queue
 * and the running state, and handle_mutex_ guards the codec handle with its buffers. Code that
 * needs both takes condition_ first, and the worker lets go of condition_ before it takes
 * handle_mutex_, so the two cannot block each other.
 */
#include "media/qv_audio_opus_encoder.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "aligned_block.h"
#include "media/qv_media_session_utility.h"
#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_session_defines.h"
#include "thread_end.h"
#include "vek_opus.h"

namespace {
constexpr const char* kEncode = "-[QVAudioOpusEncoder encodeSampleBuffer:]";
constexpr const char* kCreate = "-[QVAudioOpusEncoder createHandle]";
constexpr const char* kThread = "-[QVAudioOpusEncoder _encoderThread:]";
constexpr const char* kBitrate = "-[QVAudioOpusEncoder setBitrate:]";
constexpr uint32_t kOutBufferBytes = 1757;
std::atomic<uint64_t> g_packets_logged{0};

long Check(long code) { return checkRetBlock(code, QVMediaSessionAudioEncodeErrorDomain); }
}  // namespace

QVAudioOpusEncoder::QVAudioOpusEncoder() { bitrate_ = 64000; }

QVAudioOpusEncoder::~QVAudioOpusEncoder() {
  // stopEncoding returns early when nothing runs, so the thread and the handle are still dealt
  // with below. The handle goes last, after the worker's turn to end.
  stopEncoding();
  qvmedia_internal::JoinOrDetach(thread_);
  std::lock_guard<platform::Condition> g(condition_);
  destroyHandle();
}

bool QVAudioOpusEncoder::hasHandle() {
  std::lock_guard<platform::Condition> g(condition_);
  return converter_ != nullptr;
}

// Each library step runs only if the one before returned 1: frame information, memory size,
// memory, then the handle. The parameter structs are reset first, so an earlier handle must have
// gone through destroyHandle or the pointers to its memory would be lost. Callers hold condition_
// and handle_mutex_.
void* QVAudioOpusEncoder::createHandle() {
  QV_FLOG(1, kCreate, "Opus Encoder Version :%u", VEK_OPUSCODEC_GetVersion());
  info_param_ = _AUDIOENCInfo{};
  enc_param_ = _AUDIOENC_PARAM_{};
  mem_tab_ = _MEM_TAB{};
  proc_param_ = _AUDIOENC_PROCESS_PARAM_{};
  sample_rate_ = static_cast<int32_t>(QVMediaSessionUtility::sampleRate());
  info_param_.reserved[0] = sample_rate_;
  info_param_.reserved[1] = 20;
  int32_t ret = VEK_OPUSENC_GetInfoParam(&info_param_);
  void* handle = nullptr;
  if (ret == 1) {
    enc_param_.sample_rate = static_cast<uint32_t>(sample_rate_);
    enc_param_.num_channels = 1;
    enc_param_.bitrate = static_cast<uint32_t>(bitrate_.load());
    ret = VEK_OPUSENC_GetMemSize(&enc_param_, &mem_tab_);
  }
  if (ret == 1) {
    mem_tab_.base = qvmedia_internal::AllocAligned(mem_tab_.size, mem_tab_.alignment);
    ret = mem_tab_.base != nullptr ? VEK_OPUSENC_Create(&enc_param_, &mem_tab_, &handle)
                                   : AUDIOCODEC_E_NO_MEMORY;
  }
  if (ret == 1) {
    // The frame length in 16-bit samples: an in_frame_size of 640 bytes gives 320.
    proc_param_.reserved[0] = static_cast<int32_t>(info_param_.in_frame_size / 2);
    proc_param_.in_buf = new uint8_t[info_param_.in_frame_size]();
    proc_param_.out_buf = new uint8_t[kOutBufferBytes]();
  } else {
    // info_param_ is left as the library filled it. The worker can then still cut frames of the
    // right size from the queue while there is no handle.
    handle = nullptr;
    qvmedia_internal::FreeAligned(mem_tab_.base);
    mem_tab_.base = nullptr;
  }
  QV_FLOG(1, kCreate, "Opus createHandle ret:%x", ret);
  return handle;
}

// The handle was created inside mem_tab_.base, so it ends with that memory. Clearing the pointers
// lets this run again on an encoder that is already torn down, as the destructor does after a
// stop.
void QVAudioOpusEncoder::destroyHandle() {
  qvmedia_internal::FreeAligned(mem_tab_.base);
  mem_tab_.base = nullptr;
  delete[] proc_param_.in_buf;
  delete[] proc_param_.out_buf;
  proc_param_.in_buf = nullptr;
  proc_param_.out_buf = nullptr;
  converter_ = nullptr;
}

long QVAudioOpusEncoder::encodeSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
  long result = 0;
  bool start = false;
  {
    std::lock_guard<platform::Condition> g(condition_);
    start = !running_;
  }
  if (start) {
    qvmedia_internal::RestartWorker(
        condition_, thread_, running_,
        [this, &result] {
          pcm_data_.Clear();
          backlog_logged_ = false;
          // The handle is made when encoding starts. While running, a rate the library refused
          // leaves none until setBitrate brings a valid one, and each frame reports 30102.
          if (converter_ == nullptr) {
            std::lock_guard<std::mutex> coding(handle_mutex_);
            converter_ = createHandle();
            if (converter_ == nullptr) {
              result = QVAudioEncoderErrorCreate;
              return false;
            }
          }
          is_runing_ = true;
          return true;
        },
        [this] { _encoderThread(); });
  }
  // The start step writes its failure to result through the reference it captured, so a failed
  // start returns before any PCM is queued.
  if (result != 0) return Check(result);
  uint8_t* bytes = nullptr;
  size_t total = 0;
  if (const long status = SamplePcm(sample, &bytes, &total); status != 0) return Check(status);
  std::lock_guard<platform::Condition> g(condition_);
  // A stalled consumer must not grow the queue without end: past one second the oldest PCM
  // goes (logged once per backlog).
  if (QueueOneSecond(&pcm_data_, bytes, total, sample_rate_)) {
    if (!backlog_logged_) QV_FLOG(1, kEncode, "Warning Audio Legency Decode");
    backlog_logged_ = true;
  } else {
    backlog_logged_ = false;
  }
  pst_time_of_latest_sample_ =
      platform::MediaTimeAdd(sample->presentation_time(), sample->duration());
  // The thread waits for a whole frame: no wake-up before there is one.
  if (pcm_data_.size() >= info_param_.in_frame_size) condition_.Broadcast();
  return 0;
}

void QVAudioOpusEncoder::setBitrate(int64_t bitrate) {
  if (bitrate == bitrate_) return;
  QV_FLOG(1, kBitrate, "Opus setBitrate:%d", static_cast<int>(bitrate));
  bitrate_ = bitrate;
  std::lock_guard<platform::Condition> g(condition_);
  // When stopped, the stored rate is enough, since createHandle reads it at the next start. While
  // running, the handle is rebuilt under handle_mutex_, which first waits for a frame that is
  // being coded.
  if (running_) {
    std::lock_guard<std::mutex> coding(handle_mutex_);
    destroyHandle();
    converter_ = createHandle();
  }
}

void QVAudioOpusEncoder::stopEncoding() {
  {
    std::lock_guard<platform::Condition> g(condition_);
    if (!running_) return;
    running_ = false;
    is_runing_ = false;
    pcm_data_.Clear();
    setDelegate({});
    // Waits for the frame in the codec, whose buffers destroyHandle is about to free.
    std::lock_guard<std::mutex> coding(handle_mutex_);
    destroyHandle();
    condition_.Broadcast();
  }
  // Joined with condition_ released, because the worker takes it again after each frame before it
  // can see running_ cleared. A stop from a delegate call on the worker skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void QVAudioOpusEncoder::_encoderThread() {
  QV_FLOG(1, kThread, "Opus Encode Thread Started");
  std::unique_lock<platform::Condition> lock(condition_);
  while (running_) {
    // Read again on each pass, since setBitrate may have filled info_param_ anew.
    const size_t frame_bytes = info_param_.in_frame_size;
    if (frame_bytes == 0 || pcm_data_.size() < frame_bytes) {
      condition_.Wait();
      continue;
    }
    // The queue still holds this frame, so its full length is the distance back from the newest
    // end time. At 16 kHz, 1280 queued bytes are 40 ms, and an end of 2000 ms gives 1960 ms.
    pts_of_current_encoding_ = platform::MediaTimeSubtract(
        pst_time_of_latest_sample_,
        platform::MediaTime::Make(static_cast<int64_t>(pcm_data_.size() / 2), sample_rate_));
    const int64_t pts_ms = pts_of_current_encoding_.milliseconds();
    // The frame is taken even without a handle, so a refused rate costs frames, not latency.
    frame_.resize(frame_bytes);
    pcm_data_.Take(frame_.data(), frame_bytes);
    // The queue's lock is free while the frame is coded and handed on, so the capture thread
    // never waits for the codec or the delegate; the handle has a lock of its own.
    lock.unlock();
    // One reference serves the whole frame, so its calls go to the same delegate even if another
    // is set meanwhile.
    auto delegate = this->delegate();
    long result;
    std::shared_ptr<std::vector<uint8_t>> packet;
    {
      std::lock_guard<std::mutex> coding(handle_mutex_);
      // Without a handle there is no in_buf, and the delegate is shown the frame from frame_
      // instead.
      uint8_t* in = proc_param_.in_buf != nullptr ? proc_param_.in_buf : frame_.data();
      if (in != frame_.data()) memcpy(in, frame_.data(), frame_bytes);
      if (delegate) delegate->audioEncoderWillEncodeData(this, in, frame_bytes, pts_ms);
      if (converter_ == nullptr) {
        result = AUDIOCODEC_E_NULL_HANDLE;
      } else {
        const int32_t ret = VEK_OPUSENC_Encode(converter_, &proc_param_);
        if (ret == 1) {
          // Copied out because the next frame reuses out_buf, while the delegate may keep the
          // packet.
          packet = std::make_shared<std::vector<uint8_t>>(
              proc_param_.out_buf, proc_param_.out_buf + proc_param_.out_frame_size);
          if (g_packets_logged.fetch_add(1) % 200 == 0) {
            QV_FLOG(1, kThread, "Opus Data Size : %lu", static_cast<unsigned long>(packet->size()));
          }
          result = 0;
        } else {
          result = ret;
        }
      }
    }
    if (Check(result) != 0) {
      if (delegate) delegate->audioEncoderDidReceiveError(this, QVAudioEncoderErrorEncode);
    } else if (delegate) {
      delegate->audioEncoderDidEncodedData(this, packet, pts_ms);
    }
    // The loop condition, the queue and Wait all need the lock held again.
    lock.lock();
  }
  lock.unlock();
  QV_FLOG(1, kThread, "Opus Encode Thread Ended");
}
