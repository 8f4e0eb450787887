/*
 * Records 16-bit mono PCM from an audio input queue and hands each filled buffer to a delegate as
 * a timed sample. The queue calls a static function, which forwards to handleInputData; that
 * method writes the bytes to a file, wraps them in a sample and returns the buffer to the queue
 * while recording runs. The mutex guards the running flag and the file handle, which the callback
 * shares with start and stop.
 */
#include "media/qvaq_audio_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "media/qv_media_session_utility.h"
#include "media/qvadut_audio_recorder.h"
#include "media/qvrtc_media_session_defines.h"
#include "platform/app_home.h"
#include "platform/block_buffer.h"

QVAQAudioRecorder::QVAQAudioRecorder(std::weak_ptr<QVAQAudioRecorderDelegate> delegate)
    : delegate_(std::move(delegate)) {
  // One packet is one frame of one 2-byte sample, so a 2048-byte buffer below holds 1024 frames,
  // or 64 ms at a rate of 16000.
  desc_ = platform::AudioStreamBasicDescription{
      static_cast<double>(QVMediaSessionUtility::sampleRate()),
      platform::kAudioFormatLinearPCM,
      platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked,
      2,
      1,
      2,
      1,
      16,
      0};
  platform::FormatDescription::CreateAudio(desc_, &format_);
  if (platform::AudioQueue::NewInput(desc_, &QVAQAudioRecorder::AQInputCallback, this, &queue_) !=
      0) {
    // A null queue_ marks the failed setup: start then returns the init error and stop skips the
    // queue.
    queue_.reset();
    return;
  }
  for (auto& b : buffers_) {
    if (queue_->AllocateBuffer(2048, &b) == 0) queue_->EnqueueBuffer(b);
  }
}

QVAQAudioRecorder::~QVAQAudioRecorder() {
  delegate_.reset();
  stop();
  queue_.reset();
}

bool QVAQAudioRecorder::isRunning() const {
  std::lock_guard<std::mutex> g(mutex_);
  return is_running_;
}

long QVAQAudioRecorder::start() {
  if (!queue_) return QVAudioRecorderErrorInitError;
  const int32_t status = queue_->Start();
  if (status != 0) return status;
  std::lock_guard<std::mutex> g(mutex_);
  is_running_ = true;
  stream_file_path_ = platform::AppDocuments() + "/audio.pcm";
  // The file is optional: if it can't be opened, start still returns 0 and handleInputData skips
  // the write. O_TRUNC discards the previous recording.
  const int fd = open(stream_file_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  file_handle_ = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (file_handle_ == nullptr && fd >= 0) close(fd);
  return 0;
}

long QVAQAudioRecorder::stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Cleared before the queue stops, so buffers arriving meanwhile are not enqueued again. The
    // lock is released before Stop because the callback takes the same mutex.
    is_running_ = false;
  }
  const int32_t status = queue_ ? queue_->Stop(true) : 0;
  std::lock_guard<std::mutex> g(mutex_);
  if (file_handle_ != nullptr) {
    fflush(file_handle_);
    fclose(file_handle_);
    file_handle_ = nullptr;
  }
  return status;
}

void QVAQAudioRecorder::AQInputCallback(void* user, platform::AudioQueue*,
                                        platform::AudioQueueBuffer* buffer,
                                        const platform::AudioTimeStamp* start_time,
                                        uint32_t packets) {
  if (packets > 0)
    static_cast<QVAQAudioRecorder*>(user)->handleInputData(buffer, start_time, packets);
}

void QVAQAudioRecorder::handleInputData(platform::AudioQueueBuffer* buffer,
                                        const platform::AudioTimeStamp* start_time,
                                        uint32_t packets) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (file_handle_ != nullptr)
      fwrite(buffer->audio_data, 1, buffer->audio_data_byte_size, file_handle_);
  }
  auto block = platform::BlockBuffer::WithMemory(buffer->audio_data, buffer->audio_data_byte_size);
  std::shared_ptr<platform::SampleBuffer> sample;
  const int32_t rate = static_cast<int32_t>(desc_.sample_rate);
  // With one frame per packet, 1024 packets give 1024 frames; a sample_time of 32000 at rate 16000
  // means 2 seconds.
  int32_t status = platform::SampleBuffer::CreateAudio(
      block, format_, packets * desc_.frames_per_packet,
      platform::MediaTime::Make(static_cast<int64_t>(start_time->sample_time), rate), &sample);
  if (status == 0 && !sample) status = static_cast<int32_t>(QVAudioRecorderErrorSampleBuffer);
  auto delegate = delegate_.lock();
  if (status != 0) {
    checkRetBlock(status, QVMediaSessionAudioRecordErrorDomain);
    if (delegate) delegate->recorderDidReceivedError(this, status);
    return;  // this buffer is not enqueued again
  }
  if (delegate) delegate->recorderDidReceivedAudioData(this, sample);
  // Given back only after the delegate has returned, since from here on the queue may fill the
  // buffer with new audio.
  if (isRunning()) queue_->EnqueueBuffer(buffer);
}
