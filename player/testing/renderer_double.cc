// Stand-in of the renderer module for the player's tests and harnesses: one
// real frame queue per stream, a picture is "shown" by handing its frame
// information to the registered display callback, audio is "played" by
// handing the PCM to the audio-data callback, and every other setting is
// stored.
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "data_ctrl.h"
#include "module_doubles.h"
#include "mp_manager.h"
#include "mp_manager_link.h"
#include "mp_modules.h"
#include "setting_store.h"
#include "swd_api.h"
#include "zq_osal.h"
#include "zqa_decoder.h"
#include "zqv_decoder.h"

namespace {

// Pictures and sound enter through the pins or DirectPlay, both ending in CRenderer::InputData,
// which fills the stream's queue. RenderData takes one node off a queue per call and hands it to a
// callback. In back play, pictures first pass through a gathering stage that turns each segment
// round before it reaches the queue. Queues, callbacks and the picture last shown live in Impl
// under one recursive lock, which stays held while callbacks run. The MPDouble functions let a
// test set up answers and read back what was shown, played or stored.
constexpr uint32_t kDefaultVideoQueue = 6;
constexpr uint32_t kDefaultAudioQueue = 15;
constexpr int kRegions = 6;

// The parameters travel in the node's extra buffer (all 48 words); the
// recorded play speed sits in a word the decoder leaves free.
const RENDER_PARA* ParaOf(const DATA_NODE* n) {
  // The length check keeps a node with a short or absent extra buffer from being read as a full
  // record; callers take null as a node without parameters.
  return n != nullptr && n->pExtra != nullptr && n->nExtraLength >= sizeof(RENDER_PARA)
             ? reinterpret_cast<const RENDER_PARA*>(n->pExtra)
             : nullptr;
}

// The speed is stored as float bits inside an integer word, so the bits are copied, not converted.
// A word nobody filled reads as 0 and gives normal speed, as do negative values and NaN, which
// also fail the comparison.
float SpeedOf(const RENDER_PARA& p) {
  float f;
  memcpy(&f, &p.nReserved25[1], sizeof f);
  return f > 0 ? f : 1.0f;
}

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Seconds are widened before multiplying so that the product cannot overflow a 32-bit time type.
// For example, 2 s and 500000 ns give 2000500.
int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The input pin of a stream: takes what the decoder module's output pin
// sends (a pool picture with its display record, a PCM block with its wave
// record) and queues it as the display would show it.
class CRendererInput : public CBaseInput {
 public:
  // The pin index doubles as the stream number, which InputData reads back to tell video (0),
  // audio (1) and the ignored stream 2 apart.
  CRendererInput(CRenderer* owner, int stream) : owner_(owner) { SetPinIndex(stream); }
  int InputData(uint8_t* data, uint32_t length, void* extra) override;

 private:
  CRenderer* owner_;
};

}  // namespace

// Everything the renderer keeps between calls. The mutex is recursive because public methods call
// each other while holding it, as DirectPlay calls InputData, and because a callback that runs
// under it may call the renderer again from the same thread.
struct CRenderer::Impl {
  SettingStore settings;
  CMPManager* manager;
  int port;
  std::recursive_mutex mu;
  CDataCtrl* queue[2] = {};
  CDataCtrl* backup = nullptr;  // frame doubling's source, made by a test
  uint32_t capacity[2] = {kDefaultVideoQueue, kDefaultAudioQueue};
  MP_DISPLAY_CB display_cb = nullptr;
  void* display_user = nullptr;
  MP_AUDIO_DATA_CB audio_cb = nullptr;
  void* audio_user = nullptr;
  int need_display[kRegions] = {};
  void* window[kRegions] = {};
  int display_mode = 0, display_flag = 0, stream_mode = 0, sync_audio = 1;
  std::atomic<uint32_t> decode_engine{0};  // noted from the decode thread too
  int sound_open = 0, mute = 0;
  uint16_t volume = 0;
  int effects[8][kRegions] = {};
  int flip = 0, rotate = 0;
  int inner_rate_stream = -1;
  // Frame interval last passed to the manager; 0 makes the next shown picture report again.
  uint32_t last_reported_ms = 0;
  bool shown_any = false;
  _MP_FRAME_INFO_ last{};
  // The picture last shown: the buffer taken from its queue node (the node gets the previous
  // one), so that showing a picture copies nothing.
  uint8_t* last_picture = nullptr;
  uint32_t last_capacity = 0;
  RENDER_PARA last_para{};
  uint32_t last_stamp = 0;
  float last_speed = 1.0f;
  uint32_t last_key_stamp = 0;
  // Set once a key frame has been shown; until then last_key_stamp follows every shown picture.
  bool key_seen = false;
  std::vector<MPShownFrame> shown;
  std::atomic<int> video_input_thread{0}, audio_input_thread{0}, display_thread{0};
  // The answer of every audio render step when not 0 (the renderer module answers 0x80000005),
  // and the audio blocks played.
  int audio_render_answer = 0;
  size_t audio_played = 0;
  size_t audio_reads = 0;  // reads of the audio queue's length or head
  // The audio output a test describes (none by default): the stamp heard now, the sound it
  // holds, the sound played.
  bool audio_output = false;
  uint32_t output_heard = 0, output_queued_ms = 0;
  uint64_t output_played_ms = 0;
  tagFECParam fec[32] = {};
  CRendererInput* input[3] = {};
  std::vector<uint8_t> picture;  // the I420 picture being queued
  // Back play: the decoder delivers each key-frame segment forwards; its
  // pictures are gathered, and when the next (earlier) segment begins they
  // wait, latest first, to enter the queue as it frees nodes.
  struct Held {
    std::vector<uint8_t> data;
    RENDER_PARA para;
  };
  int back_sampling = 0;
  std::vector<Held> gathering;
  std::vector<Held> pending;  // display order

  // Moves waiting pictures into the video queue, in order, until it is full or refuses one.
  // Pictures taken are counted first and erased in one go afterwards, so a refused picture stays
  // at the front for the next call. With 5 waiting and 2 spare nodes, 2 go in and 3 remain.
  void FlushPending() {
    size_t n = 0;
    while (n < pending.size() && queue[0]->GetSpareNodeCount() > 0) {
      Held& h = pending[n];
      if (queue[0]->InputMainData(h.data.data(), static_cast<uint32_t>(h.data.size()),
                                  reinterpret_cast<uint8_t*>(&h.para), sizeof(RENDER_PARA),
                                  DATA_NODE_COPY, &h.para) != MP_NOERROR) {
        break;
      }
      ++n;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
  }
  // Appends the gathered segment in reverse. A segment decoded as 10, 11, 12 joins the waiting
  // list as 12, 11, 10, which is the order back play shows it in.
  void EndSegment() {
    pending.insert(pending.end(), gathering.rbegin(), gathering.rend());
    gathering.clear();
  }
  // Takes one picture in back play; false while earlier pictures still wait.
  bool Gather(const uint8_t* data, uint32_t length, const RENDER_PARA& para) {
    // Nodes may have come free since the last call, so waiting pictures get their chance before
    // the new one is refused.
    FlushPending();
    // A refused picture is not stored at all; the callers turn this into MP_E_BUF_FULL, so the
    // producer has to hand it in again.
    if (!pending.empty()) return false;
    // A key frame closes the segment before it. With 10, 11, 12 gathered, key frame 5 moves 12,
    // 11, 10 to the waiting list and then starts a new segment itself. The check for an empty list
    // lets the very first key frame simply begin one.
    if (para.bKeyFrame != 0 && !gathering.empty()) EndSegment();
    gathering.push_back({std::vector<uint8_t>(data, data + length), para});
    FlushPending();
    return true;
  }

  Impl(CMPManager* m, int p) : manager(m), port(p) { Make(0), Make(1); }
  // The pins and the backup queue belong to the renderer and go with it. last_picture may be a
  // buffer taken over from a queue node or one allocated in KeepShown, and is freed the same way
  // in both cases.
  ~Impl() {
    for (CRendererInput*& in : input) delete in;
    for (CDataCtrl*& q : queue) delete q;
    delete backup;
    ZQ_Aligned_Free(last_picture);
  }
  // Builds the queue of stream `s` anew at its current capacity. Whatever was queued is lost, and
  // a queue pointer obtained earlier through GetDataList is dead afterwards. Each node gets room
  // for a whole RENDER_PARA, which ParaOf requires.
  int Make(int s) {
    delete queue[s];
    queue[s] = new CDataCtrl(static_cast<int>(capacity[s]), 64, 0, 0,
                             s == 0 ? DATA_LIST_VIDEO : DATA_LIST_AUDIO);
    return queue[s]->InitRecordList(sizeof(RENDER_PARA));
  }

  // Takes the shown picture out of its node `n` (about to be read past) for Refresh and
  // GetCurrentFrameInfo: a buffer the list owns is exchanged with the one kept so far, which
  // becomes the node's (the list frees it); a producer's buffer is copied.
  void KeepShown(DATA_NODE* n) {
    if (n->nNodeMode == DATA_NODE_COPY && queue[0]->list()->OwnsMain(*n)) {
      // Buffer and capacity must move together, since the capacity later decides whether a picture
      // fits the buffer. On the first picture the node receives a null buffer with capacity 0.
      std::swap(n->pData, last_picture);
      std::swap(n->nDataCapacity, last_capacity);
      // The node holds no frame now (a node without a buffer gets one when next written).
      n->nDataLength = 0;
      return;
    }
    // The kept buffer grows when needed and is reused otherwise. The new one is allocated before
    // the old one is freed; when that fails, the old picture is dropped too, so last_picture is
    // null and RenderData records a length of 0.
    if (last_capacity < n->nDataLength) {
      uint8_t* b = static_cast<uint8_t*>(ZQ_Aligned_Malloc(n->nDataLength, 64));
      if (b == nullptr) {
        last_capacity = 0;
        ZQ_Aligned_Free(last_picture);
        last_picture = nullptr;
        return;
      }
      ZQ_Aligned_Free(last_picture);
      last_picture = b;
      last_capacity = n->nDataLength;
    }
    memcpy(last_picture, n->pData, n->nDataLength);
  }

  void Report(const _MP_FRAME_INFO_& info) {
    // Reports happen only for the inner rate of stream 0 and only when the interval changes: a
    // steady 25 frames per second is reported once as 40 ms, and again only after another value or
    // a reset of last_reported_ms.
    if (inner_rate_stream != 0 || info.nFrameInterval == last_reported_ms) return;
    last_reported_ms = info.nFrameInterval;
    MPManagerSetTimePerFrame(manager, info.nFrameInterval);
  }

  void Show(_MP_FRAME_INFO_* info) {
    bool want = display_cb != nullptr;
    for (int r : need_display) want = want || r != 0;
    const CMPManager::IntendedShow due =
        manager != nullptr ? manager->Intended() : CMPManager::IntendedShow{0, 1.0f};
    // The picture is recorded before the callback runs and whether or not one is registered, so a
    // test can count pictures without a callback.
    shown.push_back({info->nTimeStamp, info->nFrameNum, NowUs(), due.due_us, due.speed});
    if (display_cb != nullptr && want) display_cb(manager, info, display_user, 0);
  }
};

CRenderer::CRenderer(CMPManager* manager, int port) : impl_(new Impl(manager, port)) {}
CRenderer::~CRenderer() { delete impl_; }

// Streams 0 (video) and 1 (audio) have queues. Stream 2 passes this check, so each method that
// indexes a queue has to turn it away or ignore it itself.
static bool BadStream(int s) { return s < 0 || s > 2; }

// Pins are made on first request and the same one is returned from then on. The renderer owns
// them, so a caller must not delete one or use it after the renderer is gone.
CBaseInput* CRenderer::GetInput(int index) {
  if (BadStream(index)) return nullptr;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (impl_->input[index] == nullptr) impl_->input[index] = new CRendererInput(this, index);
  return impl_->input[index];
}

int CRendererInput::InputData(uint8_t* data, uint32_t length, void* extra) {
  const int stream = GetOutputIndex();
  if (stream == 2) return MP_NOERROR;
  if (extra == nullptr) return MP_E_PARAMETER;
  (stream == 1 ? owner_->impl()->audio_input_thread : owner_->impl()->video_input_thread) =
      ThreadId();
  if (stream == 1) {
    const MP_WAVE_FORMAT* w = static_cast<const MP_WAVE_FORMAT*>(extra);
    // Audio borrows the video record: the channel count travels as width and the sample rate as
    // height, which RenderData hands to the audio callback. Mono sound at 8000 Hz becomes width 1,
    // height 8000. The stamp is cut to 32 bits.
    RENDER_PARA p = {};
    p.nDataKind = 0x65;
    p.nWidth = w->nChannels;
    p.nHeight = w->nSamplesPerSec;
    p.nTimeStamp = static_cast<uint32_t>(w->nTimeStamp);
    return owner_->InputData(data, length, nullptr, 0, &p, 1);
  }
  const VIDEO_DIS* d = static_cast<const VIDEO_DIS*>(extra);
  // Kind 0: private data of the stream, which this stand-in does not draw.
  if (d->nDataKind == 0 || d->nDataKind == QV_DATA_RESET || data == nullptr) return MP_NOERROR;
  return owner_->InputData(data, length, nullptr, 0, const_cast<VIDEO_DIS*>(d), 0);
}

// A pool picture (planes Y, V, U over the decode buffer): queued as the
// shown window in I420, and given back to its pool once queued, as the
// display gives back what it has drawn. The window is written straight into
// the queue node that takes it once that node has a buffer of the list's
// large enough (after the first round of the queue).
static int QueuePoolPicture(CRenderer::Impl* r, uint8_t* data, uint32_t length,
                            const VIDEO_DIS* d) {
  CDataCtrl* q = r->queue[0];
  // A full queue is reported before any pixel is copied, and the picture stays with the caller. In
  // back play the queue's state does not decide; Gather does, further down.
  if (r->back_sampling == 0 && q->GetSpareNodeCount() == 0) return MP_E_BUF_FULL;
  // The decode buffer may be larger than the picture. When its own size is not given, the picture
  // size stands for it.
  const uint32_t bw = QV_DIS_BUFFER_WIDTH(*d) != 0 ? QV_DIS_BUFFER_WIDTH(*d) : d->nWidth;
  const uint32_t bh = QV_DIS_BUFFER_HEIGHT(*d) != 0 ? QV_DIS_BUFFER_HEIGHT(*d) : d->nHeight;
  uint32_t left = QV_DIS_CROP_LEFT(*d), top = QV_DIS_CROP_TOP(*d);
  uint32_t w = bw, h = bh;
  // The crop counts only if it leaves at least one pixel each way; otherwise the whole buffer is
  // shown. The 64-bit sum keeps huge crop values from wrapping to a small number and passing. A
  // 1920x1088 buffer with 8 rows cropped at the bottom gives a 1920x1080 window.
  if (uint64_t{left} + QV_DIS_CROP_RIGHT(*d) < bw && uint64_t{top} + QV_DIS_CROP_BOTTOM(*d) < bh) {
    w = bw - left - QV_DIS_CROP_RIGHT(*d);
    h = bh - top - QV_DIS_CROP_BOTTOM(*d);
  } else {
    left = top = 0;
  }
  const size_t luma = size_t{bw} * bh;
  // All three planes must lie within the given data, since the copying below trusts the
  // dimensions. A 1920x1088 buffer needs 2088960 luma bytes and 3133440 in total.
  if (length < luma + 2 * (luma / 4)) return MP_E_PARAMETER;
  // Bytes of the packed window, with the chroma size rounded down on odd dimensions. A window of
  // 1920x1080 takes 2073600 + 2 * 518400 = 3110400.
  const size_t size = size_t{w} * h + 2 * (size_t{w / 2} * (h / 2));
  // Packs the window row by row into `o`, dropping the buffer's margins. The source holds V before
  // U, so the plane at luma + luma / 4 is copied first to give the Y, U, V order of I420. Chroma
  // offsets and sizes are half the luma ones.
  auto window = [&](uint8_t* o) {
    for (uint32_t y = 0; y < h; ++y, o += w) memcpy(o, data + (top + y) * size_t{bw} + left, w);
    for (const uint8_t* plane : {data + luma + luma / 4, data + luma}) {
      for (uint32_t y = 0; y < h / 2; ++y, o += w / 2) {
        memcpy(o, plane + (top / 2 + y) * size_t{bw / 2} + left / 2, w / 2);
      }
    }
  };
  // The changes go into a copy of the record; the original still carries the decoder handle needed
  // to give the picture back.
  RENDER_PARA p = *d;
  p.nWidth = w;
  p.nHeight = h;
  p.hDecoder = nullptr;  // the queued copy is the display's own
  const uint32_t n = static_cast<uint32_t>(size);
  int s;
  // Every writer of the queue holds the renderer's lock but frame doubling's thread, which
  // has work only once a test gave the renderer a backup queue: without one, the spare node
  // written here is the one the input below fills.
  DATA_NODE* spare = r->back_sampling == 0 && r->backup == nullptr ? q->GetSpareNode() : nullptr;
  if (spare != nullptr && spare->nNodeMode == DATA_NODE_COPY && q->list()->OwnsMain(*spare) &&
      spare->nDataCapacity >= size) {
    window(spare->pData);
    // Null data with a real length tells the queue that the bytes are already in its node. This
    // holds only while the spare node checked above is the one filled here, so nothing may write
    // to the queue in between.
    s = q->InputMainData(nullptr, n, reinterpret_cast<uint8_t*>(&p), sizeof(RENDER_PARA),
                         DATA_NODE_COPY, &p);
  } else {
    // The slower way, through a scratch picture that keeps its memory between calls: for nodes
    // without a fitting buffer of the list's own, for back play, and once a backup queue exists.
    r->picture.resize(size);
    window(r->picture.data());
    if (r->back_sampling != 0) {
      s = r->Gather(r->picture.data(), n, p) ? MP_NOERROR : MP_E_BUF_FULL;
    } else {
      s = q->InputMainData(r->picture.data(), n, reinterpret_cast<uint8_t*>(&p),
                           sizeof(RENDER_PARA), DATA_NODE_COPY, &p);
    }
  }
  // The decoder gets its buffer back only when the window has been taken. After a refusal the
  // caller still holds the picture and can offer it again.
  if (s == MP_NOERROR) SWD_ReturnYUVBuf(d->hDecoder, data);
  return s;
}

// Puts the queues back to their default sizes, empty, and forgets the picture last shown and the
// frame-rate reporting. Registered callbacks, stored settings and the record of shown frames stay,
// so a test can still read them after closing.
int CRenderer::Close() {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->capacity[0] = kDefaultVideoQueue;
  impl_->capacity[1] = kDefaultAudioQueue;
  impl_->Make(0);
  impl_->Make(1);
  impl_->shown_any = false;
  impl_->last = {};
  impl_->inner_rate_stream = -1;
  impl_->last_reported_ms = 0;
  impl_->key_seen = false;
  return MP_NOERROR;
}

int CRenderer::ResetModule(int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // The queue is emptied but keeps its capacity and its identity, unlike in Close, which builds a
  // new one.
  if (stream < 2) impl_->queue[stream]->ClearBufferList();
  return MP_NOERROR;
}

int CRenderer::SetVideoWindow(void* window, int region, int stream) {
  if (region < 0 || region >= kRegions) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->window[region] = window;
  return MP_NOERROR;
}

int CRenderer::SetNeedDisplay(int region, int flag, int stream) {
  if (region < 0 || region >= kRegions) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->need_display[region] = flag;
  return MP_NOERROR;
}

int CRenderer::GetNeedDisplay(int stream) {
  // Audio is wanted regardless of windows and callbacks. For video, a registered display callback
  // is enough, even when no region asks for display.
  if (stream == 1) return 1;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (impl_->display_cb != nullptr) return 1;
  for (int r : impl_->need_display)
    if (r != 0) return 1;
  return 0;
}

int CRenderer::SetDisplayMode(int mode, int) {
  impl_->display_mode = mode;
  return MP_NOERROR;
}
int CRenderer::SetDisplayFlag(int flag) {
  impl_->display_flag = flag;
  return MP_NOERROR;
}
int CRenderer::SetStreamMode(int mode) {
  impl_->stream_mode = mode;
  return MP_NOERROR;
}
int CRenderer::SetDecodeEngine(uint32_t engine) {
  impl_->decode_engine = engine;
  return MP_NOERROR;
}
// No lock is needed because the value is atomic. SetRotateAngle consults it.
int CRenderer::NoteDecodeEngine(uint32_t engine) {
  impl_->decode_engine = engine;
  return MP_NOERROR;
}

// Entry for both streams, from the pins and from DirectPlay. `para` must point at a complete
// RENDER_PARA, because that many bytes are queued with the data. The answer is MP_E_BUF_FULL when
// back play cannot take the picture yet; stream 2 is accepted and dropped.
int CRenderer::InputData(uint8_t* data, uint32_t length, uint8_t*, uint32_t, void* para,
                         int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  if (stream == 2) return MP_NOERROR;
  if (para == nullptr || data == nullptr || length == 0) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  const VIDEO_DIS* d = static_cast<const VIDEO_DIS*>(para);
  // A YV12 picture with a decoder handle lives in the decoder's pool and has to be cropped,
  // reordered and given back. Without a handle the data is queued as it stands.
  if (stream == 0 && d->nDataKind == QV_DATA_YV12 && d->hDecoder != nullptr) {
    return QueuePoolPicture(impl_, data, length, d);
  }
  if (stream == 0 && impl_->back_sampling != 0) {
    return impl_->Gather(data, length, *d) ? MP_NOERROR : MP_E_BUF_FULL;
  }
  return impl_->queue[stream]->InputMainData(data, length, static_cast<uint8_t*>(para),
                                             sizeof(RENDER_PARA), DATA_NODE_COPY,
                                             static_cast<RENDER_PARA*>(para));
}

// Shows or plays at most one queued item. An empty queue also answers MP_NOERROR, so the answer
// alone does not tell whether anything was shown; GetNodeCount does.
int CRenderer::RenderData(int region, int stream) {
  if (BadStream(stream) || stream == 2) return MP_E_PARAMETER;
  if (region < 0 || region >= kRegions) return MP_E_NO_PROXY;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  CDataCtrl* q = impl_->queue[stream];
  // Back play's waiting pictures move up first, so one can be shown in this very call when the
  // queue had run empty.
  if (stream == 0) impl_->FlushPending();
  DATA_NODE* n = q->GetDataNode();
  if (n == nullptr) return MP_NOERROR;
  const RENDER_PARA* p = ParaOf(n);
  if (n->pData == nullptr || n->nDataLength == 0 || p == nullptr) {
    // An unusable node is removed as well, otherwise it would stay at the head and block
    // everything behind it.
    q->CommitRead();
    return MP_E_NO_DATA;
  }
  if (stream == 1) {
    // Without an open sound, or when muted, the callback is left out, but the block is still
    // consumed and counted as played, so audio keeps moving through the queue.
    if (impl_->audio_cb != nullptr && impl_->sound_open && !impl_->mute) {
      impl_->audio_cb(impl_->manager, n->pData, n->nDataLength, p->nHeight, impl_->audio_user, 1);
    }
    q->CommitRead();
    ++impl_->audio_played;
    return impl_->audio_render_answer != 0 ? impl_->audio_render_answer : MP_NOERROR;
  }
  _MP_FRAME_INFO_ info{};
  info.nKind = p->nDataKind;
  info.bKeyFrame = p->bKeyFrame;
  info.nDataLength = n->nDataLength;
  info.nFrameNum = p->nFrameNum;
  info.nAbsFrameNum = p->nAbsFrameNum;
  info.nSpanCount = p->nSpanCount;
  info.nTimeStamp = p->nTimeStamp;
  info.nAbsTimeStamp = p->nAbsTimeStamp;
  // A missing or tiny rate counts as 40 ms per frame and avoids a division by zero. Otherwise the
  // interval is cut to whole milliseconds: 25 gives 40, 30 gives 33.
  info.nFrameInterval = p->fFrameRate < 0.0001f ? 40 : static_cast<uint32_t>(1000 / p->fFrameRate);
  info.nRawTimeStamp = p->nRawTimeStamp;
  info.nWidth = p->nWidth;
  info.nHeight = p->nHeight;
  info.pData = n->pData;
  info.stSysTime = p->stSysTime;
  info.nDisplayWord = p->nReserved25[7];
  info.fFrameRate = p->fFrameRate;
  impl_->display_thread = ThreadId();
  // The callback runs while the picture is still in its node, where info.pData points. KeepShown
  // comes after it because it may take that buffer away from the node.
  impl_->Show(&info);
  impl_->KeepShown(n);
  impl_->last = info;
  // The kept information must point at the kept buffer: when KeepShown copied a producer's buffer,
  // info.pData still refers to the node's memory.
  impl_->last.pData = impl_->last_picture;
  if (impl_->last_picture == nullptr) impl_->last.nDataLength = 0;  // memory was short
  impl_->last_para = *p;
  impl_->last_stamp = p->nTimeStamp;
  impl_->last_speed = SpeedOf(*p);
  // Before the first key frame, each picture moves the stamp. Showing 100 and 140, then key frame
  // 180, then 220 leaves it at 100, 140, 180 and 180 in turn.
  if (p->bKeyFrame != 0 || !impl_->key_seen) {
    impl_->last_key_stamp = p->nTimeStamp;
    impl_->key_seen = impl_->key_seen || p->bKeyFrame != 0;
  }
  impl_->shown_any = true;
  // The node is released last because `p` points into its extra buffer; after this only the local
  // `info` may be used.
  q->CommitRead();
  impl_->Report(info);
  return MP_NOERROR;
}

int CRenderer::DirectPlay(uint8_t* data, uint32_t length, uint8_t* priv, uint32_t priv_length,
                          RENDER_PARA* para, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  if (data == nullptr || length == 0 || para == nullptr) return MP_E_PARAMETER;
  // Past the queue means past back play's gathering too: a step taken out
  // of back play shows its picture at once.
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // The mode is switched off and restored under one lock, so pictures arriving from another thread
  // are not led past the gathering meanwhile. InputData takes the same lock again, which the
  // recursive mutex permits.
  const int sampling = impl_->back_sampling;
  impl_->back_sampling = 0;
  const int r = InputData(data, length, priv, priv_length, para, stream);
  impl_->back_sampling = sampling;
  return r;
}

int CRenderer::ClearLastFrame(int flag, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  impl_->settings.Keep("ClearLastFrame", {double(flag), double(stream)});
  return MP_NOERROR;
}

// Counts nodes of the queue alone; pictures gathered or waiting for back play are not included, as
// they are in GetBufferValue. Either output may be null. Audio calls are counted for
// MPDoubleAudioQueueReads.
int CRenderer::GetNodeCount(uint32_t* queued, uint32_t* free_nodes, int stream) {
  if (BadStream(stream) || stream == 2) return MP_E_NO_PROXY;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (stream == 1) ++impl_->audio_reads;
  CDataCtrl* q = impl_->queue[stream];
  if (queued != nullptr) *queued = q->GetDataNodeCount();
  if (free_nodes != nullptr) *free_nodes = q->GetSpareNodeCount();
  return MP_NOERROR;
}

// Looks at the next item without removing it.
int CRenderer::GetTimeStamp(uint32_t& stamp, float& speed, int stream) {
  if (BadStream(stream) || stream == 2) return MP_E_NO_PROXY;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (stream == 1) ++impl_->audio_reads;
  const RENDER_PARA* p = ParaOf(impl_->queue[stream]->GetDataNode());
  if (p != nullptr) {
    stamp = p->nTimeStamp;
    speed = SpeedOf(*p);
    return MP_NOERROR;
  }
  // With no video queued, the outputs receive the values of the picture last shown, yet the answer
  // remains MP_E_BUF_FULL, so a caller can tell the two cases apart. If nothing was shown, or for
  // audio, the outputs are left untouched.
  if (stream == 0 && impl_->shown_any) {
    stamp = impl_->last_stamp;
    speed = impl_->last_speed;
  }
  return MP_E_BUF_FULL;
}

int CRenderer::ThrowOneFrameData(int stream) {
  if (BadStream(stream) || stream == 2) return MP_E_NO_PROXY;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  CDataCtrl* q = impl_->queue[stream];
  // The head is dropped without a callback and without entering the shown or played records; on an
  // empty queue nothing happens.
  if (q->GetDataNode() != nullptr) q->CommitRead();
  return MP_NOERROR;
}

int CRenderer::PushRemainData(int stream) {
  if (stream == 1) return RenderData(0, 1);
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (impl_->back_sampling == 0) return MP_E_ORDER;
  // The last segment has no later key frame to close it, so once the queue has run empty it is
  // turned round here and shown from its end. While pictures are still queued the call changes
  // nothing, so it can be repeated until everything is out.
  if (impl_->queue[0]->GetDataNodeCount() == 0) {
    impl_->EndSegment();
    impl_->FlushPending();
  }
  return MP_NOERROR;
}

int CRenderer::ClearBuffer(_MP_BUFFER_ kind, int stream) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // Buffer kind and stream must agree; a mismatch is refused. Pictures held for back play go too,
  // or they would reappear in the queue after the clearing.
  if (kind == MP_BUFFER_VIDEO_DISPLAY && stream == 0) {
    impl_->gathering.clear();
    impl_->pending.clear();
    return impl_->queue[0]->ClearBufferList();
  }
  if (kind == MP_BUFFER_AUDIO_DISPLAY && stream == 1) return impl_->queue[1]->ClearBufferList();
  return MP_E_PARAMETER;
}

int CRenderer::GetBufferValue(_MP_BUFFER_ kind, uint32_t* out, int stream) {
  if (out == nullptr) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  switch (kind) {
    case MP_BUFFER_VIDEO_DISPLAY:
      *out = impl_->capacity[0];
      return MP_NOERROR;
    // All pictures not yet shown count, including those outside the queue, so the value can exceed
    // the capacity: 6 queued, 10 gathered and 3 waiting give 19.
    case MP_BUFFER_VIDEO_WAITING:
      *out = impl_->queue[0]->GetDataNodeCount() +
             static_cast<uint32_t>(impl_->gathering.size() + impl_->pending.size());
      return MP_NOERROR;
    case MP_BUFFER_AUDIO_DISPLAY:
      *out = impl_->capacity[1];
      return MP_NOERROR;
    case MP_BUFFER_AUDIO_WAITING:
      *out = impl_->queue[1]->GetDataNodeCount();
      return MP_NOERROR;
    default:
      return MP_E_SUPPORT;
  }
}

// A capacity outside the range falls back to the default and is not refused: 0 or 51 video nodes
// become 6, 26 audio nodes become 15. The queue is rebuilt even for an unchanged value, so its
// content is lost.
int CRenderer::SetBufferValue(_MP_BUFFER_ kind, uint32_t value, int stream) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (kind == MP_BUFFER_VIDEO_DISPLAY) {
    impl_->capacity[0] = value >= 1 && value <= 50 ? value : 6;
    return impl_->Make(0);
  }
  if (kind == MP_BUFFER_AUDIO_DISPLAY) {
    impl_->capacity[1] = value >= 1 && value <= 25 ? value : 15;
    return impl_->Make(1);
  }
  return MP_E_PARAMETER;
}

int CRenderer::ClearHandNode(int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (stream < 2) impl_->queue[stream]->ClearHandNode();
  return MP_NOERROR;
}

int CRenderer::ResetFirstFrameFlag(int, int) { return MP_NOERROR; }

// The information is copied but its pData refers to the renderer's own buffer, which holds this
// picture only until the next one is shown.
int CRenderer::GetCurrentFrameInfo(_MP_FRAME_INFO_* info, int stream) {
  if (info == nullptr) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (!impl_->shown_any) return MP_E_ORDER;
  *info = impl_->last;
  return MP_NOERROR;
}

// Refers to pictures shown, not to those queued, and gives 0 before the first one.
int CRenderer::GetLastKeyTimeStamp(uint32_t* stamp, int) {
  if (stamp == nullptr) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  *stamp = impl_->last_key_stamp;
  return MP_NOERROR;
}

int CRenderer::GetSystemTime(_MP_SYSTEM_TIME_& time, int stream) {
  if (stream != 0) return MP_E_NO_PROXY;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // The time is that of the next picture to show, not of the one on display; with no picture
  // queued the answer is MP_E_BUF_FULL.
  const RENDER_PARA* p = ParaOf(impl_->queue[0]->GetDataNode());
  if (p == nullptr) return MP_E_BUF_FULL;
  static_assert(sizeof(time) == sizeof(p->stSysTime), "both are eight u16");
  memcpy(&time, &p->stSysTime, sizeof time);
  return MP_NOERROR;
}

int CRenderer::GetOneFrameNeedDisplay() {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  return impl_->queue[0]->GetDataNodeCount() > 0 ? 1 : 0;
}

int CRenderer::Refresh(int, int stream) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  if (stream != 0 || !impl_->shown_any) return MP_NOERROR;
  // The callback gets a copy of the kept information. A repeat like this is not added to the shown
  // frames, so the count stays that of pictures taken from the queue.
  _MP_FRAME_INFO_ info = impl_->last;
  if (impl_->display_cb != nullptr)
    impl_->display_cb(impl_->manager, &info, impl_->display_user, 0);
  return MP_NOERROR;
}

int CRenderer::NotifyUseBacSample(int flag) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->back_sampling = flag;
  // Leaving back play discards the pictures not yet in the queue; those already queued are still
  // shown. The answer is 1, not MP_NOERROR.
  if (flag == 0) {
    impl_->gathering.clear();
    impl_->pending.clear();
  }
  return 1;
}

int CRenderer::SetInnerFrameRateCB(int n) {
  if (n < 1 || n > 3) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // The argument counts from 1: 1 stands for video, the only value for which Report tells the
  // manager anything. Resetting the last interval makes the next picture report even at an
  // unchanged rate.
  impl_->inner_rate_stream = n - 1;
  impl_->last_reported_ms = 0;
  return MP_NOERROR;
}

int CRenderer::DisableInnerFrameRateCB(int) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->inner_rate_stream = -1;
  return MP_NOERROR;
}

int CRenderer::SetSoundMute(int flag) {
  impl_->mute = flag;
  return MP_NOERROR;
}
int CRenderer::OpenSound(int) {
  impl_->sound_open = 1;
  return MP_NOERROR;
}
int CRenderer::CloseSound(int) {
  impl_->sound_open = 0;
  return MP_NOERROR;
}
int CRenderer::SetVolume(uint16_t volume) {
  impl_->volume = volume;
  return MP_NOERROR;
}
int CRenderer::GetVolume(uint16_t* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  *out = impl_->volume;
  return MP_NOERROR;
}
int CRenderer::SyncToAudio(int flag) {
  impl_->sync_audio = flag;
  return MP_NOERROR;
}

int CRenderer::RegisterAudioDataCallBack(MP_AUDIO_DATA_CB callback, void* user) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->audio_cb = callback;
  impl_->audio_user = user;
  return MP_NOERROR;
}

// One callback serves all streams, so a later registration replaces an earlier one whatever its
// stream. Null switches it off.
int CRenderer::RegisterDisplayCB(MP_DISPLAY_CB callback, void* user, int, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->display_cb = callback;
  impl_->display_user = user;
  return MP_NOERROR;
}

int CRenderer::SetVideoEffect(int effect, int value, int region, int) {
  if (region < 0 || region >= kRegions) return MP_E_PARAMETER;
  if (effect < 0 || effect > 7) return MP_E_SUPPORT;
  impl_->effects[effect][region] = value;
  return MP_NOERROR;
}

int CRenderer::GetVideoEffect(int effect, int* out, int region, int) {
  if (out == nullptr || region < 0 || region >= kRegions) return MP_E_PARAMETER;
  // Effects 0 to 4 can be read back, while SetVideoEffect stores 0 to 7; asking for effect 5 gives
  // MP_E_SUPPORT.
  if (effect < 0 || effect > 4) return MP_E_SUPPORT;
  *out = impl_->effects[effect][region];
  return MP_NOERROR;
}

int CRenderer::SetFlipEffect(int effect, bool on) {
  // The effect is stored one higher so that 0 can mean no flip: effect 0 switched on is kept as 1.
  impl_->flip = on ? effect + 1 : 0;
  return MP_NOERROR;
}

int CRenderer::SetRotateEffect(int effect) {
  impl_->rotate = effect;
  return MP_NOERROR;
}

// Keeps a copy of the parameters in one of 32 slots, so the caller's structure may go afterwards.
// A port from 32 up or a null pointer answers 1281. FEC_GetParam gives zeroed parameters for a
// slot that was not set.
int CRenderer::FEC_SetParam(uint32_t port, const tagFECParam* param) {
  if (port >= 32 || param == nullptr) return 1281;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  impl_->fec[port] = *param;
  return MP_NOERROR;
}

int CRenderer::FEC_GetParam(uint32_t port, tagFECParam* param) {
  if (port >= 32 || param == nullptr) return 1281;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  *param = impl_->fec[port];
  return MP_NOERROR;
}

int CRenderer::GetAudioOutputState(uint32_t* heard_stamp, uint32_t* queued_ms,
                                   uint64_t* played_ms) {
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  // Until a test describes an output with MPDoubleSetAudioOutput there is none to ask about. After
  // that, null outputs are simply skipped.
  if (!impl_->audio_output) return MP_E_ORDER;
  if (heard_stamp != nullptr) *heard_stamp = impl_->output_heard;
  if (queued_ms != nullptr) *queued_ms = impl_->output_queued_ms;
  if (played_ms != nullptr) *played_ms = impl_->output_played_ms;
  return MP_NOERROR;
}

// The figures stay fixed until the next call; they do not advance with time, so a test moves the
// output on by calling again.
void MPDoubleSetAudioOutput(CRenderer* renderer, uint32_t heard_stamp, uint32_t queued_ms,
                            uint64_t played_ms) {
  std::lock_guard<std::recursive_mutex> l(renderer->impl()->mu);
  renderer->impl()->audio_output = true;
  renderer->impl()->output_heard = heard_stamp;
  renderer->impl()->output_queued_ms = queued_ms;
  renderer->impl()->output_played_ms = played_ms;
}

void MPDoubleSetAudioRenderAnswer(CRenderer* renderer, int code) {
  std::lock_guard<std::recursive_mutex> l(renderer->impl()->mu);
  // 0 restores the normal answer. The code changes only what RenderData returns; the block is
  // still played and removed from the queue.
  renderer->impl()->audio_render_answer = code;
}

size_t MPDoubleAudioPlayed(CRenderer* renderer) {
  std::lock_guard<std::recursive_mutex> l(renderer->impl()->mu);
  return renderer->impl()->audio_played;
}

size_t MPDoubleAudioQueueReads(CRenderer* renderer) {
  std::lock_guard<std::recursive_mutex> l(renderer->impl()->mu);
  return renderer->impl()->audio_reads;
}

MPDoubleThreads MPDoubleThreadIds(CRenderer* renderer) {
  CRenderer::Impl* r = renderer->impl();
  // The three ids are atomics read without the lock, one after another, so they need not belong to
  // the same moment.
  return {r->video_input_thread.load(), r->audio_input_thread.load(), r->display_thread.load()};
}

std::vector<MPShownFrame> MPDoubleShownFrames(CRenderer* renderer) {
  if (renderer == nullptr) return {};
  std::lock_guard<std::recursive_mutex> l(renderer->impl()->mu);
  // A copy is returned, so a test can examine it while the display thread goes on adding. The list
  // is not cleared by Close and grows for the renderer's lifetime.
  return renderer->impl()->shown;
}

// Stored settings and pass-through operations. The stand-in's displays exist
// from construction, so the answers for a missing display do not arise.
#define KEEP(name, ...) impl_->settings.Keep(name, {__VA_ARGS__})

// Regions run from 0 to 5.
static bool BadRegion(int r) { return r < 0 || r >= kRegions; }

int CRenderer::SetDisplayRegion(const _MP_RECT_* rect, int region, int stream) {
  if (BadRegion(region) || BadStream(stream)) return MP_E_PARAMETER;
  // The number of stored values tells the cases apart: a null rectangle leaves 2, region and
  // stream, and a real one leaves 6, with its four edges following.
  if (rect == nullptr) return KEEP("SetDisplayRegion", double(region), double(stream));
  return KEEP("SetDisplayRegion", double(region), double(stream), double(rect->left),
              double(rect->top), double(rect->right), double(rect->bottom));
}
int CRenderer::SetDisplayRegionDST(const _MP_RECT_* rect, int region, int stream) {
  if (BadRegion(region) || BadStream(stream)) return MP_E_PARAMETER;
  if (rect == nullptr) return KEEP("SetDisplayRegionDST", double(region), double(stream));
  return KEEP("SetDisplayRegionDST", double(region), double(stream), double(rect->left),
              double(rect->top), double(rect->right), double(rect->bottom));
}
int CRenderer::SurfaceChanged(void* window, int slot) {
  return KEEP("SurfaceChanged", AsValue(window), double(slot));
}
int CRenderer::SetVideoEngine(int engine) { return KEEP("SetVideoEngine", double(engine)); }
int CRenderer::GetVideoEngine(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  // Setter and getter meet in the settings store, under the setter's name; an engine that was not
  // set reads as 0.
  const std::vector<double> v = impl_->settings.Get("SetVideoEngine");
  *out = v.empty() ? 0 : static_cast<int>(v[0]);
  return MP_NOERROR;
}
int CRenderer::SetAudioEngine(int engine) { return KEEP("SetAudioEngine", double(engine)); }
int CRenderer::GetAudioEngine(int* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  const std::vector<double> v = impl_->settings.Get("SetAudioEngine");
  *out = v.empty() ? 0 : static_cast<int>(v[0]);
  return MP_NOERROR;
}
int CRenderer::SetInitAudiounitMode(int mode) { return KEEP("SetInitAudiounitMode", double(mode)); }
int CRenderer::SetInitAudioSession(int mode) { return KEEP("SetInitAudioSession", double(mode)); }
int CRenderer::SetAudioSessionCategory(int c) { return KEEP("SetAudioSessionCategory", double(c)); }
int CRenderer::AdjustWaveAudio(int32_t value) {
  // Both limits are allowed. A refused value leaves the stored one as it was.
  if (value < -100 || value > 100) return MP_E_PARAMETER;
  return KEEP("AdjustWaveAudio", double(value));
}
int CRenderer::GetStreamAdditionalInfo(int kind, uint8_t* buffer, uint32_t* length, int stream) {
  if (BadStream(stream) || length == nullptr) return MP_E_PARAMETER;
  *length = 0;
  return KEEP("GetStreamAdditionalInfo", double(kind), AsValue(buffer), double(stream));
}
int CRenderer::SetRotateAngle(uint32_t region, uint32_t type) {
  // With decode engine 1 the rotation is refused and nothing is stored, so the answer depends on
  // the engine set or noted before this call.
  if (impl_->decode_engine == 1) return MP_E_SUPPORT;
  return KEEP("SetRotateAngle", double(region), double(type));
}
int CRenderer::GetPictureData(_MP_PICDATA_INFO_* info, int a, int b, int c, int d) {
  // The structure is read for the record, so it has to exist; the picture buffer it names is not
  // filled.
  if (info == nullptr) return MP_E_PARAMETER;
  return KEEP("GetPictureData", double(info->nKind), double(info->nValue), AsValue(info->pBuffer),
              AsValue(info->pSize), double(a), double(b), double(c), double(d));
}
int CRenderer::GetPictureFile(_MP_PICFILE_INFO_* info, int a, int b) {
  if (info == nullptr) return MP_E_PARAMETER;
  return KEEP("GetPictureFile", double(info->nKind), double(info->nValue), AsValue(info->pPath),
              double(a), double(b));
}
int CRenderer::GetCropPictureData(int kind, int value, void* crop) {
  return KEEP("GetCropPictureData", double(kind), double(value), AsValue(crop));
}
int CRenderer::RegisterDisplayInnerCB(MP_DISPLAY_CB callback, void* user, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  // The callback is kept as a number for a test to compare and is not called. Show uses the one
  // from RegisterDisplayCB; the same goes for the registrations that follow.
  return KEEP("RegisterDisplayInnerCB", FnValue(callback), AsValue(user), double(stream));
}
int CRenderer::RegisterDrawCB(MP_DRAW_CB callback, void* user, int region, int stream) {
  if (BadStream(stream) || BadRegion(region)) return MP_E_PARAMETER;
  return KEEP("RegisterDrawCB", FnValue(callback), AsValue(user), double(region), double(stream));
}
int CRenderer::RegisterIVSDrawCB(MP_IVS_DRAW_CB callback, void* user, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return KEEP("RegisterIVSDrawCB", FnValue(callback), AsValue(user), double(stream));
}
int CRenderer::RegisterVideoDimensionCB(MP_VIDEO_DIMENSION_CB callback, void* user, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return KEEP("RegisterVideoDimensionCB", FnValue(callback), AsValue(user), double(stream));
}
int CRenderer::RegisterFECDisplayCB(uint32_t sub_port, MP_FEC_DISPLAY_CB callback, void* user) {
  return KEEP("RegisterFECDisplayCB", double(sub_port), FnValue(callback), AsValue(user));
}
int CRenderer::RegisterRealTimeRenderFrameRateCB(MP_RENDER_RATE_CB callback, void* user) {
  return KEEP("RegisterRealTimeRenderFrameRateCB", FnValue(callback), AsValue(user));
}
int CRenderer::RegisterWatermarkCB(MP_WATERMARK_CB callback, void* user, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return KEEP("RegisterWatermarkCB", FnValue(callback), AsValue(user), double(stream));
}
int CRenderer::RegisterAdditionDataCB(uint32_t kind, MP_ADDITION_DATA_CB callback, void* user,
                                      int flag, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return KEEP("RegisterAdditionDataCB", double(kind), FnValue(callback), AsValue(user),
              double(flag), double(stream));
}
int CRenderer::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return KEEP("RegisterRunTimeInfoCB", FnValue(callback), AsValue(user), double(stream));
}
int CRenderer::RenderPrivateData(uint32_t kind, int flag) {
  return KEEP("RenderPrivateData", double(kind), double(flag));
}
int CRenderer::RenderPrivateDataEx(uint32_t kind, uint32_t sub_kind, int flag) {
  return KEEP("RenderPrivateDataEx", double(kind), double(sub_kind), double(flag));
}
int CRenderer::SetOverlayPriInfoFlag(uint32_t kind, int flag, const char* text) {
  // Only the length of the text is kept, since the store holds numbers: "abc" gives 3, a null text
  // 0.
  return KEEP("SetOverlayPriInfoFlag", double(kind), double(flag),
              double(text != nullptr ? strlen(text) : 0));
}
// An operation without arguments stores a 1, because an empty list is how MPDoubleSetting says
// that it was not called.
int CRenderer::FEC_Enable() { return KEEP("FEC_Enable", 1); }
int CRenderer::FEC_Disable() { return KEEP("FEC_Disable", 1); }
int CRenderer::FEC_SetAnimation(uint32_t sub_port, int type, int a, int b) {
  return KEEP("FEC_SetAnimation", double(sub_port), double(type), double(a), double(b));
}
int CRenderer::FEC_GetPort(int placement, int correction, uint32_t* sub_port) {
  if (sub_port == nullptr) return 1281;
  *sub_port = 2;
  return KEEP("FEC_GetPort", double(placement), double(correction));
}
int CRenderer::FEC_DelPort(uint32_t sub_port) { return KEEP("FEC_DelPort", double(sub_port)); }
int CRenderer::FEC_SetWnd(uint32_t sub_port, void* window) {
  return KEEP("FEC_SetWnd", double(sub_port), AsValue(window));
}
int CRenderer::FEC_SetCallBack(uint32_t sub_port, MP_FEC_CB callback, void* user) {
  return KEEP("FEC_SetCallBack", double(sub_port), FnValue(callback), AsValue(user));
}
int CRenderer::FEC_Scan(uint32_t sub_port, float step, float* x, float* y, int placement) {
  // The addresses of x and y are recorded, not what they hold, and neither is written.
  return KEEP("FEC_Scan", double(sub_port), double(step), AsValue(x), AsValue(y),
              double(placement));
}
int CRenderer::FEC_GetCurrentPTZPort(int flag, float x, float y, uint32_t* sub_port) {
  return KEEP("FEC_GetCurrentPTZPort", double(flag), double(x), double(y), AsValue(sub_port));
}
int CRenderer::FEC_SetCurrentPTZPort(uint32_t sub_port) {
  return KEEP("FEC_SetCurrentPTZPort", double(sub_port));
}
int CRenderer::FEC_SetPTZOutLineShowMode(int mode) {
  return KEEP("FEC_SetPTZOutLineShowMode", double(mode));
}
int CRenderer::FEC_3DRotate(uint32_t sub_port, void* param) {
  return KEEP("FEC_3DRotate", double(sub_port), AsValue(param));
}
int CRenderer::FEC_3DRotateAbs(uint32_t sub_port, void* param) {
  return KEEP("FEC_3DRotateAbs", double(sub_port), AsValue(param));
}
int CRenderer::FEC_3DRotateSpecialView(uint32_t sub_port, int view, void* param) {
  return KEEP("FEC_3DRotateSpecialView", double(sub_port), double(view), AsValue(param));
}
int CRenderer::FEC_Get3DRotate(uint32_t sub_port, void* param) {
  return KEEP("FEC_Get3DRotate", double(sub_port), AsValue(param));
}
int CRenderer::FEC_GetCapPicSize(uint32_t sub_port, uint32_t* out, int width, int height) {
  return KEEP("FEC_GetCapPicSize", double(sub_port), AsValue(out), double(width), double(height));
}
int CRenderer::GetFECCaptureData(uint32_t sub_port, int kind, uint8_t* buffer, uint32_t* size,
                                 int width, int height, int a, int b) {
  return KEEP("GetFECCaptureData", double(sub_port), double(kind), AsValue(buffer), AsValue(size),
              double(width), double(height), double(a), double(b));
}
int CRenderer::SetFECDisplayEffect(uint32_t sub_port, int effect, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return KEEP("SetFECDisplayEffect", double(sub_port), double(effect), double(stream));
}
int CRenderer::SetFECDisplayParam(uint32_t sub_port, void* param, int stream) {
  // Sub-ports 0 to 5 are accepted here and in GetFECDisplayParam; a refused call leaves no trace
  // in the settings.
  if (BadStream(stream) || sub_port > 5) return MP_E_PARAMETER;
  return KEEP("SetFECDisplayParam", double(sub_port), AsValue(param), double(stream));
}
int CRenderer::GetFECDisplayParam(uint32_t sub_port, void* param, int stream) {
  if (BadStream(stream) || sub_port > 5) return MP_E_PARAMETER;
  return KEEP("GetFECDisplayParam", double(sub_port), AsValue(param), double(stream));
}
int CRenderer::KeepLastFrame(int keep) { return KEEP("KeepLastFrame", double(keep)); }
int CRenderer::SetImageCorrection(int on) {
  if (on < 0 || on > 1) return MP_E_PARAMETER;
  return KEEP("SetImageCorrection", double(on));
}
int CRenderer::GetCurrentRegionRect(int region, _MP_RECT_* out) {
  if (out == nullptr || BadRegion(region)) return MP_E_PARAMETER;
  *out = _MP_RECT_{};
  return KEEP("GetCurrentRegionRect", double(region));
}
int CRenderer::SetVerticalFlip(int flag) { return KEEP("SetVerticalFlip", double(flag)); }
int CRenderer::SetExpectedFrameRate(float rate, int on) {
  return KEEP("SetExpectedFrameRate", double(rate), double(on));
}
int CRenderer::SetHSParamShell(int a, int b, int c) {
  return KEEP("SetHSParamShell", double(a), double(b), double(c));
}
int CRenderer::SetImagePostProcessParameter(int type, float value) {
  return KEEP("SetImagePostProcessParameter", double(type), double(value));
}
int CRenderer::SetAntialiasFlag(bool on) { return KEEP("SetAntialiasFlag", double(on)); }
int CRenderer::ClearGLRenderResource() { return KEEP("ClearGLRenderResource", 1); }
// The output is left unwritten, so a caller must go by the answer.
int CRenderer::GetFishEyeNotSupportHDec(int&) { return MP_E_ORDER; }
int CRenderer::SetAudioTrackParam(int a, int b) {
  return KEEP("SetAudioTrackParam", double(a), double(b));
}
int CRenderer::SetAGCParam(int on, int level) {
  return KEEP("SetAGCParam", double(on), double(level));
}
int CRenderer::SetANRParam(int on, int level) {
  return KEEP("SetANRParam", double(on), double(level));
}
int CRenderer::SetLDCFlag(int flag) { return KEEP("SetLDCFlag", double(flag)); }
int CRenderer::SetScaleType(int type) { return KEEP("SetScaleType", double(type)); }
int CRenderer::ConfigureVistrelEffect(int region, int a, int b) {
  return KEEP("ConfigureVistrelEffect", double(region), double(a), double(b));
}
int CRenderer::SetPosBGRectColor(uint32_t color, int stream) {
  return KEEP("SetPosBGRectColor", double(color), double(stream));
}
int CRenderer::SetPrivateFatio(float ratio) { return KEEP("SetPrivateFatio", double(ratio)); }
int CRenderer::ConfigureLogStatus(int on) { return KEEP("ConfigureLogStatus", double(on)); }
int CRenderer::SwitchToWriteData(int on, int kind) {
  // Kinds 3, 4 and 5 are accepted; others are refused without being stored.
  if (kind < 3 || kind > 5) return MP_E_NO_PROXY;
  return KEEP("SwitchToWriteData", double(on), double(kind));
}
// The five VIE operations answer that they are not supported and leave no stored value.
int CRenderer::VIE_SetModuConfig(int, int) { return MP_E_SUPPORT; }
int CRenderer::VIE_SetRegion(int, int, _MP_RECT_*) { return MP_E_SUPPORT; }
int CRenderer::VIE_GetModuConfig(int*) { return MP_E_SUPPORT; }
int CRenderer::VIE_SetParaConfig(void*) { return MP_E_SUPPORT; }
int CRenderer::VIE_GetParaConfig(void*) { return MP_E_SUPPORT; }
int CRenderer::GetDataList(void** queue) {
  if (queue == nullptr) return MP_E_PARAMETER;
  *queue = impl_->queue[0];
  return MP_NOERROR;
}
// The stand-in keeps no backup of shown pictures by itself: frame doubling
// idles until a test gives it a backup queue (MPDoubleBackupList).
int CRenderer::GetBackUpList(void** queue) {
  if (queue == nullptr) return MP_E_PARAMETER;
  std::lock_guard<std::recursive_mutex> l(impl_->mu);
  *queue = impl_->backup;
  // The output is written in both cases, null when there is no backup queue.
  return impl_->backup != nullptr ? MP_NOERROR : MP_E_ORDER;
}
int CRenderer::SetMotionFlowType(uint32_t type) { return KEEP("SetMotionFlowType", double(type)); }
#undef KEEP

// Once the queue exists it stays for the renderer's lifetime, and QueuePoolPicture stops writing
// straight into spare nodes, as frame doubling may then fill them as well.
CDataCtrl* MPDoubleBackupList(CRenderer* renderer) {
  if (renderer == nullptr) return nullptr;
  CRenderer::Impl* impl = renderer->impl();
  std::lock_guard<std::recursive_mutex> l(impl->mu);
  if (impl->backup == nullptr) {
    impl->backup = new CDataCtrl(static_cast<int>(kDefaultVideoQueue), 64, 0, 0, DATA_LIST_VIDEO);
    if (impl->backup->InitRecordList(sizeof(RENDER_PARA)) != MP_NOERROR) {
      // A queue whose records could not be set up is thrown away, so the caller gets null and the
      // next call tries afresh.
      delete impl->backup;
      impl->backup = nullptr;
    }
  }
  return impl->backup;
}

std::vector<double> MPDoubleSetting(CRenderer* renderer, const std::string& name) {
  // A null renderer looks the same as a setting that was not called: an empty list.
  if (renderer == nullptr) return {};
  return renderer->impl()->settings.Get(name);
}
