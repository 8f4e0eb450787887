/*
 * Turns captured sample buffers into H.264 NAL units for a delegate, through a platform
 * compression session. encode() compares the picture size with the current source size on the
 * caller's thread, restarts the session if needed and queues the sample; encodeOnQueue() feeds the
 * session, which answers through outputCallback() and output(). Starting, stopping, rate changes
 * and encoding run on one serial queue shared by all encoders, so session_ is used by one task at
 * a time. Settings are kept in fields and applied to each new session at start.
 */
#include "media/qv_video_h264_encoder.h"

#include <atomic>

#include "media/qv_video_talk_log.h"
#include "media/qvrtc_media_session_defines.h"

namespace {

long Check(long code) { return checkRetBlock(code, QVMediaSessionVideoEncodeErrorDomain); }

// Shared by every encoder: SEI units and delivered units, for the sparse log lines.
std::atomic<uint64_t> g_nal_count{0};

constexpr const char* kStart = "-[QVVideoH264Encoder start]";
constexpr const char* kStop = "-[QVVideoH264Encoder stop]";
constexpr const char* kEncode = "-[QVVideoH264Encoder encode:]";
constexpr const char* kOutput = "didCompressH264";

// Runs `work` on the work queue and waits, or at once when already there.
template <class F>
long OnWorkQueue(F&& work) {
  long result = 0;
  const auto& q = QVVideoH264Encoder::workQueue();
  // Waiting on a serial queue from one of its own tasks would never return. The destructor can get
  // here that way, when a queued encode task drops the last reference.
  if (q->IsCurrent()) {
    result = work();
  } else {
    q->Sync([&] { result = work(); });
  }
  return result;
}

}  // namespace

// A null param means a default-constructed one. No session exists yet: start() or the first
// encode() makes it.
std::shared_ptr<QVVideoH264Encoder> QVVideoH264Encoder::initWithEncodeParam(
    const std::shared_ptr<QVRTCVideoEncodeParam>& param,
    std::weak_ptr<QVVideoH264EncoderDelegate> delegate) {
  std::shared_ptr<QVVideoH264Encoder> e(new QVVideoH264Encoder());
  const QVRTCVideoEncodeParam p = param ? *param : QVRTCVideoEncodeParam();
  e->dst_pixel_width_ = static_cast<int32_t>(p.pixelWidth());
  e->dst_pixel_height_ = static_cast<int32_t>(p.pixelHeight());
  e->encode_key_frame_interval_ = p.encodeKeyFrameInterval();
  e->average_target_bps_ = static_cast<int32_t>(p.averageBPS());
  e->max_bps_allowed_ = static_cast<int32_t>(p.maxBPS());
  e->max_bps_allowed_original_ = static_cast<uint32_t>(e->average_target_bps_.load());
  e->fps_ = static_cast<int32_t>(p.fps());
  e->delegate_ = std::move(delegate);
  return e;
}

QVVideoH264Encoder::~QVVideoH264Encoder() {
  // The session's callbacks carry this object's address: none may run after it is gone.
  OnWorkQueue([this] {
    if (session_) session_->Invalidate();
    session_.reset();
    return 0L;
  });
}

const std::shared_ptr<platform::DispatchQueue>& QVVideoH264Encoder::workQueue() {
  static const std::shared_ptr<platform::DispatchQueue> q =
      platform::DispatchQueue::CreateSerial("qvrtc.h264-encoder.work");
  return q;
}

long QVVideoH264Encoder::start() {
  return OnWorkQueue([this] { return startOnQueue(); });
}

long QVVideoH264Encoder::stop() {
  return OnWorkQueue([this] { return stopOnQueue(); });
}

// Runs on the work queue. status holds the first failure and the later setup steps are skipped
// once it is set. The caller sees just QVVideoEncoderErrorStart, while the precise code goes
// through Check.
long QVVideoH264Encoder::startOnQueue() {
  long status = 0;
  platform::SourceImageAttributes source;
  const bool have_source =
      src_pixel_width_ >= 1 && src_pixel_height_ >= 1 && src_pixel_format_ != 0;
  if (have_source) source = {src_pixel_format_, src_pixel_width_, src_pixel_height_};
  int32_t width = src_pixel_width_, height = src_pixel_height_;
  // The target size wins only when both sides are set: 640x360 is used as it stands, 640x0 falls
  // back to the source size.
  if (dst_pixel_width_ > 0 && dst_pixel_height_ > 0) {
    width = dst_pixel_width_;
    height = dst_pixel_height_;
  }
  if (width <= 0 || height <= 0) status = Check(QVVideoEncoderErrorNoSize);
  std::shared_ptr<platform::CompressionSession> session;
  if (status == 0) {
    status = Check(platform::CompressionSession::Create(width, height, platform::kVideoCodecH264,
                                                        have_source ? &source : nullptr,
                                                        &outputCallback, this, &session));
  }
  // The key frame interval is handed over in frames: an interval of 2 at the fallback rate of 15
  // becomes 30.
  const int64_t rate = fps_ < 1 ? 15 : fps_;
  auto set = [&](const char* key, platform::CompressionPropertyValue v) {
    // The status test also keeps a null session from being used when there was no size or the
    // creation failed.
    if (status == 0) status = Check(session->SetProperty(key, v));
  };
  set(platform::kVTCompressionPropertyKey_RealTime, true);
  set(platform::kVTCompressionPropertyKey_ProfileLevel,
      std::string(platform::kVTProfileLevel_H264_Baseline_AutoLevel));
  set(platform::kVTCompressionPropertyKey_ExpectedFrameRate,
      static_cast<int64_t>(static_cast<int32_t>(rate)));
  set(platform::kVTCompressionPropertyKey_MaxKeyFrameInterval,
      static_cast<int64_t>(static_cast<int32_t>(encode_key_frame_interval_ * rate)));
  if (average_target_bps_ > 0) {
    set(platform::kVTCompressionPropertyKey_AverageBitRate,
        static_cast<int64_t>(average_target_bps_.load()));
  }
  // The limit is a pair of bytes and seconds, so 800000 bits per second becomes 100000 bytes in 1
  // second.
  if (max_bps_allowed_ > 0) {
    set(platform::kVTCompressionPropertyKey_DataRateLimits,
        std::vector<int64_t>{max_bps_allowed_ / 8, 1});
  }
  set(platform::kVTCompressionPropertyKey_AllowFrameReordering, false);
  if (status == 0) status = Check(session->PrepareToEncodeFrames());
  // session_ is set only after all the steps took; a half-configured session is invalidated
  // instead.
  if (status == 0) {
    session_ = std::move(session);
    is_running_ = true;
    QV_FLOG(1, kStart, "QVVideoH264Encoder 视频编码器创建.");
  } else if (session) {
    session->Invalidate();
  }
  return status != 0 ? QVVideoEncoderErrorStart : 0;
}

// Having no session is no error, so a repeated stop returns 0.
long QVVideoH264Encoder::stopOnQueue() {
  if (!session_) return 0;
  long status = 0;
  if (!is_running_) {
    status = Check(QVVideoEncoderErrorNotRunning);
  } else {
    // Pending frames come out during this call, and output() drops whatever arrives while
    // is_running_ is false. The flag is therefore cleared only afterwards.
    session_->CompleteFrames(platform::MediaTime::Invalid());
  }
  session_->Invalidate();
  session_.reset();
  is_running_ = false;
  QV_FLOG(1, kStop, "QVVideoH264Encoder 视频编码器释放");
  return status;
}

// A return of 0 means the sample was queued, not that it was encoded; later failures go to the log
// or the delegate. The first call starts the encoder by itself.
long QVVideoH264Encoder::encode(const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (!sample) return Check(QVVideoEncoderErrorNoSample);
  const auto& image = sample->image_buffer();
  const uint32_t format = image ? image->format() : 0;
  const int32_t width = image ? image->width() : 0;
  const int32_t height = image ? image->height() : 0;
  if (!is_running_ || width != src_pixel_width_ || height != src_pixel_height_) {
    src_pixel_format_ = format;
    src_pixel_width_ = width;
    src_pixel_height_ = height;
    // Stop and start run as one task, after the samples queued before it, so those are still
    // encoded by the old session.
    const long r = OnWorkQueue([this] {
      if (is_running_) stopOnQueue();
      return startOnQueue();
    });
    if (r != 0) return r;
  }
  // The task owns a reference, so the encoder outlives its queued samples.
  workQueue()->Async([self = shared_from_this(), sample] { self->encodeOnQueue(sample); });
  return 0;
}

void QVVideoH264Encoder::encodeOnQueue(const std::shared_ptr<platform::SampleBuffer>& sample) {
  // A stop may have run between encode() and this task.
  if (!is_running_ || !session_) {
    QV_FLOG(1, kEncode, "QVVideoH264Encoder 视频编码器未启动");
    return;
  }
  const auto& image = sample->image_buffer();
  // Reads and clears the request in one step, so one that is made meanwhile stays set for the next
  // frame.
  const bool force = force_key_frame_.exchange(false);
  uint32_t flags = 0;
  // This value stays when there is no image or the lock fails, so both cases take the error path
  // below.
  int32_t status = platform::kVTParameterErr;
  if (image && image->Lock(0) == platform::kMediaBufferNoErr) {
    status = session_->EncodeFrame(image, sample->presentation_time(), sample->duration(), force,
                                   nullptr, &flags);
    image->Unlock(0);
  }
  Check(status);
  if (status == platform::kVTInvalidSessionErr) {
    // The platform dropped the session (e.g. the app went to the background): make a new one.
    platform::MainQueue::Shared()->Async([weak = weak_from_this()] {
      // The weak reference lets the encoder go away before the restart comes up. The frame that
      // met the invalid session is not encoded again.
      if (auto self = weak.lock()) {
        self->stop();
        self->start();
      }
    });
  } else if (status != 0) {
    if (auto d = delegate()) d->encoderDidReceiveError(this, status);
  } else if (flags & platform::kVTEncodeInfo_FrameDropped) {
    QV_FLOG(0, kEncode, "QVVideoEncoder Error : kVTEncodeInfo_FrameDropped");
  }
}

void QVVideoH264Encoder::outputCallback(void* encoder, void*, int32_t status, uint32_t,
                                        const std::shared_ptr<platform::SampleBuffer>& sample) {
  // `encoder` is the `this` given to Create in startOnQueue().
  static_cast<QVVideoH264Encoder*>(encoder)->output(status, sample);
}

void QVVideoH264Encoder::output(int32_t status, const std::shared_ptr<platform::SampleBuffer>& s) {
  if (Check(status) != 0) return;
  if (!is_running_) {
    Check(QVVideoEncoderErrorNotRunning);
    return;
  }
  if (!s || !s->data_buffer()) {
    Check(QVVideoEncoderErrorDataNotReady);
    return;
  }
  const bool key = !s->Attachment(platform::kSampleAttachmentNotSync);
  // These are views, not copies, and nal below points into the sample's data buffer. A delegate
  // that needs the bytes after the call has to copy them.
  QVDataView sps, pps;
  if (key) {
    const auto& fd = s->format_description();
    if (!fd) {
      Check(platform::kMediaBufferErrBadFormat);
      return;
    }
    int prefix = 0;
    // Set 0 is the SPS and set 1 the PPS. The prefix size read here is kept for the delta frames
    // that follow.
    int32_t r = fd->GetH264ParameterSet(0, &sps.bytes, &sps.length, nullptr, &prefix);
    if (r == 0) r = fd->GetH264ParameterSet(1, &pps.bytes, &pps.length, nullptr, nullptr);
    if (Check(r) != 0) return;
    nal_unit_header_length_ = prefix;
  }
  uint8_t* data = nullptr;
  size_t total = 0;
  if (s->data_buffer()->GetDataPointer(0, nullptr, &total, &data) != 0) {
    Check(QVVideoEncoderErrorDataPointer);
    return;
  }
  const size_t prefix = static_cast<size_t>(nal_unit_header_length_.load());
  if (prefix == 0 || prefix > 4) {
    // Only a key frame tells the prefix size; the platform starts every session with one.
    QV_FLOG(1, kOutput, "H.264 output before the first key frame dropped");
    return;
  }
  if (total == prefix) return;
  auto d = delegate();
  size_t p = 0;
  while (p + prefix < total) {
    uint64_t len = 0;
    // Each unit follows its big-endian length: with the 4-byte prefix 00 00 00 05, len is 5 and
    // the next unit's prefix starts 9 bytes on.
    for (size_t i = 0; i < prefix; ++i) len = len << 8 | data[p + i];
    // The subtraction cannot wrap, because the loop condition keeps p + prefix below total. A zero
    // length is refused since nal[0] is read next. Units earlier in the sample have been delivered
    // by then.
    if (len == 0 || len > total - p - prefix) {
      QV_FLOG(0, kOutput, "H.264 NAL length %llu beyond the sample", (unsigned long long)len);
      return;
    }
    const uint8_t* nal = data + p + prefix;
    // The low five bits are the unit type: 0x65 gives 5, a key picture slice, and 0x06 gives 6,
    // SEI, which is not delivered.
    if ((nal[0] & 0x1F) == 6) {
      if (g_nal_count.fetch_add(1) % 10 == 0) QV_FLOG(1, kOutput, "H.264 Nal type is SEI");
    } else {
      const uint64_t before = g_nal_count.fetch_add(1);
      if (before % 100 == 0 || (key && (before + 1) % 5 == 0)) {
        QV_FLOG(1, kOutput, "H.264 Delegate Data:%lu, SPS&PPS:%s, isKeyFrame:%s",
                static_cast<unsigned long>(len), sps && pps ? "YES" : "NO", key ? "YES" : "NO");
      }
      // A sample with several units leads to several calls with the same time and parameter sets;
      // for a delta frame both sets are empty.
      if (d) {
        d->encoderDidReceiveSPS(this, sps, pps, QVDataView{nal, static_cast<size_t>(len)},
                                s->presentation_time().milliseconds(), key);
      }
    }
    p += prefix + len;
  }
}

long QVVideoH264Encoder::setMaxBPS(int32_t bps) {
  if (bps <= 0) {
    Check(-1);
    return Check(QVVideoEncoderErrorSetMaxBPS);
  }
  return OnWorkQueue([this, bps] {
    // Stored before the session is asked, so the next start uses the value even if there is no
    // session now or the session refuses it.
    max_bps_allowed_ = bps;
    if (!session_) return 0L;
    const int32_t r = Check(session_->SetProperty(
        platform::kVTCompressionPropertyKey_DataRateLimits, std::vector<int64_t>{bps / 8, 1}));
    return r != 0 ? Check(QVVideoEncoderErrorSetMaxBPS) : 0L;
  });
}

long QVVideoH264Encoder::setAverageBPS(int32_t bps) {
  if (bps <= 0) return Check(QVVideoEncoderErrorSetAverageBPS);
  return OnWorkQueue([this, bps] {
    average_target_bps_ = bps;
    if (!session_) return 0L;
    // This property takes bits per second, so unlike the data rate limit it is not divided by 8.
    const int32_t r = Check(session_->SetProperty(
        platform::kVTCompressionPropertyKey_AverageBitRate, static_cast<int64_t>(bps)));
    return r != 0 ? Check(QVVideoEncoderErrorSetAverageBPS) : 0L;
  });
}
