/*
 * Runs a hardware video decoder behind a C-style handle and moves a fixed pool of picture slots
 * round a cycle. DecodeFrame takes a slot from free_, copies the encoded input into it and submits
 * it; the decoder's callback copies the picture into that slot and moves it to decoded_;
 * FetchDecodedFrame moves it to handed_, and returning the picture brings it back to free_. A slot
 * being decoded stays in free_ with in_use set, and in_flight_ counts it. decoder_mutex_ guards
 * the decoder's lifetime and container_mutex_ the lists and counters; where both are needed,
 * decoder_mutex_ is taken first. InitDecoder must succeed before frames are accepted.
 */
#include "hwd_manager.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "platform/pixel_buffer.h"
#include "playq7_log.h"
#include "system_log.h"
#include "vt_decoder.h"

namespace qv::hwd {

namespace {

// Caller sizes beyond these would ask for unbounded memory.
constexpr uint32_t kMaxSide = 16384;
constexpr uint32_t kMaxCapacity = 1024;

// A slot's picture memory, from malloc's family. Pictures of 2 MB or more lie in whole huge pages
// where the system offers them: the first copy into a slot then faults a few times instead of once
// every 4 KB (760 times for a 1080p slot, which costs more than decoding a picture), and every copy
// misses the TLB less. The rest of the last huge page stays unused.
uint8_t* AllocatePicture(uint64_t size) {
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  if (size < kHugePage) return static_cast<uint8_t*>(malloc(size));
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up. A
  // 1920x1080 picture needs 3110400 bytes and gets 4194304, two huge pages. Memory from either
  // branch can be released with free, as the slot's destructor does.
  const uint64_t room = (size + kHugePage - 1) / kHugePage * kHugePage;
  auto* p = static_cast<uint8_t*>(aligned_alloc(kHugePage, room));
  if (p != nullptr) madvise(p, room, MADV_HUGEPAGE);  // a hint: without it, 4 KB pages
  return p;
}

HWDNodePtr MakeSlot(uint32_t width, uint32_t height, uint32_t output_kind) {
  auto slot = std::shared_ptr<HWDDataNode>(new (std::nothrow) HWDDataNode());
  if (slot == nullptr) return nullptr;
  // NV12 takes one byte of luma per pixel plus half as much chroma, so 1920x1080 gives 3110400.
  // The product is formed in 64 bits; with both sides capped at 16384 by InitDecoder the result is
  // at most 402653184, which fits the 32-bit buffer_size.
  const uint64_t size = uint64_t{width} * height * 3 / 2;
  slot->buffer = AllocatePicture(size);
  if (slot->buffer == nullptr) return nullptr;
  slot->buffer_size = static_cast<uint32_t>(size);
  slot->output_kind = output_kind;
  return slot;
}

// True only for 00 00 01 with no zero byte before it. In 00 00 00 01 the test fails at the first
// byte, because the third is 0, and at the second, because a zero precedes it, so a four-byte
// start code is never widened again.
bool ShortStartCodeAt(const uint8_t* d, uint32_t n, uint32_t i) {
  return i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (i == 0 || d[i - 1] != 0);
}

}  // namespace

// The slot owns both blocks, and both come from malloc's family. Either may still be null, which
// free accepts, so a slot whose picture allocation failed can simply be dropped.
HWDDataNode::~HWDDataNode() {
  free(buffer);
  free(input);
}

// ---- containers -------------------------------------------------------------

uint32_t HWDDataContainer::InitContainer(uint32_t capacity) {
  // Any slots still in the list are released here, so the container should hold nothing of value
  // when this is called.
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (capacity == 0) return HWD_ERR_PARAM;
  capacity_ = capacity;
  nodes_.clear();
  return HWD_OK;
}

// New nodes go to the front, so the back holds the oldest. GetNextNode takes from the back and
// thus gives first in, first out, while FetchLatestUnUsedNode searches from the front and gives
// the most recently added.
uint32_t HWDDataContainer::AddNode(const HWDNodePtr& node) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (node == nullptr) return HWD_ERR_PARAM;
  if (nodes_.size() >= capacity_) return HWD_ERR_NO_SLOT;
  nodes_.push_front(node);
  return HWD_OK;
}

uint32_t HWDDataContainer::RemoveNodeFormTail(const HWDNodePtr& node) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (node == nullptr) return HWD_ERR_PARAM;
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if (*it == node) {
      // A reverse iterator's base() points one element past the one it refers to, so the iterator
      // is advanced first to make base() name the matched node itself.
      nodes_.erase(std::next(it).base());
      return HWD_OK;
    }
  }
  return HWD_ERR_PARAM;
}

// Marks the node as used but leaves it in the list, so it still counts towards Count and IsFull.
// The search starts with the oldest node.
HWDNodePtr HWDDataContainer::FetchNextUnUsedNode() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if ((*it)->in_use == 0) {
      (*it)->in_use = 1;
      return *it;
    }
  }
  return nullptr;
}

HWDNodePtr HWDDataContainer::FetchLatestUnUsedNode() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  for (const HWDNodePtr& n : nodes_) {
    if (n->in_use == 0) {
      n->in_use = 1;
      return n;
    }
  }
  return nullptr;
}

// Finds the slot of a finished or dropped frame by its picture address, which is unique to the
// slot. Requiring in_use means a free slot can't be taken for one that is being decoded. The node
// leaves the list with in_use still set, so the caller has to clear it.
HWDNodePtr HWDDataContainer::FetchAndPopNextUsedNode(const void* buffer) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if ((*it)->in_use != 0 && (*it)->buffer == buffer) {
      HWDNodePtr node = *it;
      nodes_.erase(std::next(it).base());
      return node;
    }
  }
  return nullptr;
}

// Unlike FetchAndPopNextUsedNode this ignores in_use: slots in decoded_ and handed_ have the flag
// cleared, and being in the list is what marks them as taken.
HWDNodePtr HWDDataContainer::PopYuvUsedNode(const void* buffer) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if ((*it)->buffer == buffer) {
      HWDNodePtr node = *it;
      nodes_.erase(std::next(it).base());
      return node;
    }
  }
  return nullptr;
}

void HWDDataContainer::ResetNode() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  for (const HWDNodePtr& n : nodes_) {
    n->in_use = 0;
    n->tag = 0;
    n->user = nullptr;
  }
}

uint32_t HWDDataContainer::GetCapcitysize() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return capacity_;
}

// Refuses a capacity below the current count and drops nothing itself, so a caller that shrinks
// the pool must remove nodes first.
uint32_t HWDDataContainer::SetCapcitysize(uint32_t capacity) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (capacity < nodes_.size()) return HWD_ERR_CREATE;
  capacity_ = capacity;
  return HWD_OK;
}

uint32_t HWDDataContainer::RemoveNode(const HWDNodePtr& node) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (node == nullptr) return HWD_ERR_PARAM;
  const auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (it == nodes_.end()) return HWD_ERR_PARAM;
  nodes_.erase(it);
  return HWD_OK;
}

HWDNodePtr HWDDataContainer::GetNextNode() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (nodes_.empty()) return nullptr;
  HWDNodePtr node = nodes_.back();
  nodes_.pop_back();
  return node;
}

bool HWDDataContainer::IsEmpty() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return nodes_.empty();
}

bool HWDDataContainer::IsFull() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return nodes_.size() >= capacity_;
}

size_t HWDDataContainer::Count() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return nodes_.size();
}

// ---- the manager ------------------------------------------------------------

HWDManager::HWDManager(int32_t port)
    : port_(port), factory_(new (std::nothrow) VideoDecoderFactory()) {}

HWDManager::~HWDManager() {
  {
    // Only decoder_mutex_ is held while the decoder shuts down. The callbacks it waits for need
    // container_mutex_, so holding that here could block both sides for ever.
    std::lock_guard<std::recursive_mutex> l(decoder_mutex_);
    DestroyPlatformDecoder();  // waits: no callback runs after this
    factory_ = nullptr;
  }
  std::lock_guard<std::recursive_mutex> l(container_mutex_);
  TakeBackSlots();
  decoded_ = nullptr;
  handed_ = nullptr;
  // After TakeBackSlots the pool should again hold as many slots as its capacity; fewer means that
  // one was lost on the way.
  if (free_ != nullptr && !free_->IsFull()) SystemLog("error");
  free_ = nullptr;
  error_callback_ = nullptr;
  error_user_ = nullptr;
}

// Clears the per-frame state but keeps the picture and input buffers, so the next frame in this
// slot needs no new picture memory.
void HWDManager::ClearSlot(HWDDataNode* slot) {
  slot->in_use = 0;
  slot->tag = 0;
  slot->user = nullptr;
}

// Brings decoded and handed-out slots back to the pool; the caller must hold container_mutex_.
// Slots inside the decoder are already in free_, so in_flight_ is left to the caller. Pictures a
// client still holds point into memory that may now be overwritten.
void HWDManager::TakeBackSlots() {
  if (free_ == nullptr) return;
  for (HWDDataContainer* c : {decoded_.get(), handed_.get()}) {
    if (c == nullptr) continue;
    while (HWDNodePtr slot = c->GetNextNode()) {
      ClearSlot(slot.get());
      free_->AddNode(slot);
    }
  }
  decoded_count_ = 0;
  handed_count_ = 0;
}

// Call with decoder_mutex_ held and container_mutex_ not held, since frames that finish during
// Release take the latter in their callbacks. decoder_ is cleared only after Release, so those
// late frames still find a decoder and are stored normally. Without a decoder this does nothing.
void HWDManager::DestroyPlatformDecoder() {
  VideoDecoderProtocol* d = decoder_.load();
  if (d == nullptr) return;
  d->Release();  // waits for the frames inside it
  decoder_ = nullptr;
  if (factory_ != nullptr) factory_->DestroyVideoDecoder(d);
}

// The callback pair is copied under the lock and called after this function has let go of it, so
// client code doesn't run with container_mutex_ taken here. Callers must therefore leave their own
// locked scope first.
void HWDManager::Report(uint32_t code, uint64_t tag, void* user) {
  HWDDecodeErrorCallback callback;
  void* callback_user;
  {
    std::lock_guard<std::recursive_mutex> l(container_mutex_);
    callback = error_callback_;
    callback_user = error_user_;
  }
  if (callback == nullptr) return;
  HWDDecodeErrorInfo info{code, tag, user};
  callback(&info, callback_user);
}

uint32_t HWDManager::RegisterErrorCallback(HWDDecodeErrorCallback callback, void* user) {
  std::lock_guard<std::recursive_mutex> l(container_mutex_);
  error_callback_ = callback;
  error_user_ = user;
  return HWD_OK;
}

// Both values are read under one lock, so a callback is never paired with the user pointer of
// another registration.
void HWDManager::ErrorCallback(HWDDecodeErrorCallback* callback, void** user) {
  std::lock_guard<std::recursive_mutex> l(container_mutex_);
  *callback = error_callback_;
  *user = error_user_;
}

VideoDecodeSettings HWDManager::DecoderSettings() const {
  VideoDecodeSettings s;
  s.codec_type = kVideoCodecTypeDecoder;
  s.codec_format =
      settings_.codec_format >= 1 && settings_.codec_format <= 3 ? settings_.codec_format : 0;
  s.copy = settings_.output_kind == HWD_RAW_NV12 ? 1 : 0;
  s.width = settings_.width;
  s.height = settings_.height;
  s.texture_id = settings_.texture_id;
  return s;
}

uint32_t HWDManager::InitDecoder(const HWDVideoDecodeSettings* settings) {
  if (settings == nullptr || settings->codec_format >= 2 || settings->output_kind >= 2 ||
      settings->width == 0 || settings->height == 0 || settings->capacity == 0 ||
      settings->width > kMaxSide || settings->height > kMaxSide ||
      settings->capacity > kMaxCapacity) {
    return HWD_ERR_PARAM;
  }
  std::lock_guard<std::recursive_mutex> dl(decoder_mutex_);
  if (factory_ == nullptr) return HWD_ERR_NOT_INIT;
  settings_ = *settings;
  // A capacity of 1 or 2 becomes 4, while 3 is kept as given. Later checks use this adjusted
  // value, not the caller's.
  if (settings_.capacity <= 2) settings_.capacity = 4;
  const uint32_t capacity = settings_.capacity;

  if (free_ == nullptr) {
    std::lock_guard<std::recursive_mutex> cl(container_mutex_);
    free_.reset(new (std::nothrow) HWDDataContainer());
    if (free_ == nullptr) return HWD_ERR_CREATE;
    free_->InitContainer(capacity);
    for (uint32_t i = 0; i < capacity; ++i) {
      if (HWDNodePtr slot = MakeSlot(settings_.width, settings_.height, settings_.output_kind)) {
        free_->AddNode(slot);
      }
    }
  } else {
    // The frames inside the old decoder end first, so that every slot can
    // be counted and the pool resized.
    DestroyPlatformDecoder();
    std::lock_guard<std::recursive_mutex> cl(container_mutex_);
    // With the decoder gone, nothing is in flight any more. Collecting the slots from the other
    // two lists and clearing every flag makes free_ hold the whole pool, so Count gives the true
    // size to resize from.
    TakeBackSlots();
    in_flight_ = 0;
    free_->ResetNode();
    const size_t have = free_->Count();
    if (capacity < have) {
      // Surplus slots go before the capacity drops, because SetCapcitysize rejects a value below
      // the count. With 8 slots and a new capacity of 4, four are popped from the back and freed
      // as their last reference ends.
      for (size_t k = have - capacity; k > 0; --k) {
        if (free_->GetNextNode() == nullptr) return HWD_ERR_CREATE;
      }
      if (free_->SetCapcitysize(capacity) != HWD_OK) return HWD_ERR_CREATE;
    } else {
      // Growing works the other way round: the capacity is raised first, as AddNode refuses a node
      // once the list is full.
      free_->SetCapcitysize(capacity);
      for (size_t k = have; k < capacity; ++k) {
        HWDNodePtr slot = MakeSlot(settings_.width, settings_.height, settings_.output_kind);
        if (slot == nullptr || free_->AddNode(slot) != HWD_OK) return HWD_ERR_CREATE;
      }
    }
  }

  // Does nothing after the resize branch, which has already destroyed the decoder.
  DestroyPlatformDecoder();
  uint32_t result = HWD_OK;
  VideoDecoderProtocol* d =
      factory_->CreateVideoDecoder(kVideoCodecTypeDecoder, settings_.codec_format, port_);
  if (d == nullptr) {
    result = HWD_ERR_CREATE;
  } else {
    decoder_ = d;
    const uint32_t r = d->InitDecode(DecoderSettings());
    if (r != kDecoderOk) {
      result = HWD_MapResult(r);
    } else {
      d->RegisterDecoderCallBack(this);
      std::lock_guard<std::recursive_mutex> cl(container_mutex_);
      // Slots must leave the old lists before those are replaced, or they would be freed along
      // with them. Both new lists get the full pool capacity, so each has room for every slot.
      // decoder_mutex_ is still held, so no frame can be submitted before they exist.
      TakeBackSlots();
      decoded_.reset(new (std::nothrow) HWDDataContainer());
      handed_.reset(new (std::nothrow) HWDDataContainer());
      if (decoded_ == nullptr || handed_ == nullptr) {
        result = HWD_ERR_CREATE;
      } else {
        decoded_->InitContainer(capacity);
        result = handed_->InitContainer(capacity);
      }
    }
  }
  // A failed start drops the decoder and the two lists but keeps free_, so DecodeFrame answers
  // HWD_ERR_NOT_INIT and a later InitDecoder takes the resize branch.
  if (result != HWD_OK) {
    DestroyPlatformDecoder();
    std::lock_guard<std::recursive_mutex> cl(container_mutex_);
    TakeBackSlots();
    decoded_ = nullptr;
    handed_ = nullptr;
    PLAYQ7_LOG::LogWrapper::GetInstance()->NotifyLog(
        port_, 4, 2, 1, "Zozorudiv hard decode init fail,ret = ", result);
  }
  return result;
}

uint32_t HWDManager::ResetDecoder() {
  std::lock_guard<std::recursive_mutex> dl(decoder_mutex_);
  VideoDecoderProtocol* d = decoder_.load();
  if (d == nullptr || free_ == nullptr || decoded_ == nullptr || handed_ == nullptr) {
    return HWD_ERR_NOT_INIT;
  }
  // Done before container_mutex_ is taken, because the callbacks being waited for need that lock.
  d->Release();  // every frame inside has been reported when this returns
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  d->RegisterDecoderCallBack(this);
  const uint32_t r = d->InitDecode(DecoderSettings());
  // Runs whether or not InitDecode succeeded. Pictures decoded but not yet fetched are discarded,
  // and those handed out lose their slots.
  TakeBackSlots();
  free_->ResetNode();
  in_flight_ = 0;
  return HWD_MapResult(r);
}

// Takes back unfetched and handed-out slots without touching the decoder; frames in flight carry
// on and arrive in decoded_ later.
uint32_t HWDManager::ReturnAllFrame() {
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  if (decoded_ == nullptr || handed_ == nullptr || free_ == nullptr) return HWD_ERR_NOT_INIT;
  TakeBackSlots();
  return HWD_OK;
}

bool HWDManager::CopyInput(const HWDEncodedVideoFrame* frame, HWDDataNode* slot) {
  // Encoders open the later units of an access unit with three-byte start
  // codes; the length prefixes are written over four-byte ones, so those are
  // widened on the way in.
  const uint8_t* d = frame->data;
  const uint32_t n = frame->length;
  uint64_t shorts = 0;
  for (uint32_t i = 0; i + 3 <= n; ++i) {
    // A byte above 1 can't belong to a start code beginning at i, i + 1 or i + 2, so with the
    // loop's own step the scan jumps three bytes. Most picture data is passed over this way.
    if (d[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (ShortStartCodeAt(d, n, i)) ++shorts;
  }
  // Each short start code grows by one byte. The nine bytes 00 00 00 01 67 00 00 01 68 hold one,
  // at index 5, so need is 10 and the output is 00 00 00 01 67 00 00 00 01 68.
  const uint64_t need = uint64_t{n} + shorts;
  // Keeps the 32-bit capacity and length stored below from wrapping round.
  if (need + 1024 > UINT32_MAX) return false;
  if (slot->input_capacity < need) {
    // The spare 1024 bytes let slightly larger frames reuse the block. If realloc fails the old
    // block stays valid and still belongs to the slot, so the pointer is replaced only on success.
    auto* grown = static_cast<uint8_t*>(realloc(slot->input, need + 1024));
    if (grown == nullptr) return false;
    slot->input = grown;
    slot->input_capacity = static_cast<uint32_t>(need + 1024);
  }
  if (shorts == 0) {
    memcpy(slot->input, d, n);
  } else {
    uint8_t* out = slot->input;
    for (uint32_t i = 0; i < n; ++i) {
      if (ShortStartCodeAt(d, n, i)) *out++ = 0;
      *out++ = d[i];
    }
  }
  slot->input_length = static_cast<uint32_t>(need);
  slot->length = 0;
  slot->width = frame->width;
  slot->height = frame->height;
  slot->tag = frame->tag;
  slot->user = frame->user;
  slot->frame_type = frame->frame_type;
  return true;
}

uint32_t HWDManager::DecodeFrame(const HWDEncodedVideoFrame* frame) {
  if (frame == nullptr || frame->data == nullptr || frame->length == 0 || frame->width == 0 ||
      frame->height == 0) {
    return HWD_ERR_PARAM;
  }
  std::lock_guard<std::recursive_mutex> dl(decoder_mutex_);
  VideoDecoderProtocol* d = decoder_.load();
  if (d == nullptr || decoded_ == nullptr) return HWD_ERR_NOT_INIT;
  HWDNodePtr slot;
  {
    std::lock_guard<std::recursive_mutex> cl(container_mutex_);
    if (decoded_->IsFull()) return HWD_ERR_NO_SLOT;
    // Slots being decoded remain in free_, so an empty list means that all are decoded or handed
    // out. With capacity 4, three handed out and one decoded give HWD_ERR_HELD, telling the client
    // to return pictures; two and two fall through to HWD_ERR_NO_SLOT.
    if (free_->IsEmpty() && handed_count_ > decoded_count_) return HWD_ERR_HELD;
    // A session keeps at most its ring of frames inside.
    if (in_flight_ + decoded_count_ + handed_count_ >= static_cast<int>(settings_.capacity) ||
        in_flight_ >= kRingSize) {
      return HWD_ERR_NO_SLOT;
    }
    // The slot given back last: its picture memory is the likeliest to be in the cache still,
    // which the copy of the next picture into it feels (a frame's worth of cold slot memory
    // costs as much as a tenth of its decode).
    slot = free_->FetchLatestUnUsedNode();
    if (slot == nullptr) return HWD_ERR_NO_SLOT;
    // Counted before Decode is called, since the callback may run before Decode returns and
    // ignores a picture when in_flight_ is zero.
    ++in_flight_;
  }
  // container_mutex_ is free during the copy and the decode call, so callbacks for earlier frames
  // can proceed. A failed copy skips Decode and takes the same path back as a refused frame.
  uint32_t r = CopyInput(frame, slot.get()) ? d->Decode(slot.get()) : kDecoderNoSession;
  if (r != kDecoderOk) {
    std::lock_guard<std::recursive_mutex> cl(container_mutex_);
    --in_flight_;
    // Removing and adding again moves the slot to the front, where the next FetchLatestUnUsedNode
    // looks first.
    free_->RemoveNode(slot);
    ClearSlot(slot.get());
    free_->AddNode(slot);
  }
  return HWD_MapResult(r);
}

bool HWDManager::CopyPicture(platform::PixelBuffer* pb, HWDDataNode* slot) {
  const uint64_t w = static_cast<uint64_t>(pb->width());
  const uint64_t h = static_cast<uint64_t>(pb->height());
  // The picture must fill the slot exactly: a slot made for 1920x1080 holds 3110400 bytes, so a
  // 1920x1088 picture, needing 3133440, is refused. Strides shorter than a row and a chroma plane
  // with too few rows are refused too, as the copy would read past them.
  if (pb->plane_count() != 2 || slot->buffer == nullptr || w * h * 3 / 2 != slot->buffer_size ||
      pb->BaseAddress(0) == nullptr || pb->BaseAddress(1) == nullptr || pb->BytesPerRow(0) < w ||
      pb->BytesPerRow(1) < w || static_cast<uint64_t>(pb->PlaneHeight(1)) < h / 2) {
    SystemLog("HardwareVideoDecoderH264 - ExtractDataFromPixelBuffer - parameter is invalid");
    return false;
  }
  CopyNv12Planes(pb->BaseAddress(0), pb->BytesPerRow(0), pb->BaseAddress(1), pb->BytesPerRow(1),
                 static_cast<uint32_t>(w), static_cast<uint32_t>(h), slot->buffer);
  return true;
}

// Writes both planes without row padding, chroma straight after luma. For 1920x1080 the chroma
// begins at offset 2073600 and has 540 rows of 1920 bytes, as U and V are interleaved. dst needs
// room for w * h * 3 / 2 bytes.
void CopyNv12Planes(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride,
                    uint32_t w, uint32_t h, uint8_t* dst) {
  for (size_t p = 0; p < 2; ++p) {
    const uint64_t rows = p == 0 ? h : h / 2;
    const uint8_t* src = p == 0 ? y : uv;
    const size_t stride = p == 0 ? y_stride : uv_stride;
    // Without padding the whole plane goes in one copy; otherwise each row is copied alone and the
    // padding skipped, for example 128 bytes per row with a stride of 2048 and a width of 1920.
    if (stride == w) {
      memcpy(dst, src, rows * w);
      dst += rows * w;
    } else {
      for (uint64_t r = 0; r < rows; ++r, dst += w) memcpy(dst, src + r * stride, w);
    }
  }
}

void HWDManager::DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame,
                                        platform::PixelBuffer* pixel_buffer) {
  if (frame == nullptr) return;
  uint32_t report = 0;
  {
    std::lock_guard<std::recursive_mutex> cl(container_mutex_);
    if (in_flight_ <= 0) {
      SystemLog("errrrrrr");
      return;
    }
    --in_flight_;
    // The frame carries the address of its slot's picture memory, and that is the key which links
    // the callback to the slot DecodeFrame took.
    HWDNodePtr slot = free_ != nullptr ? free_->FetchAndPopNextUsedNode(frame->buffer) : nullptr;
    if (slot == nullptr) return;
    if (decoder_.load() == nullptr || decoded_ == nullptr || pixel_buffer == nullptr ||
        !CopyPicture(pixel_buffer, slot.get())) {
      // A picture that does not fit its slot is a dropped frame.
      ClearSlot(slot.get());
      free_->AddNode(slot);
      report = HWD_ERR_DECODE;
    } else {
      slot->length = settings_.width * settings_.height / 2 * 3;
      slot->width = frame->width;
      slot->height = frame->height;
      slot->tag = frame->tag;
      slot->user = frame->user;
      // From here on the slot's place in decoded_ or handed_ shows that it is taken, so the flag
      // is cleared already.
      slot->in_use = 0;
      if (decoded_->AddNode(slot) == HWD_OK) {
        ++decoded_count_;
      } else {
        ClearSlot(slot.get());
        free_->AddNode(slot);
        if (VideoDecoderProtocol* d = decoder_.load()) d->ReturnDecodedFrame(frame);
        report = HWD_ERR_NO_SLOT;
      }
    }
  }
  // Sent after the locked scope ends, so the client's callback runs without container_mutex_ held
  // by this function.
  if (report != 0) Report(report, frame->tag, frame->user);
}

void HWDManager::DidReceiveDecodedFrame(const std::shared_ptr<RawVideoFrame>& frame) {
  // Pass-through pictures are never asked for: such a frame ends as a drop,
  // so that its slot comes back.
  if (frame == nullptr) return;
  frame->pixel_buffer = nullptr;
  DidDropVideoFrame(frame);
}

void HWDManager::DidDropVideoFrame(const std::shared_ptr<RawVideoFrame>& frame) {
  if (frame == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> cl(container_mutex_);
    HWDNodePtr slot = free_ != nullptr ? free_->FetchAndPopNextUsedNode(frame->buffer) : nullptr;
    if (slot == nullptr) {
      SystemLog("error9");
      return;
    }
    // Cleared before it rejoins the pool, so the next frame finds it unused. The tag and user
    // reported below come from the frame, not from the slot.
    ClearSlot(slot.get());
    free_->AddNode(slot);
    if (in_flight_ <= 0) {
      SystemLog("error10");
    } else {
      --in_flight_;
    }
  }
  Report(HWD_ERR_DECODE, frame->tag, frame->user);
}

uint32_t HWDManager::FetchDecodedFrame(std::shared_ptr<HWDDecodedVideoFrame>* picture) {
  if (picture == nullptr) return HWD_ERR_PARAM;
  std::lock_guard<std::recursive_mutex> dl(decoder_mutex_);
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  if (decoded_ == nullptr) return HWD_ERR_NOT_INIT;
  // HWD_ERR_IN_DECODE means a picture may still come and asking again makes sense; HWD_ERR_EMPTY
  // means nothing is pending until another frame is submitted.
  if (decoded_count_ == 0) return in_flight_ > 0 ? HWD_ERR_IN_DECODE : HWD_ERR_EMPTY;
  // Takes the oldest entry, so pictures come out in the order in which the decoder delivered them.
  HWDNodePtr slot = decoded_->GetNextNode();
  if (decoded_count_ <= 0) {
    SystemLog("error fetch");
  } else {
    --decoded_count_;
  }
  if (slot == nullptr) return HWD_ERR_IN_DECODE;
  if (slot->buffer == nullptr) {
    free_->AddNode(slot);
    return HWD_ERR_IN_DECODE;
  }
  if (handed_->AddNode(slot) != HWD_OK) {
    ClearSlot(slot.get());
    free_->AddNode(slot);
    return HWD_ERR_HELD;
  }
  if (++handed_count_ > static_cast<int>(settings_.capacity)) SystemLog("error2");
  // The result borrows the slot's picture memory and doesn't own it. Its data pointer holds good
  // until the picture is returned or the slots are taken back, so releasing this object alone
  // doesn't free the slot.
  auto out = std::shared_ptr<HWDDecodedVideoFrame>(
      new (std::nothrow) HWDDecodedVideoFrame{slot->output_kind, slot->buffer, slot->length,
                                              slot->width, slot->height, slot->tag, slot->user});
  if (out == nullptr) return HWD_ERR_CREATE;
  *picture = std::move(out);
  return HWD_OK;
}

uint32_t HWDManager::ReturnYUVDecodedFrame(const void* buffer, const char* missing_log) {
  if (buffer == nullptr) return HWD_ERR_PARAM;
  std::lock_guard<std::recursive_mutex> dl(decoder_mutex_);
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  if (decoder_.load() == nullptr || handed_ == nullptr || free_ == nullptr) return HWD_ERR_NOT_INIT;
  HWDNodePtr slot = handed_->PopYuvUsedNode(buffer);
  // An unknown buffer still counts as success. This happens when a picture is returned twice, or
  // after ReturnAllFrame or a reset has already taken its slot back. A null missing_log keeps the
  // case quiet.
  if (slot == nullptr) {
    if (missing_log != nullptr) SystemLog("%s", missing_log);
    return HWD_OK;
  }
  ClearSlot(slot.get());
  free_->AddNode(slot);
  if (handed_count_ <= 0) {
    SystemLog("error3");
  } else {
    --handed_count_;
  }
  return HWD_OK;
}

// Empty means nothing waits to be fetched and nothing is being decoded; pictures the client still
// holds don't count.
uint32_t HWDManager::JudgeWhetherCacheIsEmpty(uint8_t* empty) {
  if (empty == nullptr) return HWD_ERR_PARAM;
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  if (decoded_ == nullptr) return HWD_ERR_NOT_INIT;
  *empty = decoded_count_ == 0 && in_flight_ == 0 ? 1 : 0;
  return HWD_OK;
}

// Frames in flight are included through free_, where their slots stay until the callback.
size_t HWDManager::SlotCount() {
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  size_t n = 0;
  for (HWDDataContainer* c : {free_.get(), decoded_.get(), handed_.get()}) {
    if (c != nullptr) n += c->Count();
  }
  return n;
}

void HWDManager::Counts(int* in_flight, int* decoded, int* handed) {
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  *in_flight = in_flight_;
  *decoded = decoded_count_;
  *handed = handed_count_;
}

std::vector<const uint8_t*> HWDManager::SlotBuffers() {
  std::lock_guard<std::recursive_mutex> cl(container_mutex_);
  std::vector<const uint8_t*> out;
  for (HWDDataContainer* c : {free_.get(), decoded_.get(), handed_.get()}) {
    if (c != nullptr) c->ForEach([&out](const HWDDataNode& n) { out.push_back(n.buffer); });
  }
  return out;
}

}  // namespace qv::hwd

// ---- the C API --------------------------------------------------------------

using qv::hwd::HWDManager;

// Turns decoder result codes into the API's own. The single values 84 and 89 have to be tested
// before the range 81 to 94, which would otherwise swallow them: 84 gives 0x8000000C, while 83
// gives 0x8000000B.
uint32_t HWD_MapResult(uint32_t r) {
  if (r == 1) return HWD_ERR_DECODE;
  if (r == 2 || r == 95) return HWD_ERR_UNSUPPORTED;
  if (r == 3) return HWD_ERR_PARAM;
  if (r == 4 || r == 6) return HWD_ERR_NOT_INIT;
  if (r == 5 || r == 7) return HWD_ERR_CREATE;
  if (r >= 50 && r <= 59) return 0x80000008;
  if (r >= 65 && r <= 67) return 0x80000009;
  if (r == 70) return 0x8000000A;
  if (r == 84) return 0x8000000C;
  if (r == 89) return 0x8000000D;
  if (r >= 81 && r <= 94) return 0x8000000B;
  return HWD_OK;
}

extern "C" {

uint32_t HWD_CreateHandle(void** handle, int32_t port) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  auto* m = new (std::nothrow) HWDManager(port);
  if (m == nullptr) return HWD_ERR_CREATE;
  // The constructor can't return an error, so a failed factory allocation is detected here. The
  // caller's handle is written only on success.
  if (!m->has_factory()) {
    delete m;
    return HWD_ERR_CREATE;
  }
  *handle = m;
  return HWD_OK;
}

uint32_t HWD_DestroyHandle(void* handle) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  // Waits for frames still in the decoder, then frees the slots, so pictures fetched through this
  // handle must not be read afterwards.
  delete static_cast<HWDManager*>(handle);
  return HWD_OK;
}

uint32_t HWD_RegisterDecodeErrorCallback(void* handle, HWDDecodeErrorCallback callback,
                                         void* user) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->RegisterErrorCallback(callback, user);
}

uint32_t HWD_InitDecoder(void* handle, const HWDVideoDecodeSettings* settings) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->InitDecoder(settings);
}

uint32_t HWD_ResetDecoder(void* handle) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->ResetDecoder();
}

uint32_t HWD_ReturnAllFrame(void* handle) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->ReturnAllFrame();
}

uint32_t HWD_DecodeFrame(void* handle, const HWDEncodedVideoFrame* frame) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->DecodeFrame(frame);
}

uint32_t HWD_JudgeWhetherCacheIsEmpty(void* handle, uint8_t* empty) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->JudgeWhetherCacheIsEmpty(empty);
}

uint32_t HWD_ReturnYUVDecodedFrame(void* handle, uint8_t* buffer) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->ReturnYUVDecodedFrame(buffer, "error4");
}

}  // extern "C"

uint32_t HWD_FetchDecodedFrame(void* handle, std::shared_ptr<HWDDecodedVideoFrame>* picture) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  return static_cast<HWDManager*>(handle)->FetchDecodedFrame(picture);
}

uint32_t HWD_ReturnDecodedFrame(void* handle, const std::shared_ptr<HWDDecodedVideoFrame>& picture,
                                int) {
  if (handle == nullptr) return HWD_ERR_PARAM;
  if (picture == nullptr) return HWD_ERR_PARAM;
  // Only the data pointer matters for finding the slot; the unnamed int is ignored. Passing no log
  // text makes a repeated return silent, unlike HWD_ReturnYUVDecodedFrame.
  return static_cast<HWDManager*>(handle)->ReturnYUVDecodedFrame(picture->data, nullptr);
}
