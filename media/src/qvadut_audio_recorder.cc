/*
 * Records the microphone through the voice-processing audio unit and delivers mono 16-bit sample
 * buffers to a delegate. The unit's callback renders into a private block and appends it to a
 * ring; a processing thread takes fixed-size blocks out, runs noise reduction and gain control if
 * the latter is enabled, and the audio ends in handleAudioData(). condition_ is both lock and
 * signal for the ring, the running flag and the latest sample time. start() prepares the buffers
 * before the unit runs, and stop() halts the unit before it frees them.
 */
#include "media/qvadut_audio_recorder.h"

#include <string.h>
#include <time.h>

#include <mutex>
#include <utility>

#include "media/qv_media_session_utility.h"
#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_session_defines.h"
#include "platform/audio_session.h"
#include "platform/block_buffer.h"
#include "platform/host_clock.h"
#include "thread_end.h"
#include "zq_audio_process.h"

namespace {
constexpr const char* kInit = "-[QVADUTAudioRecorder initWithDelegate:]";
constexpr const char* kStart = "-[QVADUTAudioRecorder start]";
constexpr const char* kStop = "-[QVADUTAudioRecorder stop]";
constexpr const char* kInput =
    "-[QVADUTAudioRecorder handleInputData:inTimeStamp:inBusNumber:numOfFrames:]";
constexpr const char* kProcess = "-[QVADUTAudioRecorder _processThread:]";

long Check(long code) { return checkRetBlock(code, QVMediaSessionAudioRecordErrorDomain); }

// One stamp serves all four dump files of a run, for example 03-09-14-05-30 for 9 March, 14:05:30
// local time.
std::string StartStamp() {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%m-%d-%H-%M-%S", &local);
  return buf;
}
}  // namespace

std::shared_ptr<QVADUTAudioRecorder> QVADUTAudioRecorder::initWithDelegate(
    std::weak_ptr<QVAUAudioRecorderDelegate> delegate) {
  std::shared_ptr<QVADUTAudioRecorder> r(new QVADUTAudioRecorder());
  r->delegate_ = std::move(delegate);
  // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object.
  r->Setup();
  return r;
}

void QVADUTAudioRecorder::Setup() {
  // 1. The gain-control stage hands its frames back through a weak reference.
  agc_encoder_ = std::make_unique<QVAudioAgcEncoder>();
  // The recorder owns agc_encoder_, so a strong reference in its block would form a cycle and
  // neither would be freed.
  std::weak_ptr<QVADUTAudioRecorder> weak = weak_from_this();
  agc_encoder_->setQVAGCEncoderBlock([weak](const int16_t* pcm, platform::MediaTime t, uint32_t n) {
    if (auto self = weak.lock()) self->handleAudioData(pcm, t, n);
  });
  // 2. The capture format.
  sample_rate_ = QVMediaSessionUtility::sampleRate();
  // Packed signed 16-bit mono: one frame is one sample of 2 bytes, which is the factor 2 in the
  // byte counts further down.
  desc_ = platform::AudioStreamBasicDescription{
      static_cast<double>(sample_rate_),
      platform::kAudioFormatLinearPCM,
      platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked,
      2,
      1,
      2,
      1,
      16,
      0};
  // The result is not tested here; handleAudioData() checks format_ and reports an error for each
  // block if it is missing.
  platform::FormatDescription::CreateAudio(desc_, &format_);
  // 3. and 4. The voice-processing unit and its properties, up to the first failure.
  const platform::AudioComponentDescription component{platform::kAudioUnitTypeOutput,
                                                      platform::kAudioUnitSubTypeVoiceProcessingIO,
                                                      platform::kAudioUnitManufacturerApple};
  int32_t status = platform::AudioUnit::New(component, &audio_unit_);
  if (status == 0) {
    const uint32_t one = 1, zero = 0;
    const platform::AURenderCallbackStruct callback{&QVADUTAudioRecorder::RecordCallback, this};
    // Element 1 of an I/O unit is the microphone side and element 0 the speaker side. Input is
    // switched on at 1, and its format is set on the output scope, where the samples leave the
    // unit.
    status = audio_unit_->SetProperty(platform::kAudioOutputUnitPropertyEnableIO,
                                      platform::kAudioUnitScopeInput, 1, &one, sizeof one);
    if (status == 0) {
      status = audio_unit_->SetProperty(platform::kAudioUnitPropertyStreamFormat,
                                        platform::kAudioUnitScopeOutput, 1, &desc_, sizeof desc_);
    }
    if (status == 0) {
      // Nothing is played through this unit, so the speaker side is switched off.
      status = audio_unit_->SetProperty(platform::kAudioOutputUnitPropertyEnableIO,
                                        platform::kAudioUnitScopeOutput, 0, &zero, sizeof zero);
    }
    if (status == 0) {
      status =
          audio_unit_->SetProperty(platform::kAudioOutputUnitPropertySetInputCallback,
                                   platform::kAudioUnitScopeGlobal, 1, &callback, sizeof callback);
    }
    if (status == 0) {
      // The unit need not allocate a buffer, since handleInputData() passes its own memory to
      // Render.
      status = audio_unit_->SetProperty(platform::kAudioUnitPropertyShouldAllocateBuffer,
                                        platform::kAudioUnitScopeOutput, 1, &zero, sizeof zero);
    }
    // 5. The audio session, only after the unit's properties took.
    if (status == 0) {
      platform::AudioSession& session = platform::AudioSession::Shared();
      bool category_ok = true;
      if (session.category() != platform::AudioSessionCategory::kPlayAndRecord) {
        const platform::AudioSessionError e = session.SetCategory(
            platform::AudioSessionCategory::kPlayAndRecord,
            platform::kAudioSessionAllowBluetooth | platform::kAudioSessionAllowBluetoothA2DP);
        QV_FLOG(1, kInit, "Route Change AudioUnitInitialize AVAudioSessionCategoryPlayAndRecord %s",
                e.failed() ? e.description.c_str() : "(null)");
        if (e.failed()) {
          category_ok = false;
          status = static_cast<int32_t>(e.code);
        }
      }
      // The mode is tried only when the category is right; after a failed category change, status
      // already holds that error.
      if (category_ok && session.mode() != platform::AudioSessionMode::kVoiceChat) {
        const platform::AudioSessionError e =
            session.SetMode(platform::AudioSessionMode::kVoiceChat);
        QV_FLOG(1, kInit, "Route Change AudioUnitInitialize AVAudioSessionModeVoiceChat %s",
                e.failed() ? e.description.c_str() : "(null)");
        status = static_cast<int32_t>(e.code);
      }
    }
    // 6. Initialise, and once more after any failure.
    QV_FLOG(1, kInit, "Route Change AudioUnitInitialize");
    if (status == 0) {
      status = audio_unit_->Initialize();
      QV_FLOG(1, kInit, "Route Change AudioUnitInitialize Ret:%d", status);
    }
    // Also reached when a property or session step failed, in which case this is the first
    // Initialize call. The outcome is only logged: the recorder is returned either way and
    // audio_unit_ stays set.
    if (status != 0) {
      status = audio_unit_->Initialize();
      QV_FLOG(1, kInit, "Route Change AudioUnitInitialize 2 Ret:%d", status);
    }
  } else {
    // start() tests for this null and refuses to run.
    audio_unit_.reset();
  }
  // 7. Noise reduction on the record end, in the caller's thread.
  uint32_t rc = AUDIOPROCESS_CreateHandle(&audio_process_handle_);
  if (rc == APM_OK) {
    // Input and output share one format, which fits the later check that a processed block has the
    // length of the block put in.
    const AUDIO_FORMAT format{static_cast<int32_t>(sample_rate_), 1};
    rc = AUDIOPROCESS_Init(audio_process_handle_, RECORD_END, &format, &format, 0);
    if (rc == APM_OK) {
      MODULE_SWITCH modules{};
      modules.anr = 1;  // the switch word 0x100
      rc = AUDIOPROCESS_SetModuleSwitch(audio_process_handle_, RECORD_END, modules);
    }
    if (rc == APM_OK) {
      _MODULE_PARAM param{};
      param.data[0] = 3;  // level
      param.data[1] = 1;  // second switch
      param.data[2] = 0;  // third switch
      rc = AUDIOPROCESS_SetParam(audio_process_handle_, RECORD_END, ANR_CONFIG, &param);
    }
  }
  // Losing noise reduction does not stop recording: with a null handle _processThread() skips that
  // stage. The handle may exist although a later step failed, so it is released here.
  if (rc != APM_OK) {
    QV_FLOG(1, kInit, "Route Change AUDIOPROCESS init Ret:%8x", rc);
    if (audio_process_handle_ != nullptr) AUDIOPROCESS_ReleaseHandle(audio_process_handle_);
    audio_process_handle_ = nullptr;
  }
}

QVADUTAudioRecorder::~QVADUTAudioRecorder() {
  // Cleared first, so audio still on its way during the teardown finds no delegate.
  setDelegate({});
  if (isRunning()) stop();
  // stop() leaves the thread uncollected when it runs on that very thread, and destroying a
  // joinable std::thread ends the process. The thread is dealt with before the objects it uses are
  // released.
  qvmedia_internal::JoinOrDetach(process_thread_);
  audio_unit_.reset();
  agc_encoder_.reset();
  if (audio_process_handle_ != nullptr) AUDIOPROCESS_ReleaseHandle(audio_process_handle_);
}

bool QVADUTAudioRecorder::isRunning() const {
  std::lock_guard<platform::Condition> g(condition_);
  return is_running_;
}

// Returns a strong reference, so the delegate stays alive during the call made on it, and
// delegate_mutex_ is already free by then.
std::shared_ptr<QVAUAudioRecorderDelegate> QVADUTAudioRecorder::delegate() const {
  std::lock_guard<std::mutex> g(delegate_mutex_);
  return delegate_.lock();
}

void QVADUTAudioRecorder::setDelegate(std::weak_ptr<QVAUAudioRecorderDelegate> delegate) {
  std::lock_guard<std::mutex> g(delegate_mutex_);
  delegate_ = std::move(delegate);
}

// The time just past the newest sample in the ring, not the start of its buffer; _processThread()
// counts back from it.
platform::MediaTime QVADUTAudioRecorder::pstTimeOfLatestSample() const {
  std::lock_guard<platform::Condition> g(condition_);
  return pst_time_of_latest_sample_;
}

size_t QVADUTAudioRecorder::ringCapacity() const {
  std::lock_guard<platform::Condition> g(condition_);
  return recv_buffer_.capacity();
}

long QVADUTAudioRecorder::start() {
  if (isRunning()) {
    QV_FLOG(2, kStart, "Catch QVAudioRecorderErrorInitError: %ld", QVAudioRecorderErrorNotRunning);
    return Check(QVAudioRecorderErrorInitError);
  }
  if (!audio_unit_) {
    QV_FLOG(2, kStart, "Catch QVAudioRecorderErrorInitError: %ld", QVAudioRecorderErrorInitError);
    return Check(QVAudioRecorderErrorInitError);
  }
  // A processing thread of an earlier run has ended; collect it.
  if (process_thread_.joinable() && process_thread_.get_id() != std::this_thread::get_id()) {
    process_thread_.join();
  }
  platform::AudioSession& session = platform::AudioSession::Shared();
  // Preferences are requests; the rate the hardware really uses is logged further down.
  session.SetPreferredSampleRate(static_cast<double>(sample_rate_));
  session.SetPreferredInputNumberOfChannels(1);
  // The callback can fire as soon as the unit starts, so the buffer list and the ring have to be
  // ready before Start(). The data pointer is filled in on each callback.
  buffer_list_ = platform::AudioBufferList{};
  buffer_list_.number_buffers = 1;
  buffer_list_.buffers[0].number_channels = 1;
  buffer_list_made_ = true;
  {
    std::lock_guard<platform::Condition> g(condition_);
    // Room for 10 seconds: at 48000 Hz this is 960000 bytes, with 96000 bytes recorded each
    // second.
    recv_buffer_.Init(static_cast<size_t>(sample_rate_) * 20);
  }
  const int32_t status = audio_unit_->Start();
  if (status != 0) {
    QV_FLOG(2, kStart, "Catch QVAudioRecorderErrorInitError: %ld", static_cast<long>(status));
    // is_running_ is still false here, so a later start() can try again.
    std::lock_guard<platform::Condition> g(condition_);
    recv_buffer_.Release();
    return Check(QVAudioRecorderErrorInitError);
  }
  // The dump tools are created before the thread that writes to them.
  if (QVAudioDebugOn()) {
    const std::string stamp = StartStamp();
    ori_wav_ = QVAudio2WavTool::createtWithFileName("ori_capture_" + stamp);
    agc_wav_ = QVAudio2WavTool::createtWithFileName(stamp + "_agc_after");
    agc_before_wav_ = QVAudio2WavTool::createtWithFileName(stamp + "_agc_before");
    anr_before_wav_ = QVAudio2WavTool::createtWithFileName(stamp + "_anr_before");
  }
  {
    std::lock_guard<platform::Condition> g(condition_);
    // Has to be set before the thread starts, since the thread ends at once when it finds the flag
    // false.
    is_running_ = true;
  }
  agc_encoder_->setRunning(true);
  QV_FLOG(1, kStart, "HD SampleRate:%f", session.sampleRate());
  process_thread_ = std::thread([this] { _processThread(); });
  return 0;
}

// A failure to stop the unit is reported, but the teardown goes on regardless. Audio left in the
// ring is discarded.
long QVADUTAudioRecorder::stop() {
  long result = 0;
  if (!isRunning()) {
    result = QVAudioRecorderErrorNotRunning;
  } else {
    // The unit is halted before the memory its callback renders into is freed.
    if (audio_unit_->Stop() != 0) {
      QV_FLOG(2, kStop, "Catch QVAudioRecorderErrorStopError: %ld", QVAudioRecorderErrorStopError);
      result = QVAudioRecorderErrorStopError;
    }
    buffer_list_made_ = false;
    render_block_.clear();
    render_block_.shrink_to_fit();
    {
      std::lock_guard<platform::Condition> g(condition_);
      // The flag, the release and the broadcast share one lock. Without the broadcast the
      // processing thread could wait for audio that no longer comes.
      is_running_ = false;
      recv_buffer_.Release();
      condition_.Broadcast();
    }
    // A thread cannot join itself, so a stop made from the delegate's callback on the processing
    // thread skips this.
    if (process_thread_.joinable() && process_thread_.get_id() != std::this_thread::get_id()) {
      process_thread_.join();
    }
    // After the join, so a block still being processed meets a running encoder.
    agc_encoder_->setRunning(false);
  }
  EndDumps();
  return Check(result);
}

void QVADUTAudioRecorder::EndDumps() {
  if (!QVAudioDebugOn()) return;
  // Follows the same switch as the writers: with gain control on, the three stage dumps are in
  // use, otherwise just the original capture.
  if (QVMediaSessionUtility::agcEncodeEnable()) {
    for (auto* tool : {&agc_before_wav_, &anr_before_wav_, &agc_wav_}) {
      if (*tool) (*tool)->end();
    }
  } else if (ori_wav_) {
    ori_wav_->end();
  }
}

// The buffer list argument goes unused, because handleInputData() fetches the samples itself with
// Render.
int32_t QVADUTAudioRecorder::RecordCallback(void* ref_con, uint32_t* action_flags,
                                            const platform::AudioTimeStamp* time_stamp,
                                            uint32_t bus_number, uint32_t number_frames,
                                            platform::AudioBufferList*) {
  if (number_frames == 0) return 0;
  return static_cast<QVADUTAudioRecorder*>(ref_con)->handleInputData(action_flags, time_stamp,
                                                                     bus_number, number_frames);
}

int32_t QVADUTAudioRecorder::handleInputData(uint32_t* action_flags,
                                             const platform::AudioTimeStamp* time_stamp,
                                             uint32_t bus_number, uint32_t number_frames) {
  // Callbacks outside a run are ignored, as there is no buffer list to render into.
  if (!buffer_list_made_) return 0;
  const uint32_t needed = number_frames * 2;
  // Grows but does not shrink here, so memory is allocated only when a callback asks for more
  // frames than any before it in this run.
  if (render_block_.size() < number_frames) render_block_.resize(number_frames);
  // Pointer and size are set anew each time: the resize can move the memory, and rendering can
  // change the size.
  buffer_list_.buffers[0].data = render_block_.data();
  buffer_list_.buffers[0].data_byte_size = needed;
  memset(render_block_.data(), 0, needed);
  const int32_t status =
      audio_unit_->Render(action_flags, time_stamp, bus_number, number_frames, &buffer_list_);
  if (status != 0) {
    QV_FLOG(2, kInput, "QVADUTAudioRecorder AudioUnitRender Error %d", status);
    return status;
  }
  {
    std::lock_guard<platform::Condition> g(condition_);
    // On overflow the new audio is dropped whole and the latest time is not advanced, so that time
    // still belongs to the last byte in the ring.
    if (recv_buffer_.free_space() < needed) {
      QV_FLOG(2, kInput, "QVADUTAudioRecorder Buffer Overflow Error");
    } else {
      recv_buffer_.Produce(render_block_.data(), needed);
      const platform::HostTimeBase base = platform::GetHostTimeBase();
      // Host ticks times numer / denom are nanoseconds: 24000000 ticks at 125/3 give 1000000000
      // ns, or 1000000 us below. The product can exceed 64 bits, hence the 128-bit step.
      const uint64_t ns =
          base.denom == 0
              ? 0
              : static_cast<uint64_t>(static_cast<unsigned __int128>(time_stamp->host_time) *
                                      base.numer / base.denom);
      // The stamp marks the buffer's first frame, so its length is added: 480 frames at 48000 Hz
      // move the time on by 10 ms.
      pst_time_of_latest_sample_ = platform::MediaTimeAdd(
          platform::MediaTime::Make(static_cast<int64_t>(ns / 1000), 1'000'000),
          platform::MediaTime::Make(number_frames, static_cast<int32_t>(sample_rate_)));
    }
    condition_.Broadcast();
  }
  return 0;
}

void QVADUTAudioRecorder::_processThread() {
  QV_FLOG(1, kProcess, "Audio Record Process Thread Started");
  // 768 frames at 48000 Hz are 16 ms and 1536 bytes; other rates use 2304 frames, 4608 bytes.
  const uint32_t frames = sample_rate_ == 48000 ? 768 : 2304;
  const size_t block_bytes = static_cast<size_t>(frames) * 2;
  std::vector<int16_t> block(frames);
  // 0.2 seconds of audio, 19200 bytes at 48000 Hz. Passing it only brings a log line; nothing is
  // dropped.
  const double latency_bytes = static_cast<double>(sample_rate_) * 2 * 0.2;
  bool apm_fault_logged = false;
  for (;;) {
    std::unique_lock<platform::Condition> lock(condition_);
    if (!is_running_) break;
    // A wake-up does not promise a full block: the callback may have added less than one, or
    // stop() may have signalled. Both are tested again after each wait.
    while (recv_buffer_.fill() < block_bytes) {
      if (!is_running_) break;
      condition_.Wait();
      if (static_cast<double>(recv_buffer_.fill()) > latency_bytes) {
        QV_FLOG(1, kProcess, "Warning Audio Legency Record:%f",
                static_cast<double>(recv_buffer_.fill()) / (static_cast<double>(sample_rate_) * 2));
      }
    }
    // Stopping wins over leftover audio, because stop() has released the ring by then.
    if (!is_running_) break;
    size_t fill = 0;
    // fill is taken before Consume, so it still counts this block.
    const uint8_t* tail = recv_buffer_.Tail(&fill);
    memcpy(block.data(), tail, block_bytes);
    recv_buffer_.Consume(block_bytes);
    // Read under the same lock as fill, so the two match. With 4800 bytes in the ring, 2400
    // samples lie between the block's start and this time, so at 48000 Hz the block begins 50 ms
    // earlier.
    const platform::MediaTime latest = pst_time_of_latest_sample_;
    // The block is a private copy from here on, so the slow stages and the delegate do not hold up
    // the capture callback.
    lock.unlock();

    // The time of the block's first sample, the ring taken as contiguous up to the latest one.
    const platform::MediaTime block_time = platform::MediaTimeSubtract(
        latest, platform::MediaTime::Make(static_cast<int64_t>(fill / 2),
                                          static_cast<int32_t>(sample_rate_)));
    // With gain control off, noise reduction is skipped too and the raw block goes straight to the
    // delegate.
    if (!QVMediaSessionUtility::agcEncodeEnable()) {
      handleAudioData(block.data(), block_time, frames);
      continue;
    }
    if (audio_process_handle_ != nullptr) {
      if (anr_before_wav_) anr_before_wav_->recordAudioData(block.data(), block_bytes);
      unsigned char* processed = nullptr;
      int processed_len = 0;
      uint32_t rc = AUDIOPROCESS_ProcessRecordEndData(
          audio_process_handle_, reinterpret_cast<const unsigned char*>(block.data()),
          static_cast<int>(block_bytes));
      if (rc == APM_OK)
        rc = AUDIOPROCESS_GetRecordEndProcessedData(audio_process_handle_, &processed,
                                                    &processed_len);
      // The length must match, because the frame count and the time passed on below are those of
      // the original block.
      if (rc == APM_OK && processed_len == static_cast<int>(block_bytes)) {
        // Copied before the manager gets its buffer back.
        memcpy(block.data(), processed, block_bytes);
        AUDIOPROCESS_ReturnRecordEndDataBuf(audio_process_handle_, processed_len);
      } else {
        // The block goes on unprocessed rather than being lost; what the manager holds is
        // dropped so that its output stays aligned with the blocks.
        if (rc == APM_OK && processed_len > 0) {
          AUDIOPROCESS_ReturnRecordEndDataBuf(audio_process_handle_, processed_len);
        }
        // Logged once per run, as a lasting fault would otherwise add a line for each block.
        if (!apm_fault_logged) {
          QV_FLOG(2, kProcess,
                  "AUDIOPROCESS record end Ret:%8x length:%d, block passed on unprocessed", rc,
                  processed_len);
          apm_fault_logged = true;
        }
      }
    }
    if (agc_before_wav_) agc_before_wav_->recordAudioData(block.data(), block_bytes);
    // The encoder hands its result to the block installed in Setup(), which calls
    // handleAudioData().
    agc_encoder_->encoder(block.data(), block_time, frames);
  }
  QV_FLOG(1, kProcess, "Audio Record Process Thread Ended");
}

// Reached from the processing thread directly or through the gain-control block.
void QVADUTAudioRecorder::handleAudioData(const int16_t* pcm, platform::MediaTime time,
                                          uint32_t frames) {
  auto block =
      platform::BlockBuffer::WithMemory(const_cast<int16_t*>(pcm), static_cast<size_t>(frames) * 2);
  std::shared_ptr<platform::SampleBuffer> sample;
  int32_t status = format_
                       ? platform::SampleBuffer::CreateAudio(block, format_, frames, time, &sample)
                       : platform::kMediaBufferErrBadFormat;
  // Success without a sample counts as a failure, so the delegate is not given a null one.
  if (status == 0 && !sample) status = static_cast<int32_t>(QVAudioRecorderErrorSampleBuffer);
  auto delegate = this->delegate();
  if (status != 0) {
    Check(status);
    // The delegate gets one fixed code; the precise status goes through Check.
    if (delegate) delegate->recorderDidReceivedError(this, QVAudioRecorderErrorSampleBuffer);
    return;
  }
  if (delegate) delegate->recorderDidReceivedAudioData(this, sample);
  if (QVAudioDebugOn()) {
    // The same choice as in EndDumps(): audio after gain control goes to agc_wav_, untouched audio
    // to ori_wav_.
    auto& dump = QVMediaSessionUtility::agcEncodeEnable() ? agc_wav_ : ori_wav_;
    if (dump) dump->recordAudioData(pcm, static_cast<size_t>(frames) * 2);
  }
}
