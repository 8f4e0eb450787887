/*
 * Encodes NV12 pictures to H.264 with x264 and hands each result to a callback on a serial queue.
 * A session gathers properties first; the prepare call or the first encoded picture opens the
 * encoder from them, after which the rate settings can still change it. Encoding runs on the
 * caller's thread under the session's mutex: a picture's timing waits in a list under a running
 * index, and the index x264 returns with its output finds that timing again. Deliveries are queued
 * under the mutex but run without it, so a callback may call the session.
 */
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

extern "C" {
#include <x264.h>
}

#include "platform/block_buffer.h"
#include "platform/dispatch_queue.h"
#include "platform/format_description.h"
#include "platform/image.h"
#include "platform/video_encoder.h"

namespace platform {

namespace {

// Test faults, shared by the sessions of the process; a count says how many more calls, frames or
// outputs are hit, and at zero nothing is altered.
std::atomic<int32_t> g_inject_status{0};
std::atomic<int> g_inject_status_count{0};
std::atomic<int> g_inject_drop_count{0};
std::atomic<int> g_inject_not_sync_count{0};
std::atomic<int64_t> g_created{0};

// Takes one from an injected fault's count when any is left.
bool TakeOne(std::atomic<int>* count) {
  // A failed exchange reloads n, so the loop judges the fresh count: with 1 left and two threads
  // taking, one gets true, the other sees 0 and gets false.
  int n = count->load();
  while (n > 0) {
    if (count->compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

bool IsNv12(uint32_t format) { return format == kPixelFormat420v || format == kPixelFormat420f; }

// Kilobits from bits, at least 1.
int Kbits(int64_t bits) {
  // Rounds to the nearest kilobit: 1499 gives 1, 1500 gives 2. The lower bound matters because 400
  // would round to 0, which x264 reads as a rate limit switched off.
  return static_cast<int>(std::clamp<int64_t>((bits + 500) / 1000, 1, INT32_MAX));
}

// What is kept of a picture from its submission to its output. x264 sees just the index, as its
// pts; the media times and the caller's ref stay here.
struct Pending {
  int64_t index;
  MediaTime presentation, duration;
  void* ref;
};

}  // namespace

// The fields above the mutex are set in Create before the session is handed out and do not change
// afterwards, so they are read without the lock.
struct CompressionSession::Impl {
  int32_t width = 0, height = 0;
  SourceImageAttributes source;
  CompressionOutputCallback callback = nullptr;
  void* output_ref = nullptr;

  mutable std::mutex mutex;  // everything below; the callback runs without it
  std::map<std::string, CompressionPropertyValue> properties;
  // Null until Open succeeds and again after Close; SetProperty takes non-null to mean that the
  // settings are fixed.
  x264_t* encoder = nullptr;
  // The parameters as the encoder itself reports them, the starting point for a later rate change.
  x264_param_t param{};
  std::shared_ptr<FormatDescription> format;
  std::deque<Pending> pending;
  int64_t next_index = 0;
  bool invalid = false;
  std::shared_ptr<PixelBuffer> scaled;  // reused while the sizes stay
  // The average changed while encoding: x264's ABR weighs its whole history, so it would take
  // many seconds to follow; the VBV rate follows the average (within the limit) instead.
  bool average_changed = false;
  // x264's identifying SEI, sent ahead of the first picture as its own encoder would.
  std::vector<uint8_t> first_sei;

  // Serial, so callbacks run one at a time and in the order they were posted.
  std::shared_ptr<DispatchQueue> output_queue;
  // Cleared by Invalidate; queued deliveries look at it before calling out.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // The get cannot meet another kind: SetProperty stores these keys only with an int64_t.
  int64_t IntProperty(const char* key, int64_t fallback) const {
    auto it = properties.find(key);
    if (it == properties.end()) return fallback;
    return std::get<int64_t>(it->second);
  }

  // Rate control from the average bit rate and the data-rate limit.
  void ApplyRate(x264_param_t* p) const {
    const int64_t average = IntProperty(kVTCompressionPropertyKey_AverageBitRate, 0);
    // SetProperty refuses averages of 0 or less, so 0 here means none was set, and the encoder
    // then holds a constant quality instead of a rate.
    if (average > 0) {
      p->rc.i_rc_method = X264_RC_ABR;
      p->rc.i_bitrate = Kbits(average);
    } else {
      p->rc.i_rc_method = X264_RC_CRF;
      p->rc.f_rf_constant = 23;
    }
    // Cleared first because p may carry the limits in effect; with no limit set, or an empty list,
    // both stay 0.
    p->rc.i_vbv_max_bitrate = 0;
    p->rc.i_vbv_buffer_size = 0;
    auto it = properties.find(kVTCompressionPropertyKey_DataRateLimits);
    if (it != properties.end()) {
      const auto& limits = std::get<std::vector<int64_t>>(it->second);
      if (limits.size() >= 2) {
        // The first pair counts. {250000, 2} is 2000000 bits in 2 seconds: a buffer of 2000
        // kilobits refilled at 1000 kilobits per second. The divisor is positive because
        // SetProperty refuses anything else.
        const int64_t bits = limits[0] * 8;
        p->rc.i_vbv_max_bitrate = Kbits(bits / limits[1]);
        p->rc.i_vbv_buffer_size = Kbits(bits);
        // With a limit of 1000 kilobits per second, a new average of 600000 lowers the VBV rate to
        // 600, while one of 3000000 leaves it at 1000.
        if (average_changed && average > 0) {
          p->rc.i_vbv_max_bitrate = std::min(p->rc.i_vbv_max_bitrate, Kbits(average));
        }
      }
    }
  }

  // Called with the mutex held. The encoder is stored only at the end, so after a failure it is
  // still null and the next prepare or encode call tries again.
  int32_t Open() {
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) {
      return kVTCouldNotFindVideoEncoderErr;
    }
    p.i_log_level = X264_LOG_NONE;
    // One slice per picture on one thread: the output does not depend on the machine.
    p.i_threads = 1;
    // The zerolatency tune turns sliced threads on, so this has to come after the preset.
    p.b_sliced_threads = 0;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_NV12;
    p.vui.b_fullrange = source.pixel_format == kPixelFormat420f;
    // 30 when unset; SetProperty lets 0 through, and it is raised to 1 here because the rate is
    // also the timebase's denominator.
    const int64_t rate =
        std::max<int64_t>(1, IntProperty(kVTCompressionPropertyKey_ExpectedFrameRate, 30));
    p.i_fps_num = static_cast<uint32_t>(rate);
    p.i_fps_den = 1;
    // One tick lasts one frame, so the running index serves as pts: at 30 frames per second, index
    // 60 stands for second 2.
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<uint32_t>(rate);
    p.b_vfr_input = 0;
    // Unset or 0 means no periodic key frames.
    const int64_t keyint = IntProperty(kVTCompressionPropertyKey_MaxKeyFrameInterval, 0);
    p.i_keyint_max = keyint > 0 ? static_cast<int>(std::min<int64_t>(keyint, INT32_MAX))
                                : X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = std::min(p.i_keyint_min, p.i_keyint_max);
    p.i_bframe = 0;
    p.b_annexb = 0;  // 4-byte big-endian lengths in place of start codes
    // The parameter sets travel in the format description built below, not in front of each key
    // frame.
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    ApplyRate(&p);
    // Applied last, since it switches off what the preset enabled and baseline forbids, such as
    // CABAC and the 8x8 transform.
    if (x264_param_apply_profile(&p, "baseline") < 0) return kVTParameterErr;
    x264_t* enc = x264_encoder_open(&p);
    if (enc == nullptr) return kVTCouldNotFindVideoEncoderErr;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(enc, &nals, &count) < 0) {
      x264_encoder_close(enc);
      return kVTVideoEncoderMalfunctionErr;
    }
    std::vector<std::vector<uint8_t>> sets;
    for (int i = 0; i < count; ++i) {
      // Kept with its 4 length bytes, because it is later put into a sample as it stands. The
      // parameter sets below lose theirs: the description takes bare units, so a payload of 27
      // bytes gives a set of 23.
      if (nals[i].i_type == NAL_SEI) {
        first_sei.assign(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
      }
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      if (nals[i].i_payload <= 4) continue;
      sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    std::shared_ptr<FormatDescription> fd;
    if (FormatDescription::CreateH264(sets, 4, width, height, &fd) != kMediaBufferNoErr) {
      x264_encoder_close(enc);
      return kVTVideoEncoderMalfunctionErr;
    }
    // Read back because x264 may have adjusted what it was given on opening.
    x264_encoder_parameters(enc, &param);
    encoder = enc;
    format = std::move(fd);
    return kVTNoErr;
  }

  void Close() {
    if (encoder != nullptr) x264_encoder_close(encoder);
    encoder = nullptr;
  }

  // Hands one encoded picture to the callback thread. Under the mutex.
  void Deliver(x264_nal_t* nals, int count, int frame_size, const x264_picture_t& out) {
    // A size of 0 means x264 is holding the picture back; its entry stays in the pending list for
    // a later call.
    if (frame_size <= 0 || count <= 0) return;
    // Used as it is, with invalid times and a null ref, if no entry carries the output's index.
    Pending timing{out.i_pts, MediaTime::Invalid(), MediaTime::Invalid(), nullptr};
    // Without B frames outputs come in input order, so older entries can go. With 4, 5 and 6
    // waiting and output 5, entries 4 and 5 are removed, 5 gives the timing and 6 stays.
    while (!pending.empty() && pending.front().index <= out.i_pts) {
      if (pending.front().index == out.i_pts) timing = pending.front();
      pending.pop_front();
    }
    // x264 writes the units of one picture back to back.
    std::vector<uint8_t> bytes;
    bytes.reserve(first_sei.size() + static_cast<size_t>(frame_size));
    // Goes into the same sample as the first key frame, and is emptied so that later key frames do
    // not repeat it.
    if (out.b_keyframe) {
      bytes = std::move(first_sei);
      first_sei.clear();
    }
    // Copied, because the payload is x264's own memory and lasts only until the next encoder call.
    bytes.insert(bytes.end(), nals[0].p_payload, nals[0].p_payload + frame_size);
    const size_t total = bytes.size();
    auto block = BlockBuffer::Own(std::move(bytes));
    std::shared_ptr<SampleBuffer> sample;
    const SampleTimingInfo info{timing.duration, timing.presentation, MediaTime::Invalid()};
    if (SampleBuffer::CreateReady(std::move(block), format, {total}, info, &sample) !=
        kMediaBufferNoErr) {
      // The callback still hears of the failure, with the frame's ref and no sample.
      Post(timing.ref, kVTVideoEncoderMalfunctionErr, 0, nullptr);
      return;
    }
    // An injected fault is used up by key frames alone: for other frames the first test already
    // decides and the count is not touched.
    if (!out.b_keyframe || TakeOne(&g_inject_not_sync_count))
      sample->SetAttachment(kSampleAttachmentNotSync, true);
    Post(timing.ref, kVTNoErr, 0, std::move(sample));
  }

  void Post(void* ref, int32_t status, uint32_t flags, std::shared_ptr<SampleBuffer> sample) {
    // Captures copies and not the Impl, so a queued delivery does not depend on the session still
    // existing.
    output_queue->Async([alive = alive, cb = callback, out = output_ref, ref, status, flags,
                         sample = std::move(sample)] {
      if (alive->load()) cb(out, ref, status, flags, sample);
    });
  }

  // Waits for the deliveries queued so far (not from the callback thread itself).
  void DrainOutput() {
    // On a serial queue an empty synchronous block runs after all that was queued before it. On
    // the queue's own thread that wait would never end. Call it without the mutex, which a running
    // callback may need.
    if (!output_queue->IsCurrent()) output_queue->Sync([] {});
  }
};

// Checks and stores only; the encoder stays closed so that properties can still be set. On an
// error *out is left as it was.
int32_t CompressionSession::Create(int32_t width, int32_t height, uint32_t codec,
                                   const SourceImageAttributes* source,
                                   CompressionOutputCallback callback, void* output_ref,
                                   std::shared_ptr<CompressionSession>* out) {
  if (out == nullptr || callback == nullptr) return kVTParameterErr;
  if (codec != kVideoCodecH264) return kVTCouldNotFindVideoEncoderErr;
  if (width < 16 || height < 16 || width > 4096 || height > 4096 || width % 2 != 0 ||
      height % 2 != 0) {
    return kVTParameterErr;
  }
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<CompressionSession> s(new CompressionSession());
  s->width_ = width;
  s->height_ = height;
  s->impl_ = std::make_unique<Impl>();
  s->impl_->width = width;
  s->impl_->height = height;
  if (source != nullptr) s->impl_->source = *source;
  s->impl_->callback = callback;
  s->impl_->output_ref = output_ref;
  s->impl_->output_queue = DispatchQueue::CreateSerial("platform.compression-session.output");
  g_created.fetch_add(1);
  *out = std::move(s);
  return kVTNoErr;
}

CompressionSession::~CompressionSession() {
  if (impl_ != nullptr) Invalidate();
}

// The value's kind is checked first, then its range, then whether the key may still change;
// nothing is stored until all three pass.
int32_t CompressionSession::SetProperty(const std::string& key,
                                        const CompressionPropertyValue& value) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> l(d.mutex);
  if (d.invalid) return kVTInvalidSessionErr;
  const bool is_bool = std::holds_alternative<bool>(value);
  const bool is_int = std::holds_alternative<int64_t>(value);
  const bool prepared = d.encoder != nullptr;
  if (key == kVTCompressionPropertyKey_RealTime ||
      key == kVTCompressionPropertyKey_AllowFrameReordering) {
    if (!is_bool) return kVTPropertyNotSupportedErr;
    // Baseline has no B frames: frames leave in input order whatever the setting.
  } else if (key == kVTCompressionPropertyKey_ProfileLevel) {
    if (!std::holds_alternative<std::string>(value)) return kVTPropertyNotSupportedErr;
    if (std::get<std::string>(value) != kVTProfileLevel_H264_Baseline_AutoLevel) {
      return kVTParameterErr;
    }
  } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate ||
             key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
    if (!is_int) return kVTPropertyNotSupportedErr;
    // 0 is accepted for both keys: Open turns it into a rate of 1 and into an unlimited key frame
    // interval.
    if (std::get<int64_t>(value) < 0) return kVTParameterErr;
  } else if (key == kVTCompressionPropertyKey_AverageBitRate) {
    if (!is_int) return kVTPropertyNotSupportedErr;
    if (std::get<int64_t>(value) <= 0) return kVTParameterErr;
  } else if (key == kVTCompressionPropertyKey_DataRateLimits) {
    if (!std::holds_alternative<std::vector<int64_t>>(value)) return kVTPropertyNotSupportedErr;
    const auto& v = std::get<std::vector<int64_t>>(value);
    // Values come in pairs of bytes and seconds. An empty list passes and stands for no limit.
    if (v.size() % 2 != 0) return kVTParameterErr;
    for (int64_t x : v) {
      if (x <= 0) return kVTParameterErr;
    }
  } else {
    return kVTPropertyNotSupportedErr;
  }
  if (prepared && key != kVTCompressionPropertyKey_AverageBitRate &&
      key != kVTCompressionPropertyKey_DataRateLimits &&
      key != kVTCompressionPropertyKey_RealTime) {
    return kVTPropertyReadOnlyErr;  // fixed once the encoder runs
  }
  // Remembered so that a value the encoder refuses can be undone, leaving CopyProperty to report
  // the earlier one, or none.
  CompressionPropertyValue old;
  const bool had = d.properties.count(key) != 0;
  if (had) old = d.properties[key];
  d.properties[key] = value;
  if (prepared && key != kVTCompressionPropertyKey_RealTime) {
    if (key == kVTCompressionPropertyKey_AverageBitRate) d.average_changed = true;
    // Worked out on a copy, so that d.param still describes the running encoder if the change is
    // refused.
    x264_param_t p = d.param;
    d.ApplyRate(&p);
    if (x264_encoder_reconfig(d.encoder, &p) < 0) {
      if (had) {
        d.properties[key] = old;
      } else {
        d.properties.erase(key);
      }
      return kVTParameterErr;
    }
    x264_encoder_parameters(d.encoder, &d.param);
  }
  return kVTNoErr;
}

int32_t CompressionSession::CopyProperty(const std::string& key,
                                         CompressionPropertyValue* value) const {
  // Reports the value as it was set, not what x264 made of it; a null destination gets the same
  // error as a key never set.
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->properties.find(key);
  if (it == impl_->properties.end() || value == nullptr) return kVTPropertyNotSupportedErr;
  *value = it->second;
  return kVTNoErr;
}

// Optional, since EncodeFrame opens the encoder itself, and harmless to repeat; calling it early
// moves the cost of opening ahead of the first picture.
int32_t CompressionSession::PrepareToEncodeFrames() {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->invalid) return kVTInvalidSessionErr;
  if (impl_->encoder != nullptr) return kVTNoErr;
  return impl_->Open();
}

int32_t CompressionSession::EncodeFrame(const std::shared_ptr<PixelBuffer>& image,
                                        MediaTime presentation, MediaTime duration,
                                        bool force_key_frame, void* source_frame_ref,
                                        uint32_t* info_flags) {
  if (info_flags != nullptr) *info_flags = 0;
  Impl& d = *impl_;
  // Comes before any look at the session or image, so an injected status is returned even for an
  // invalidated session.
  if (g_inject_status_count.load() > 0 && TakeOne(&g_inject_status_count)) {
    return g_inject_status.load();
  }
  std::lock_guard<std::mutex> l(d.mutex);
  if (d.invalid) return kVTInvalidSessionErr;
  if (image == nullptr || !IsNv12(image->format())) return kVTParameterErr;
  if (d.encoder == nullptr) {
    if (const int32_t r = d.Open(); r != kVTNoErr) return r;
  }
  // Dropped before it gets an index or reaches x264, so the encoder's references are unaffected;
  // the callback is told with a null sample.
  if (TakeOne(&g_inject_drop_count)) {
    if (info_flags != nullptr) *info_flags = kVTEncodeInfo_FrameDropped;
    d.Post(source_frame_ref, kVTNoErr, kVTEncodeInfo_FrameDropped, nullptr);
    return kVTNoErr;
  }

  // A picture of another size is scaled to the session's.
  std::shared_ptr<PixelBuffer> picture = image;
  if (image->width() != d.width || image->height() != d.height) {
    // Only the format is compared: the buffer is made at the session's size, which never changes.
    if (d.scaled == nullptr || d.scaled->format() != image->format()) {
      if (PixelBuffer::CreateForOverwrite(d.width, d.height, image->format(), &d.scaled) !=
          kMediaBufferNoErr) {
        return kVTAllocationFailedErr;
      }
    }
    // Each axis has its own factor, so the picture fills the frame without keeping its
    // proportions: 1280x720 into 640x640 scales by 0.5 and about 0.89.
    auto scaled_image = Image::WithPixelBuffer(image)->Transformed(
        AffineTransform::Scale(static_cast<double>(d.width) / image->width(),
                               static_cast<double>(d.height) / image->height()));
    if (scaled_image->Render(d.scaled.get()) != kMediaBufferNoErr) return kVTParameterErr;
    picture = d.scaled;
  }
  // Held until x264 returns, as it reads the planes through raw pointers. It copies the picture
  // in, so d.scaled can be overwritten by the next frame.
  if (picture->Lock(kPixelBufferLockReadOnly) != kMediaBufferNoErr) return kVTParameterErr;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  for (int i = 0; i < 2; ++i) {
    in.img.plane[i] = picture->BaseAddress(i);
    in.img.i_stride[i] = static_cast<int>(picture->BytesPerRow(i));
  }
  in.i_pts = d.next_index++;
  in.i_type = force_key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // Queued before encoding because x264 can return this very picture from the call, and Deliver
  // looks for its entry.
  d.pending.push_back({in.i_pts, presentation, duration, source_frame_ref});
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(d.encoder, &nals, &count, &in, &out);
  picture->Unlock(kPixelBufferLockReadOnly);
  if (size < 0) {
    // The mutex has been held since the push, so the last entry is this picture's. Its index is
    // not used again.
    d.pending.pop_back();
    return kVTVideoEncoderMalfunctionErr;
  }
  d.Deliver(nals, count, size, out);
  if (info_flags != nullptr) *info_flags = kVTEncodeInfo_Asynchronous;
  return kVTNoErr;
}

// The time is ignored: all frames are completed, whatever their presentation time.
int32_t CompressionSession::CompleteFrames(MediaTime) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> l(d.mutex);
    if (d.invalid) return kVTInvalidSessionErr;
    while (d.encoder != nullptr && x264_encoder_delayed_frames(d.encoder) > 0) {
      x264_picture_t out;
      x264_nal_t* nals = nullptr;
      int count = 0;
      // A null picture makes x264 give out one it holds back. An error ends the loop, which could
      // otherwise go on forever with the delayed count unchanged.
      const int size = x264_encoder_encode(d.encoder, &nals, &count, nullptr, &out);
      if (size < 0) break;
      d.Deliver(nals, count, size, out);
    }
  }
  // After the mutex is released, so that callbacks calling into the session can finish while this
  // waits.
  d.DrainOutput();
  return kVTNoErr;
}

// The flag is cleared before the wait: deliveries still queued run without calling out, and one
// already in its callback is waited for. A second call returns at once.
void CompressionSession::Invalidate() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> l(d.mutex);
    if (d.invalid) return;
    d.invalid = true;
    d.alive->store(false);
    // Under the mutex, so no other thread can be inside an encoder call while it closes.
    d.Close();
    d.pending.clear();
  }
  d.DrainOutput();
}

void CompressionSession::InjectEncodeStatusForTest(int32_t status, int count) {
  // The status is stored before the count, so a thread that sees the new count also sees its
  // status.
  g_inject_status.store(status);
  g_inject_status_count.store(count);
}

void CompressionSession::InjectDroppedFramesForTest(int count) { g_inject_drop_count.store(count); }

void CompressionSession::InjectNotSyncForTest(int count) { g_inject_not_sync_count.store(count); }

int64_t CompressionSession::CreatedCountForTest() { return g_created.load(); }

}  // namespace platform
