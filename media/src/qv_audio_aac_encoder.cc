/*
 * Encodes PCM sample buffers to AAC on a worker thread and hands each packet on behind an ADTS
 * header. encodeSampleBuffer makes the converter and starts the worker when needed, then queues
 * PCM in pcm_data_ and wakes the worker. The worker asks the converter for one packet at a time,
 * and the converter pulls its input back through inputDataProc, which waits on condition_ until
 * enough PCM is queued. stopEncoding clears running_ and broadcasts, so that both the worker loop
 * and a waiting pull can end.
 */
#include "media/qv_audio_aac_encoder.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_session_defines.h"
#include "thread_end.h"

namespace {
constexpr const char* kThread = "-[QVAudioAACEncoder _encoderThread:]";
// In bits per second: with 16 kHz input a 1024-sample packet lasts 64 ms, so packets average 32000
// * 0.064 / 8 = 256 bytes.
constexpr uint32_t kAacBitrate = 32000;
// The size log runs on the first frame and every 100th after, counted for the process.
std::atomic<uint64_t> g_frames_logged{0};

long Check(long code) { return checkRetBlock(code, QVMediaSessionAudioEncodeErrorDomain); }
}  // namespace

QVAudioAACEncoder::QVAudioAACEncoder() : aac_buffer_(aac_buffer_size_, 0) {}

QVAudioAACEncoder::~QVAudioAACEncoder() {
  stopEncoding();
  qvmedia_internal::JoinOrDetach(thread_);
}

// The ADTS frame length counts the 7 header bytes too and is split over three bytes: the top 2
// bits, the middle 8, the low 3. For a 200-byte packet f is 207, so the fourth byte is 0x40, the
// fifth 207 >> 3 = 0x19, and the sixth (7 << 5) | 0x1F = 0xFF.
std::array<uint8_t, 7> QVAudioAACEncoder::adtsDataForPacketLength(size_t packet_length) {
  const size_t f = packet_length + 7;
  return {0xFF,
          0xF9,
          0x60,
          static_cast<uint8_t>(0x40 + ((f >> 11) & 0x3)),
          static_cast<uint8_t>((f >> 3) & 0xFF),
          static_cast<uint8_t>(((f & 7) << 5) | 0x1F),
          0xFC};
}

std::unique_ptr<platform::AudioConverter> QVAudioAACEncoder::initEncoderFromSampleBuffer(
    const std::shared_ptr<platform::SampleBuffer>& sample) {
  const auto& format = sample->format_description();
  const platform::AudioStreamBasicDescription* in = format ? format->audio() : nullptr;
  if (in == nullptr) return nullptr;
  platform::AudioStreamBasicDescription out{};
  out.sample_rate = in->sample_rate;
  out.format_id = platform::kAudioFormatMPEG4AAC;
  out.format_flags = platform::kMPEG4ObjectAACLowComplexity;
  out.frames_per_packet = 1024;
  out.channels_per_frame = 1;
  // The software AAC encoder: subtype aac from the platform's software maker.
  platform::AudioClassDescription chosen{};
  bool found = false;
  for (const auto& c : platform::AudioFormatEncoders(platform::kAudioFormatMPEG4AAC)) {
    if (c.subtype == platform::kAudioFormatMPEG4AAC &&
        c.manufacturer == platform::kAppleSoftwareAudioCodecManufacturer) {
      chosen = c;
      found = true;
      break;
    }
  }
  if (!found) return nullptr;
  std::unique_ptr<platform::AudioConverter> converter;
  if (Check(platform::AudioConverter::NewSpecific(*in, out, &chosen, 1, &converter)) != 0) {
    return nullptr;
  }
  const uint32_t bps = kAacBitrate;
  if (Check(converter->SetProperty(platform::kAudioConverterEncodeBitRate, sizeof bps, &bps)) !=
      0) {
    return nullptr;
  }
  // Set only once the converter is complete. The queue limit and the sample-count-to-time sums
  // both use this rate, so it has to match the PCM that is queued.
  sample_rate_ = static_cast<int32_t>(in->sample_rate);
  return converter;
}

long QVAudioAACEncoder::encodeSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (!sample) return Check(QVAudioEncoderErrorNoDataBuffer);
  // is_runing_ decides here whether a start is needed, while running_ is the flag the worker and
  // inputDataProc loop on. The converter outlives a stop, so a restart reuses it with the input
  // format it was made for.
  if (!is_runing_) {
    if (!audio_converter_) {
      audio_converter_ = initEncoderFromSampleBuffer(sample);
      if (!audio_converter_) return Check(QVAudioEncoderErrorCreate);
    }
    qvmedia_internal::RestartWorker(
        condition_, thread_, running_,
        [this] {
          pcm_data_.Clear();
          is_runing_ = true;
          return true;
        },
        [this] { _encoderThread(); });
  }
  uint8_t* bytes = nullptr;
  size_t total = 0;
  if (const long status = SamplePcm(sample, &bytes, &total); status != 0) return Check(status);
  std::lock_guard<platform::Condition> g(condition_);
  // Latency stays under about a second: the oldest PCM beyond it goes.
  QueueOneSecond(&pcm_data_, bytes, total, sample_rate_);
  // This is the end time of the newest queued sample. inputDataProc counts back from it, so it
  // must change under the same lock as the queue.
  pst_time_of_latest_sample_ =
      platform::MediaTimeAdd(sample->presentation_time(), sample->duration());
  condition_.Broadcast();
  return 0;
}

void QVAudioAACEncoder::stopEncoding() {
  if (!is_runing_) return;
  {
    std::lock_guard<platform::Condition> g(condition_);
    running_ = false;
    is_runing_ = false;
    pcm_data_.Clear();
    setDelegate({});
    condition_.Broadcast();
  }
  // The join comes after the lock is released, since the worker needs condition_ to see that
  // running_ is false. A stop made from a callback on the worker itself skips the join, because a
  // thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int32_t QVAudioAACEncoder::inInputDataProc(platform::AudioConverter*, uint32_t* io_packets,
                                           platform::AudioBufferList* io_data,
                                           platform::AudioStreamPacketDescription**, void* user) {
  return static_cast<QVAudioAACEncoder*>(user)->inputDataProc(io_packets, io_data);
}

int32_t QVAudioAACEncoder::inputDataProc(uint32_t* io_packets, platform::AudioBufferList* io_data) {
  // One packet of linear PCM is one 16-bit mono sample, so a request for 1024 packets needs 2048
  // bytes.
  const size_t needed = static_cast<size_t>(*io_packets) * 2;
  int64_t pts_ms = 0;
  bool handed = false;
  {
    std::unique_lock<platform::Condition> lock(condition_);
    while (running_) {
      if (pcm_data_.size() >= needed) {
        // The time of the oldest queued sample, worked out before Drop shortens the queue. At 16
        // kHz, 3200 queued bytes are 1600 samples or 100 ms, so a newest end of 5000 ms gives 4900
        // ms.
        pts_of_current_encoding_ = platform::MediaTimeSubtract(
            pst_time_of_latest_sample_,
            platform::MediaTime::Make(static_cast<int64_t>(pcm_data_.size() / 2), sample_rate_));
        if (pcm_buffer_.size() < needed) {
          pcm_buffer_.resize(needed);
          pcm_buffer_size_ = static_cast<uint32_t>(needed);
        }
        // The converter reads the block after this method has returned and the lock is free, when
        // the capture side may already be changing pcm_data_. The copy in pcm_buffer_ stays put
        // until the next pull.
        memcpy(pcm_buffer_.data(), pcm_data_.data(), needed);
        pcm_data_.Drop(needed);
        io_data->number_buffers = 1;
        io_data->buffers[0].number_channels = 1;
        io_data->buffers[0].data_byte_size = static_cast<uint32_t>(needed);
        io_data->buffers[0].data = pcm_buffer_.data();
        pts_ms = pts_of_current_encoding_.milliseconds();
        handed = true;
        break;
      }
      condition_.Wait();
    }
  }
  // Reached when running_ was cleared during the wait. Zero packets with a zero status mean the
  // end of input, so FillComplexBuffer returns and the worker can see the stop.
  if (!handed) {
    *io_packets = 0;
    return 0;
  }
  if (auto d = delegate()) d->audioEncoderWillEncodeData(this, pcm_buffer_.data(), needed, pts_ms);
  return 0;
}

void QVAudioAACEncoder::_encoderThread() {
  QV_FLOG(1, kThread, "Encode Thread Started");
  for (;;) {
    {
      std::lock_guard<platform::Condition> g(condition_);
      if (!running_) break;
    }
    memset(aac_buffer_.data(), 0, aac_buffer_.size());
    platform::AudioBufferList out{};
    out.number_buffers = 1;
    // Rebuilt on each pass because data_byte_size goes in as the capacity and comes back as the
    // number of bytes written.
    out.buffers[0] = platform::AudioBuffer{1, aac_buffer_size_, aac_buffer_.data()};
    platform::AudioStreamPacketDescription desc{};
    uint32_t packets = 1;
    const int32_t status = audio_converter_->FillComplexBuffer(&QVAudioAACEncoder::inInputDataProc,
                                                               this, &packets, &out, &desc);
    std::shared_ptr<std::vector<uint8_t>> frame;
    platform::MediaTime time = platform::MediaTime::Invalid();
    if (status == 0 && packets > 0) {
      const size_t raw = out.buffers[0].data_byte_size;
      const auto header = adtsDataForPacketLength(raw);
      // One allocation for the header and the payload.
      frame = std::make_shared<std::vector<uint8_t>>();
      frame->reserve(header.size() + raw);
      frame->insert(frame->end(), header.begin(), header.end());
      frame->insert(frame->end(), aac_buffer_.data(), aac_buffer_.data() + raw);
      {
        // The input callback ran inside FillComplexBuffer on this thread, so this is the time of
        // the last PCM block the converter pulled.
        std::lock_guard<platform::Condition> g(condition_);
        time = pts_of_current_encoding_;
      }
      if (g_frames_logged.fetch_add(1) % 100 == 0) {
        QV_FLOG(1, kThread, "AAC Data Size : %lu", static_cast<unsigned long>(frame->size()));
      }
    }
    if (Check(status) != 0) {
      if (auto d = delegate()) d->audioEncoderDidReceiveError(this, QVAudioEncoderErrorEncode);
      continue;
    }
    if (!frame) continue;  // the stop ended the conversion without a packet
    // stopEncoding clears the delegate under this same lock, so a finished frame is either
    // delivered before the stop or not delivered.
    std::lock_guard<platform::Condition> g(condition_);
    if (auto d = delegate()) d->audioEncoderDidEncodedData(this, frame, time.milliseconds());
  }
}
