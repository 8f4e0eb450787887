/*
 * Joins one codec wrapper to a pool of pictures and offers the pair as a C handle. A decode call
 * takes a spare node, sends it down one of three paths chosen by codec, then looks in the pool for
 * a finished picture, which the caller later gives back through ReturnYUVBuf. Synchronous decoders
 * queue their picture within the call; asynchronous ones report from their own threads through
 * Output, which works under pool_lock_, while the decode call holds api_lock_. A failure is kept
 * in state_ and makes later frames be dropped until one arrives that decoding can restart from.
 * InitDecoder must succeed before frames are sent.
 */
#include "swd_manager.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "swd_memory.h"

namespace qv::swd {

namespace {

constexpr uint32_t kMaxPictureSide = 8192;

// clock_nanosleep writes the time left back into ts, so a sleep cut short by a signal resumes with
// the remainder instead of starting over. 1500 ms becomes 1 s and 500000000 ns.
void SleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

// Codecs whose pictures arrive through OutputCallback. The others must deliver within
// DecodeOneFrame, where no picture counts as failure.
bool AsyncCodec(int32_t codec) {
  return codec == SWD_CODEC_H265 || codec == SWD_CODEC_HW_H264 || codec == SWD_CODEC_HW_H265 ||
         codec == SWD_CODEC_H264;
}

// Bytes of one picture and of its buffer for a size, in 64 bits; false when
// they do not fit the pool's 32-bit fields.
struct PoolSizes {
  // Bytes of the picture at its true size, without alignment.
  uint32_t picture_length;
  uint32_t extra;
  // Bytes of the aligned planes; the buffer needs extra on top of them.
  uint32_t bytes;
};

bool ComputeSizes(int32_t codec, uint32_t width, uint32_t height, uint32_t shift, uint32_t extra_in,
                  PoolSizes* s) {
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    return false;
  }
  shift %= 32;
  if (shift > 2) return false;  // 16-bit samples at most
  const uint64_t w = width, h = height;
  // For 1920x1080 with shift 0 this is 3110400 bytes; shift 1, two bytes a sample, doubles it.
  const uint64_t length = (3 * w * h / 2) << shift;
  uint64_t bytes, extra;
  if (codec == SWD_CODEC_H265 || codec == SWD_CODEC_H264) {
    // For 1920x1080 the luma takes 1920 * 1088 = 2088960 bytes. The chroma height term is (1080 +
    // 30) rounded down to a multiple of 32, 1088, times 960, or 1044480, which makes 3133440 in
    // all.
    bytes = (Align16(w) * Align16(h) + ((h + 30) & ~uint64_t{31}) * Align16(w / 2)) << shift;
    extra = 16;
  } else {
    bytes = Align16(w) * Align16(h) * 3 / 2;
    extra = extra_in;
  }
  // The last test refuses any size whose picture would be longer than the buffer meant to hold it.
  if (length > UINT32_MAX || bytes + extra > UINT32_MAX || length > bytes + extra) return false;
  *s = {static_cast<uint32_t>(length), static_cast<uint32_t>(extra), static_cast<uint32_t>(bytes)};
  return true;
}

}  // namespace

// Builds the parts one by one and, when one fails, deletes the manager, whose destructor copes
// with members still null. *result starts as SWD_E_CREATE, so each early return reports it.
CSWDManager* CSWDManager::Create(int32_t codec, int32_t port, int32_t* result) {
  *result = SWD_E_CREATE;
  auto* m = new (std::nothrow) CSWDManager();
  if (m == nullptr) return nullptr;
  m->codec_ = codec;
  m->port_ = port;
  m->api_lock_ = new (std::nothrow) CSWDMutexHandle();
  m->decoder_ = new (std::nothrow) CVDecodeManager(port);
  m->pool_lock_ = new (std::nothrow) CSWDMutexHandle();
  if (m->api_lock_ == nullptr || m->decoder_ == nullptr || m->pool_lock_ == nullptr ||
      m->decoder_->CreateDecodeManage(codec) != SWD_OK) {
    delete m;
    return nullptr;
  }
  // The pool comes last because it works with pool_lock_, which has to exist and to outlive it.
  m->pool_ = new (std::nothrow) CSWDDecodeNodeManage(m->pool_lock_);
  if (m->pool_ == nullptr || m->pool_->CreateNodeManage() != SWD_OK) {
    delete m;
    return nullptr;
  }
  *result = SWD_OK;
  return m;
}

// Tears down in a fixed order: stop new callbacks, let waiting callers out, end the decoder, then
// the pool. Holding the API lock first means no decode call is halfway through and no new waiter
// can join.
CSWDManager::~CSWDManager() {
  if (api_lock_ != nullptr) api_lock_->Lock();
  // From here on Output returns at once, so callbacks still arriving while the decoder stops leave
  // the pool alone.
  shutting_down_.store(1);
  {
    // A caller told to take pictures waits outside the API lock: it leaves before the pool goes.
    std::unique_lock<std::mutex> g(change_mu_);
    closing_ = true;
    change_cv_.notify_all();
    change_cv_.wait(g, [&] { return waiters_.load() == 0; });
  }
  delete decoder_;  // joins the decoder's threads: no callback runs after this
  decoder_ = nullptr;
  delete pool_;
  pool_ = nullptr;
  magic_ = 0;
  // Unlocked before it is deleted below. pool_lock_ goes only after the pool that uses it.
  if (api_lock_ != nullptr) api_lock_->Unlock();
  delete pool_lock_;
  delete api_lock_;
}

// The record lives on the stack, so the callback must copy what it wants to keep. Decoder threads
// reach this too, through Output.
void CSWDManager::ReportError(int32_t code, uint8_t* data, uint32_t length) {
  if (error_callback_ == nullptr) return;
  tagSWDDecodeErrorInfor info{code, data, length};
  error_callback_(&info, error_user_);
}

// Wipes what DecodeFrameLocked and DecodeAsync wrote into the node, so that its next use starts
// without the failed frame's number, stamp or reference mark.
void CSWDManager::GiveBack(SWD_DATA_NODE* node) {
  node->ref = 0;
  node->frame_number = 0;
  node->time_stamp = 0;
  pool_->ReturnNodeEx(node->picture);
}

// Probes into a copy, so a failed probe cannot spoil info_. The call still returns SWD_OK then and
// hands out the last known values.
int32_t CSWDManager::CheckSpecData(tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  if (frame == nullptr || info == nullptr) return SWD_E_PARAM;
  if (decoder_ == nullptr) return SWD_E_STATE;
  SWDLock l(api_lock_);
  tagSWDVideoInfor probed = info_;
  const int32_t r = decoder_->CheckSpecData(frame, &probed);
  if (r == 0 || r == 1) {
    info_ = probed;
    if (info_.ref_count == 0) info_.ref_count = 1;
    // State 1 asks for a new decoder, but DecodeFrameLocked builds one only if the present decoder
    // has already been used.
    if (r == 1) state_ = 1;
  }
  *info = info_;
  return SWD_OK;
}

// Settles the size, checks it against the pool, starts the decoder and only then sizes the pool,
// because the wrapper may change the tile count the pool's size depends on. info_ and init_ are
// written only after the decoder has started.
int32_t CSWDManager::InitDecoder(tagSWDInitParam* param, int32_t low_memory) {
  if (decoder_ == nullptr || pool_ == nullptr) return SWD_E_STATE;
  if (param == nullptr) return SWD_E_PARAM;
  const uint32_t t_in = param->thread_count;
  if (t_in < 1 || t_in > 9) return SWD_E_PARAM;
  error_callback_ = param->error_callback;
  error_user_ = param->user;
  // 9 asks for the single-threaded decoder.
  uint32_t t = t_in == 9 ? 1 : t_in;

  uint32_t width = param->width, height = param->height;
  tagSWDVideoInfor video = info_;
  if (codec_ == SWD_CODEC_H264) {
    // Align16 works in 64 bits: a width near the 32-bit limit is clamped there instead of wrapping
    // to a small one, and ComputeSizes then refuses it.
    width = static_cast<uint32_t>(std::min<uint64_t>(Align16(width), UINT32_MAX));
    height = static_cast<uint32_t>(std::min<uint64_t>(Align16(height), UINT32_MAX));
    video.width = width;
    video.height = height;
  } else if (uint64_t{video.width} * video.height == 0) {
    // No probe has given a size yet, so the caller's stands. A probed size otherwise wins over the
    // caller's.
    video.width = width;
    video.height = height;
  }
  const uint32_t shift = codec_ == SWD_CODEC_H265 ? video.hevc_sample_shift % 32 : 0;
  // Hostile or zero sizes never reach the wrapper or the pool; a pool made
  // for a smaller picture is never handed to a decoder of a larger one.
  PoolSizes sizes{};
  if (!ComputeSizes(codec_, video.width, video.height, shift, param->extra_bytes, &sizes)) {
    return SWD_E_PARAM;
  }
  if (pool_->picture_count() != 0 && (uint64_t{sizes.extra} + sizes.bytes > pool_->buffer_size() ||
                                      sizes.picture_length > pool_->picture_length())) {
    return SWD_E_PARAM;
  }

  param->width = video.width;
  param->height = video.height;
  const uint32_t r = video.ref_count == 0 ? 1 : video.ref_count;
  param->ref_count = r;
  if (codec_ == SWD_CODEC_H265) {
    param->hevc_sample_shift = video.hevc_sample_shift;
    param->hevc_log2_ctb_size = video.hevc_log2_ctb_size;
    param->hevc_tiles = video.hevc_tiles;
  }
  param->thread_count = t;
  const int32_t init = decoder_->InitDecodeManage(param, OutputCallback, this);
  if (init != SWD_OK) {
    // The wrapper was shown 1 in place of 9; a caller that retries with the same record finds its
    // own value again.
    param->thread_count = t_in;
    return init;
  }
  info_.width = video.width;
  info_.height = video.height;
  // Recreate builds later decoders from this copy.
  init_ = *param;
  used_ = 0;

  // Frame threads of the H.265 decoder: the wrapper may have fallen back
  // to one tile a frame when the decoder refused the probed split.
  uint32_t f = t;
  if (codec_ == SWD_CODEC_H265) {
    const uint32_t k = param->hevc_tiles;
    // Tiles use up threads within a frame: 8 threads with 4 tiles leave 2 frames at a time, 4
    // threads with 8 tiles leave 1, and 0 or 1 tile leaves them all.
    f = k < 2 ? t : (k > t ? 1 : t / k);
  }

  const uint32_t q = param->picture_count;
  // How many pictures the pool needs: the references, those being decoded at once and some for
  // display. H.265 with r = 4 and f = 2 gets 8, or 7 with low memory.
  uint32_t m;
  if (low_memory != 0) {
    m = r + 1 + (codec_ == SWD_CODEC_H265 ? f : t);
  } else if (codec_ == SWD_CODEC_H265) {
    m = r + f + 2;
  } else if (q <= 2 && t == 1) {
    const uint32_t b = codec_ == SWD_CODEC_LEGACY_H264 ? 5 : 2;
    // With one thread and a small request, legacy H.264 keeps 5 pictures up to r = 3, and r = 4
    // gives 7. For the other codecs b is 2, always below r + 2, so they get r + 3.
    m = b < r + 2 ? r + 3 : b;
  } else {
    m = r + t + 1;
  }
  // A larger request by the caller wins, up to 64 pictures.
  const uint32_t count = std::min<uint32_t>(std::max(m, q), 64);

  if (AsyncCodec(codec_) && (codec_ == SWD_CODEC_H265 || codec_ == SWD_CODEC_H264)) {
    // Tells the caller the same 16 bytes that ComputeSizes added for these two codecs.
    param->extra_bytes = 16;
  }
  const int32_t sized = pool_->SetMaxCount(count, sizes.extra, sizes.bytes, sizes.picture_length);
  if (sized != SWD_OK) {
    // Without its pool the decoder has nowhere to write, so it is not left running.
    decoder_->DestroyDecodeManage();
    return sized;
  }
  FollowReordering();
  return SWD_OK;
}

// Lends the node's own buffers, so the pointers hold only until the picture is returned. Parts
// with length 0 come out as null. video_info points at info_ itself and so shows later probes too.
void CSWDManager::FillOut(const SWD_DATA_NODE* node, tagVDecodeOutInfor* out, bool block_map) {
  out->picture = node->picture;
  out->picture_length = static_cast<int32_t>(node->picture_length);
  out->watermark = node->watermark_length != 0 ? node->watermark : nullptr;
  out->watermark_length = node->watermark_length;
  out->frame_info = node->frame_info_length != 0 ? node->frame_info : nullptr;
  out->video_info = &info_;
  if (block_map) {
    out->block_map = node->block_map_length != 0 ? node->block_map : nullptr;
    out->block_map_length = node->block_map_length;
    out->damaged_blocks = node->damaged_blocks;
  }
  ++handed_out_total_;
}

bool CSWDManager::TakePicture(tagVDecodeOutInfor* out) {
  SWD_DATA_NODE* node = nullptr;
  if (pool_->GetDataNode(&node) != SWD_OK || node == nullptr) return false;
  FillOut(node, out, true);
  return true;
}

// Empties the table of pictures lent on a decoder's request. With spare set the decoder is gone
// and they become free; otherwise it still uses them and they are parked as references. Output
// changes the same table on decoder threads, hence the pool lock.
void CSWDManager::ReclaimLent(bool spare) {
  SWDLock l(pool_lock_);
  for (uint8_t*& b : lent_) {
    if (b == nullptr) continue;
    if (spare) {
      pool_->SetNodeUnRef(b, true);
    } else {
      pool_->ParkAsReference(b);
    }
    b = nullptr;
  }
  lent_count_ = 0;
}

// Replaces the decoder but keeps the pool and the pictures the caller holds. On -1 there is no
// working decoder, and the caller leaves state_ set, so the next suitable frame tries again.
int32_t CSWDManager::Recreate(tagSWDDecodeParam* frame) {
  decoder_->DestroyDecodeManage();
  // Every callback of the old decoder has run: what it still held is free.
  ReclaimLent(true);
  pool_->ReclaimInDecode();
  if (frame->frame_type == SWD_FRAME_I) {
    tagSWDVideoInfor probed = info_;
    const int32_t r = decoder_->CheckSpecData(frame, &probed);
    if (r == 0 || r == 1) {
      info_ = probed;
      if (info_.ref_count == 0) info_.ref_count = 1;
    }
  }
  init_.ref_count = info_.ref_count == 0 ? 1 : info_.ref_count;
  if (codec_ == SWD_CODEC_H265) {
    init_.hevc_sample_shift = info_.hevc_sample_shift;
    init_.hevc_log2_ctb_size = info_.hevc_log2_ctb_size;
    init_.hevc_tiles = info_.hevc_tiles;
  }
  // A copy, so that what the wrapper writes into the record does not alter init_ for the next
  // rebuild.
  tagSWDInitParam param = init_;
  if (decoder_->InitDecodeManage(&param, OutputCallback, this) != SWD_OK) {
    decoder_->DestroyDecodeManage();
    return -1;
  }
  // The flag was set on the decoder just destroyed; the new one has to be told again.
  if (svc_flag_ != 0) decoder_->SetSVCFlag(svc_flag_);
  pool_->ResetRefList();
  FollowReordering();
  if (frame->has_param_sets != 0 && frame->param_sets != nullptr && frame->param_sets_length != 0) {
    decoder_->DecodeParamSet(frame->param_sets, frame->param_sets_length);
  } else if (init_.conceal_mode != 0 && frame->frame_type == SWD_FRAME_I) {
    decoder_->DecodeParamSet(frame->data, frame->length);
  }
  return 0;
}

int32_t CSWDManager::DecodeFrame(tagSWDDecodeParam* frame, tagVDecodeOutInfor* out) {
  if (out == nullptr) return SWD_E_PARAM;
  if (decoder_ == nullptr || pool_ == nullptr) return SWD_E_STATE;
  uint64_t seen = 0;
  bool wait = false;
  const int32_t r = DecodeFrameLocked(frame, out, &wait, &seen);
  // The API lock is let go first: other calls on the handle go on meanwhile.
  if (wait) WaitWhileHeld(seen);
  return r;
}

// Runs under the API lock: answers a request for a B picture, deals with a pending restart,
// decodes the frame if there is one and then looks for a picture to hand out. A null frame only
// drains the pool. SWD_OK does not promise a picture, nor that decoding worked: failures go to the
// error callback.
int32_t CSWDManager::DecodeFrameLocked(tagSWDDecodeParam* frame, tagVDecodeOutInfor* out,
                                       bool* wait, uint64_t* seen) {
  SWDLock l(api_lock_);

  // A length of -1 set by the caller asks for a B picture only: nothing is decoded and the block
  // map fields are left as they were.
  if (out->picture_length == -1) {
    SWD_DATA_NODE* node = nullptr;
    const int32_t r = pool_->GetBFrameDataNode(&node);
    if (r != SWD_OK) return r;
    FillOut(node, out, false);
    return SWD_OK;
  }

  if (state_ != 0) {
    if (frame == nullptr) return SWD_OK;
    if (frame->frame_type != SWD_FRAME_I && frame->has_param_sets == 0 && init_.conceal_mode == 0) {
      return SWD_OK;
    }
    // Only these cases build a new decoder; for any other pending state the frame goes to the
    // present one. State 1 on an unused decoder needs no rebuild.
    if (state_ == 2 || state_ == 3 || (state_ == 1 && used_ != 0)) {
      if (Recreate(frame) != 0) return SWD_OK;
    }
    state_ = 0;
    used_ = 0;
  }

  if (frame != nullptr) {
    SWD_DATA_NODE* node = nullptr;
    const int32_t got = pool_->GetSpareNode(&node);
    if (got != SWD_OK || node == nullptr) {
      // With two or more pictures out, or none decoded, the caller must return buffers first.
      // Otherwise it is told to take the finished pictures. The waiter joins here, under the API
      // lock, so that a destructor coming next already counts it.
      if (pool_->HandedOutCount() > 1 || pool_->DecodedCount() == 0) return SWD_NEED_BUFFER;
      *seen = JoinWaiters();
      *wait = true;
      return SWD_TAKE_PICTURES;
    }
    node->frame_number = frame->frame_number;
    node->time_stamp = static_cast<uint32_t>(frame->time_stamp);
    node->frame_type = frame->frame_type;
    // Written into the caller's record: a B frame then skips both waiting branches below.
    if (frame->frame_type == SWD_FRAME_B && b_seen_ != 0) frame->wait_time = 0;
    int32_t r;
    if (codec_ == SWD_CODEC_LEGACY_H264) {
      r = DecodeMulti(frame, node);
    } else if (AsyncCodec(codec_)) {
      r = DecodeAsync(frame, node);
    } else {
      r = DecodeDefault(frame, node);
    }
    if (r != SWD_OK) {
      GiveBack(node);
      // The pool ran short, which is no fault of the decoder: state_ stays clear and the same
      // frame can be sent again.
      if (r == SWD_NEED_BUFFER) return r;
      // The code kept here makes the following frames wait for a restart point. The caller still
      // gets SWD_OK and learns of the failure from the callback.
      state_ = r;
      ReportError(r, nullptr, 0);
      return SWD_OK;
    }
  }

  used_ = 1;
  // Whether anything is in decode is judged before the look: a picture that
  // a decoder thread finishes between the two is then still taken, and is
  // not mistaken for one held back for reordering.
  int32_t ended = 1;
  pool_->JudgeDecEnd(&ended);
  if (TakePicture(out)) return SWD_OK;
  if (pool_->DecodedCount() > 0) {
    // Finished since the look, or held back for reordering.
    TakePicture(out);
    return SWD_OK;
  }
  // Nothing was in decode before the look, so waiting could bring nothing.
  if (ended != 0) return SWD_OK;
  if (frame == nullptr) {
    TakePicture(out);
    return SWD_OK;
  }
  if (frame->wait_time > 0) {
    // A positive wait is a single sleep followed by one look, not a poll: a picture finished early
    // is handed out only when the time is up.
    SleepMs(frame->wait_time);
    TakePicture(out);
  } else if (frame->wait_time == -1) {
    // -1 waits as long as it takes, until a picture is there or nothing is left in decode.
    decoder_->OperateDecodeThreads(kThreadsWaitIdle);
    for (;;) {
      pool_->JudgeDecEnd(&ended);  // before the look, as above
      if (TakePicture(out) || ended != 0) break;
      SleepMs(5);
    }
  }
  return SWD_OK;
}

void CSWDManager::NotePoolChange() {
  // Read after the pool changed: a caller that joined before it sees the count up and is woken,
  // one that joins after it finds the change in the pool. Nobody waiting: nothing to do.
  if (waiters_.load() == 0) return;
  {
    std::lock_guard<std::mutex> g(change_mu_);
    ++changes_;
  }
  change_cv_.notify_all();
}

// Counts the caller in and reads the change number under one lock, so a change made after this
// differs from the number returned.
uint64_t CSWDManager::JoinWaiters() {
  std::lock_guard<std::mutex> g(change_mu_);
  ++waiters_;
  return changes_;
}

void CSWDManager::WaitWhileHeld(uint64_t seen) {
  // Long enough to cover a picture's decode on a loaded machine; a wake-up that is never
  // signalled only costs this per turn.
  constexpr auto kBound = std::chrono::milliseconds(20);
  // Looked at after joining: a change in between ends the wait at once.
  const bool held = pool_->InDecodeCount() != 0 && !pool_->PictureReady();
  // Locked only after the pool was asked: Output takes this mutex while holding pool_lock_, and
  // taking the two the other way round could deadlock. The pool still exists here because the
  // destructor waits for waiters_ to reach 0.
  std::unique_lock<std::mutex> g(change_mu_);
  if (held) change_cv_.wait_for(g, kBound, [&] { return changes_ != seen || closing_; });
  // The last one out lets a closing handle go on.
  if (--waiters_ == 0 && closing_) change_cv_.notify_all();
}

// Decodes a frame that may pack one or two B pictures with its own, which takes n nodes. s of them
// are not to be shown and o are: two B pictures with b_decode 1 give n = 3, s = 1 and o = 2.
int32_t CSWDManager::DecodeMulti(tagSWDDecodeParam* frame, SWD_DATA_NODE* node) {
  int n = 1, s = 0;
  const int32_t b = frame->b_decode;
  if (frame->frame_type == SWD_FRAME_LEGACY_ONE_B) {
    n = 2;
    s = std::max(0, 1 - b);
  } else if (frame->frame_type == SWD_FRAME_LEGACY_TWO_B) {
    n = 3;
    s = std::max(0, 2 - b);
  }
  const int o = n - s;
  SWD_DATA_NODE* nodes[3] = {node, nullptr, nullptr};
  for (int i = 1; i < n; ++i) {
    const int32_t got = pool_->GetSpareNode(&nodes[i]);
    if (got != SWD_OK || nodes[i] == nullptr) {
      // Starts at 1: the first node belongs to DecodeFrameLocked, which gives it back itself on
      // any error.
      for (int k = 1; k < i; ++k) GiveBack(nodes[k]);
      return got != SWD_OK ? got : SWD_NEED_BUFFER;
    }
    nodes[i]->frame_number = node->frame_number;
    nodes[i]->time_stamp = node->time_stamp;
    nodes[i]->frame_type = node->frame_type;
  }
  const void* infos[3] = {frame->frame_info1, frame->frame_info2, frame->frame_info3};
  const uint32_t lengths[3] = {frame->frame_info1_length, frame->frame_info2_length,
                               frame->frame_info3_length};
  _ZQ_VDEC_DECODE_PROC_INFO_STR_ in{};
  for (int i = 0; i < n; ++i) {
    // Each picture of the frame has its own information block, so node i takes block i.
    pool_->CopyData(nodes[i], static_cast<const uint8_t*>(infos[i]), lengths[i], kCopyFrameInfo);
    nodes[i]->ref = 0;
    in.pictures[i] = nodes[i]->picture;
  }
  int32_t p = 0;
  if (const int32_t r = DecodeNow(frame, &in, node, &p); r != SWD_OK) {
    for (int i = 1; i < n; ++i) GiveBack(nodes[i]);
    return r;
  }
  // Which nodes carry pictures to show; the rest go back.
  bool queue[3] = {false, false, false};
  // p is what the decoder delivered and o what may be shown. With n = 3, o = 2 and p = 3, nodes 0
  // and 1 are queued and node 2 goes back.
  if (p >= 1 && p <= 3) queue[0] = true;
  if (p >= 2 && n >= 2 && o >= 2) queue[1] = true;
  if (p == 3 && n == 3 && o == 3) queue[2] = true;
  for (int i = 0; i < n; ++i) {
    if (queue[i]) {
      pool_->InputDataNode(nodes[i]->picture);
    } else if (i > 0 || !queue[0]) {
      // The call ends in SWD_OK, so DecodeFrameLocked will not return the first node; if it was
      // not queued, it has to go back here.
      GiveBack(nodes[i]);
    }
  }
  return SWD_OK;
}

// The step shared by the synchronous paths: decodes into the node's picture and saves the
// watermark, but leaves queueing to its caller.
int32_t CSWDManager::DecodeNow(tagSWDDecodeParam* frame, _ZQ_VDEC_DECODE_PROC_INFO_STR_* in,
                               SWD_DATA_NODE* node, int32_t* pictures) {
  in->frame_type = frame->frame_type;
  in->b_decode = frame->b_decode;
  in->stream = frame->data;
  in->stream_length = frame->length;
  in->picture = node->picture;
  in->picture_length = node->picture_length;
  _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ out{};
  *pictures = 0;
  int32_t r = decoder_->DecodeOneFrame(in, &out, pictures);
  // A synchronous decoder that gives no picture has failed.
  if (r == SWD_OK && *pictures == 0) r = SWD_E_STREAM;
  if (r != SWD_OK) {
    ReportError(r, frame->data, frame->length);
    state_ = 2;
    return r;
  }
  // Copied at once, since the wrappers return a pointer into the library's memory.
  pool_->CopyData(node, out.watermark, out.watermark_length, kCopyWatermark);
  return SWD_OK;
}

// The first B frame enlarges the pool by 6 pictures for those held back. b_seen_ keeps that from
// happening again until ChangeMaxYUVCount clears it.
int32_t CSWDManager::NoteBFrame(tagSWDDecodeParam* frame) {
  if (frame->frame_type != SWD_FRAME_B) return SWD_OK;
  if (b_seen_ == 0) {
    if (pool_->AddYUVCount(6) != SWD_OK) return SWD_E_CREATE;
    b_seen_ = 6;
  }
  pool_->SetBReordering();
  // B-typed records tell the references apart.
  pool_->SetReorderDepth(-1);
  reorder_told_ = -1;
  return SWD_OK;
}

// Passes the decoder's reorder depth to the pool and grows it by the difference only: depth 2 adds
// 2 pictures and a later depth 3 adds 1 more. If the growth is refused, the pool is told -1, not a
// depth it has no room for.
void CSWDManager::FollowReordering() {
  if (!decoder_->MayReorder()) return;
  const int32_t depth = b_seen_ != 0 ? -1 : decoder_->ReorderDepth();
  // The pictures held for the depth are beside those the decoder references and the display
  // keeps: the pool grows by them once.
  if (depth > reorder_added_ && pool_->AddYUVCount(depth - reorder_added_) == SWD_OK) {
    reorder_added_ = depth;
  }
  // Called on every frame, but the depth changes only with the SPS: the pool is told on a change.
  const int32_t held = depth <= reorder_added_ ? depth : -1;
  if (held == reorder_told_) return;
  pool_->SetBReordering();
  pool_->SetReorderDepth(held);
  reorder_told_ = held;
}

int32_t CSWDManager::DecodeDefault(tagSWDDecodeParam* frame, SWD_DATA_NODE* node) {
  // A decoder that gives its pictures in decoding order needs the pool to
  // put B pictures before the anchor they follow in the stream.
  if (const int32_t r = NoteBFrame(frame); r != SWD_OK) return r;
  pool_->CopyData(node, static_cast<const uint8_t*>(frame->frame_info1), frame->frame_info1_length,
                  kCopyFrameInfo);
  _ZQ_VDEC_DECODE_PROC_INFO_STR_ in{};
  in.pictures[0] = node->picture;
  node->ref = 0;
  int32_t p = 0;
  // On error the node is left alone here and returned by DecodeFrameLocked.
  if (const int32_t r = DecodeNow(frame, &in, node, &p); r != SWD_OK) return r;
  // The frame may have told the decoder that the stream reorders.
  FollowReordering();
  pool_->InputDataNode(node->picture);
  return SWD_OK;
}

// Starts a frame whose picture arrives later through Output, so SWD_OK here only means that the
// decoder accepted it.
int32_t CSWDManager::DecodeAsync(tagSWDDecodeParam* frame, SWD_DATA_NODE* node) {
  if (const int32_t r = NoteBFrame(frame); r != SWD_OK) return r;
  pool_->CopyData(node, static_cast<const uint8_t*>(frame->frame_info1), frame->frame_info1_length,
                  kCopyFrameInfo);
  _ZQ_VDEC_DECODE_PROC_INFO_STR_ in{};
  in.frame_type = frame->frame_type;
  in.b_decode = frame->b_decode;
  in.stream_length = frame->length;
  if (init_.thread_count > 1) {
    if (frame->data == nullptr || frame->length == 0) return SWD_E_PARAM;
    // With several threads the stream is copied into the node, so that the decoder can go on
    // reading it after this call has returned.
    if (pool_->CopyData(node, frame->data, frame->length, kCopyBitstream) != SWD_OK) {
      return SWD_E_CREATE;
    }
    in.stream = node->bitstream;
  } else {
    in.stream = frame->data;
    // The output callback reads them on the decoder's thread, under the pool lock.
    SWDLock l(pool_lock_);
    last_data_ = frame->data;
    last_length_ = frame->length;
  }
  in.picture = node->picture;
  in.pictures[0] = node->picture;
  in.picture_length = node->picture_length;
  node->ref = 1;
  // Must come before DecodeOneFrame: the callback can run before that call returns, and Output
  // ignores a picture that is not listed as in decode.
  pool_->InDecodeNode(node);
  _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_ o_info{};
  int32_t p = 0;
  const int32_t r = decoder_->DecodeOneFrame(&in, &o_info, &p);
  if (r != SWD_OK) {
    SWDLock l(pool_lock_);
    // The callback may already have taken the node off the list, so test and removal share one
    // hold of the lock.
    if (pool_->InDecodeContains(node)) pool_->DelDecodeNode(node->picture);
  }
  return r;
}

// The user pointer is the manager that InitDecoder or Recreate passed along with this function.
int32_t CSWDManager::OutputCallback(int32_t status, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out,
                                    void* user) {
  return static_cast<CSWDManager*>(user)->Output(status, out);
}

// Called under the pool lock when the decoder lets a picture go. A lent one also leaves the lent
// table, which frees its slot, and the pool is told which kind it was.
void CSWDManager::Unreference(uint8_t* buffer) {
  last_unref_ = buffer;
  for (uint8_t*& b : lent_) {
    if (b == buffer) {
      b = nullptr;
      --lent_count_;
      pool_->SetNodeUnRef(buffer, true);
      return;
    }
  }
  pool_->SetNodeUnRef(buffer, false);
}

uint8_t* CSWDManager::AnswerBufferRequest(_ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out) {
  // Only a picture nobody holds may be lent: one this very request freed,
  // else a spare one; and only while the lent table can remember it, so that
  // it comes back when the decoder lets go.
  uint8_t** slot = nullptr;
  for (uint8_t*& b : lent_) {
    if (b == nullptr) {
      slot = &b;
      break;
    }
  }
  if (slot == nullptr) return nullptr;
  SWD_DATA_NODE* pick = nullptr;
  for (int i = 0; i < out->released_count && pick == nullptr; ++i) {
    SWD_DATA_NODE* n = pool_->BufToNode(out->released[i]);
    if (n != nullptr && pool_->TakeSpare(n)) pick = n;
  }
  if (pick == nullptr) {
    if (pool_->GetSpareNode(&pick) != SWD_OK) pick = nullptr;
  }
  if (pick == nullptr) return nullptr;
  // Marks the picture as in use by the decoder until Unreference sees it come back.
  pick->ref = 1;
  *slot = pick->picture;
  ++lent_count_;
  return pick->picture;
}

// Handles one decoder event under the pool lock: either a request for a buffer, answered in
// out->answer, or a picture with its status, along with any references the decoder drops.
int32_t CSWDManager::Output(int32_t status, _ZQ_VDEC_DECODE_OUTPUT_INFO_STR_* out) {
  if (shutting_down_.load() != 0 || out == nullptr) return SWD_OK;
  SWDLock l(pool_lock_);
  const int32_t count = std::clamp(out->released_count, 0, kMaxReleased);
  // Written back because AnswerBufferRequest walks the same array by this count.
  out->released_count = count;
  if (out->kind == kOutputBufferRequest) {
    // Released before the request is answered, so that a picture freed by this very event can be
    // lent straight back.
    for (int i = count - 1; i >= 0; --i) Unreference(out->released[i]);
    out->answer = AnswerBufferRequest(out);
    return SWD_OK;
  }
  if (out->kind == kOutputPicture) {
    const bool many = init_.thread_count > 1;
    if (pool_->DelDecodeNode(out->picture) == SWD_OK) {
      SWD_DATA_NODE* node = pool_->GetLastDelDecode();
      uint8_t* data = many ? node->bitstream : last_data_;
      const uint32_t length = many ? node->bitstream_length : last_length_;
      if (status == kStatusOk || status == kStatusConcealed) {
        // The node is filled before it is queued, because another thread may take it as soon as it
        // is in the queue.
        pool_->CopyData(node, out->watermark, out->watermark_length, kCopyWatermark);
        pool_->CopyData(node, out->block_map, out->block_map_length, kCopyBlockMap);
        node->damaged_blocks = out->damaged_blocks;
        pool_->InputDataNode(node->picture);
        last_queued_ = node->picture;
        if (status == kStatusConcealed) ReportError(status, data, length);
      } else if (status == kStatusSkipped) {
        // A skipped frame is no error: its buffer goes back without a report and decoding carries
        // on.
        GiveBack(node);
      } else {
        ReportError(status, data, length);
        // Makes the decode calls that follow drop frames until one can restart the stream.
        state_ = status;
        GiveBack(node);
      }
    }
  }
  // Done after queueing, so a picture both output and released in one event is in the queue before
  // its reference goes.
  for (int i = count - 1; i >= 0; --i) Unreference(out->released[i]);
  NotePoolChange();
  return SWD_OK;
}

// Takes no API lock, so pictures can come back while another thread is inside a decode call. An
// unknown pointer also gets SWD_OK but is not counted.
int32_t CSWDManager::ReturnYUVBuf(uint8_t* picture) {
  if (pool_ != nullptr && pool_->ReturnNode(picture) == SWD_OK) {
    ++returned_total_;
    NotePoolChange();
  }
  return SWD_OK;
}

// Empties the pool's lists but keeps the decoder. It waits for the decoder to go idle first, since
// pictures finishing later would land in lists just cleared.
int32_t CSWDManager::Reset() {
  if (decoder_ == nullptr || pool_ == nullptr) return SWD_E_STATE;
  SWDLock l(api_lock_);
  decoder_->OperateDecodeThreads(kThreadsWaitIdle);
  // The decoder keeps the pictures it borrowed: they wait in the reference
  // list until it lets go, instead of being handed to it twice.
  ReclaimLent(false);
  pool_->ResetList();
  reorder_told_ = kReorderUntold;  // the pool's reordering is off again
  FollowReordering();
  used_ = 0;
  handed_out_total_ = 0;
  returned_total_ = 0;
  return SWD_OK;
}

int32_t CSWDManager::ReturnAllData() {
  if (decoder_ == nullptr || pool_ == nullptr) return SWD_E_STATE;
  SWDLock l(api_lock_);
  pool_->ReturnAllData();
  return SWD_OK;
}

// Also takes no API lock, so it can be polled during a decode call. Without a pool, *ended keeps
// its old value.
int32_t CSWDManager::JudgeDecEnd(int32_t* ended) {
  if (ended != nullptr && pool_ != nullptr) pool_->JudgeDecEnd(ended);
  return SWD_OK;
}

int32_t CSWDManager::ChangeMaxYUVCount(uint32_t count, int32_t threads) {
  SWDLock l(api_lock_);
  if (pool_ == nullptr) return SWD_OK;
  // The least the decoder can work with: 4 threads and 2 references need 7. A request for 5 is
  // raised to 7, and a reorder depth of 2 makes it 9.
  const int64_t floor = int64_t{std::max(threads, 0)} + info_.ref_count + 1;
  // The pictures held for the stream's reorder depth stay beside the count asked for.
  const uint32_t n = static_cast<uint32_t>(
      std::min<int64_t>(std::max<int64_t>(count, floor) + reorder_added_, 64));
  const int32_t r = pool_->ChangeMaxYUVCount(n);
  // The 6 pictures added for B frames are not part of the new count, so the next B frame has to
  // add them again.
  b_seen_ = 0;
  return r;
}

int32_t CSWDManager::OperateDecodeThreads() {
  if (decoder_ == nullptr) return SWD_E_STATE;
  SWDLock l(api_lock_);
  return decoder_->OperateDecodeThreads(kThreadsWaitIdle);
}

int32_t CSWDManager::SetSVCFlag(int32_t flag) {
  SWDLock l(api_lock_);
  if (decoder_ == nullptr) return SWD_E_STATE;
  // Kept as well as passed on, because Recreate must repeat it to each new decoder.
  svc_flag_ = flag;
  decoder_->SetSVCFlag(flag);
  return SWD_OK;
}

int32_t CSWDManager::SetCheckMultiSliceFlag(int32_t flag) {
  if (codec_ != SWD_CODEC_HW_H264 && codec_ != SWD_CODEC_HW_H265) return SWD_E_UNSUPPORTED;
  if (decoder_ == nullptr) return SWD_E_STATE;
  return decoder_->SetCheckMultiSliceFlag(flag != 0);
}

}  // namespace qv::swd

extern "C" {

using qv::swd::CSWDManager;

// *handle is written only on success; after a failure it holds whatever it held before.
int32_t SWD_CreateHandle(void** handle, int32_t codec, int32_t port) {
  if (handle == nullptr) return SWD_E_CREATE;
  int32_t r = SWD_E_CREATE;
  CSWDManager* m = CSWDManager::Create(codec, port, &r);
  if (m == nullptr) return r;
  *handle = m;
  return SWD_OK;
}

int32_t SWD_DestroyHandle(void* handle) {
  CSWDManager* m = CSWDManager::From(handle);
  if (m == nullptr) return SWD_E_HANDLE;
  delete m;
  return SWD_OK;
}

// Declares m in the calling function, so it can stand only once in a scope, and it ends without a
// semicolon, which the user supplies.
#define SWD_HANDLE_OR_FAIL(h)            \
  CSWDManager* m = CSWDManager::From(h); \
  if (m == nullptr) return SWD_E_HANDLE

int32_t SWD_CheckSpecData(void* handle, tagSWDDecodeParam* frame, tagSWDVideoInfor* info) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->CheckSpecData(frame, info);
}

// param is written to as well: on success it holds the size, reference count and thread count the
// decoder was started with.
int32_t SWD_InitDecoder(void* handle, tagSWDInitParam* param, int32_t low_memory) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->InitDecoder(param, low_memory);
}

int32_t SWD_DecodeFrame(void* handle, tagSWDDecodeParam* frame, tagVDecodeOutInfor* out) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->DecodeFrame(frame, out);
}

int32_t SWD_ReturnYUVBuf(void* handle, uint8_t* picture) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->ReturnYUVBuf(picture);
}

int32_t SWD_Reset(void* handle) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->Reset();
}

int32_t SWD_ReturnAllData(void* handle) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->ReturnAllData();
}

int32_t SWD_JudgeDecEnd(void* handle, int32_t* ended) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->JudgeDecEnd(ended);
}

int32_t SWD_OpenDebugInfor(void* handle, int32_t flag) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->OpenDebugInfor(flag);
}

int32_t SWD_ChangeMaxYUVCount(void* handle, uint32_t count, int32_t thread_count) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->ChangeMaxYUVCount(count, thread_count);
}

int32_t SWD_OperateDecodeThreads(void* handle) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->OperateDecodeThreads();
}

uint32_t SWD_GetVersion(void) { return SWD_VERSION; }

int32_t SWD_SetSVCFlag(void* handle, int32_t flag) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->SetSVCFlag(flag);
}

int32_t SWD_SetCheckMultiSliceFlag(void* handle, int32_t flag) {
  SWD_HANDLE_OR_FAIL(handle);
  return m->SetCheckMultiSliceFlag(flag);
}

}  // extern "C"
