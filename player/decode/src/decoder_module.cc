// The decoder module: frames from the splitter enter a stream's input pin,
// which finds (or makes) the stream's decoder proxy and hands the frame on;
// the proxy delivers pictures and PCM through the module's output pin to
// the renderer. Settings are stored here so that a proxy made later gets
// them too, and forwarded to the proxy there is.
#include <string.h>

#include <algorithm>
#include <new>

#include "decoder_module_impl.h"
#include "frame_select.h"
#include "mp_lock.h"
#include "mp_manager.h"
#include "mp_manager_link.h"
#include "platform/video_decoder.h"
#include "vek_intel_dec.h"
#include "zq_osal.h"
#include "zqa_decoder.h"
#include "zqv_decoder.h"

namespace {

HardwareDecoderFactory g_hardware_factory = nullptr;
HardwareHandBack g_hand_back = nullptr;

bool BadStream(int s) { return s < 0 || s > 2; }

bool IsVideoCodec(uint32_t c) { return (c >= 1 && c <= 6) || c == 0x100; }

bool IsAudioCodec(uint32_t c) {
  switch (c) {
    case 0x1011:
    case 0x1012:
    case 0x1013:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x3000:
    case 0x3002:
    case 0x7000:
    case 0x7001:
    case 0x7110:
    case 0x7111:
    case 0x7221:
    case 0x7231:
    case 0x7260:
    case 0x7261:
    case 0x7262:
    case 0x7290:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kPrivateCodec = 0xBDBF;
constexpr uint32_t kKeyFrame = 0x1001;

}  // namespace

void SetHardwareDecoderFactory(HardwareDecoderFactory factory) { g_hardware_factory = factory; }
void SetHardwareHandBack(HardwareHandBack wait) { g_hand_back = wait; }

int DecodeSystemVersion() { return atoi(platform::SystemVersion().c_str()); }

void CDecoder::Impl::Reset() {
  for (int i = 0; i < 3; ++i) {
    codec[i] = 0;
    flags[i] = 0x23;
    input[i] = nullptr;
    output[i] = nullptr;
    proxy[i] = nullptr;
    decode_cb[i] = nullptr;
    decode_user[i] = nullptr;
    key_interval[i] = 0;
    dimension_cb[i] = nullptr;
    dimension_user[i] = nullptr;
  }
  runtime_cb = nullptr;
  runtime_user = nullptr;
  engine = 0;
  window = nullptr;
  stream_mode = 0;
  buffer_value = 6;
  reverse_pending = 0;
  erc = 0;
  thread_count = 0;
  dump_flag = dump_kind = 0;
  reset_hard = false;
  multi_slice = false;
  max_hd_width = max_hd_height = 0;
  engine_switch_pending = 0;
  ext_sps = 0;
  reverse_requested = 0;
  video_serial = 0;
}

CDecoder::CDecoder(CMPManager* manager, int port) : impl_(new Impl(manager, port)) {}

CDecoder::~CDecoder() {
  Close();
  delete impl_;
}

int CDecoder::Close() {
  // The proxies go first: a video proxy's last reset marker must still
  // reach the renderer (which then lets go of the pictures of the pool
  // about to be freed) through the pins.
  for (int i = 0; i < 3; ++i) DecoderRetireProxy(impl_, i);
  for (int i = 0; i < 3; ++i) {
    delete impl_->output[i];
    impl_->output[i] = nullptr;
    delete impl_->input[i];
    impl_->input[i] = nullptr;
  }
  impl_->Reset();
  return MP_NOERROR;
}

CBaseInput* CDecoder::GetInput(int index) {
  if (BadStream(index)) return nullptr;
  if (impl_->input[index] == nullptr) {
    impl_->input[index] = new (std::nothrow) CDecoderInput(this, index);
  }
  return impl_->input[index];
}

CBaseOutput* CDecoder::GetOutput(int index) {
  if (BadStream(index)) return nullptr;
  if (impl_->output[index] == nullptr) {
    impl_->output[index] = new (std::nothrow) CDecoderOutput(this, index);
  }
  return impl_->output[index];
}

int CDecoder::InputData(int stream, uint8_t* data, uint32_t length, void* para) {
  CBaseInput* in = GetInput(stream);
  if (in == nullptr) return MP_E_PARAMETER;
  return in->InputData(data, length, para);
}

int CDecoderOutput::OutputData(uint8_t* data, uint32_t length, void* para) {
  if (m_pConnectedInput == nullptr) return MP_E_ORDER;
  return m_pConnectedInput->InputData(data, length, para);
}

CDecoderInput::CDecoderInput(CDecoder* owner, int stream) : owner_(owner) { SetPinIndex(stream); }

CDecoderInput::~CDecoderInput() = default;

namespace {
// What the groups kept for a software take-over may hold in bytes and frames; past that the
// oldest groups' bytes go.
constexpr size_t kMaxKeptFrames = 300;
constexpr size_t kMaxKeptBytes = size_t{32} << 20;
// How many frames' records (without bytes) are kept at most; past that the oldest group is
// forgotten.
constexpr size_t kMaxTrackedFrames = 4096;
constexpr uint8_t kWaiting = 0, kDecoded = 1, kPassedOver = 2;
}  // namespace

size_t CDecoderInput::kept_frames() const {
  std::lock_guard<std::mutex> g(kept_mu_);
  return groups_.empty() || !groups_.back().has_bytes ? 0 : groups_.back().frames.size();
}

void CDecoderInput::DropKept(bool release) {
  std::lock_guard<std::mutex> g(kept_mu_);
  groups_.clear();
  key_frames_ = 0;
  kept_frame_count_ = kept_byte_count_ = tracked_frames_ = 0;
  forgotten_ = 0;
  if (release) {
    // The software path keeps nothing: the room goes back.
    spare_ = Group();
  }
}

CDecoderInput::Group* CDecoderInput::FindGroup(uint32_t number) {
  if (groups_.empty() || number < groups_.front().number) return nullptr;
  const size_t at = number - groups_.front().number;
  return at < groups_.size() && groups_[at].number == number ? &groups_[at] : nullptr;
}

void CDecoderInput::StripBytes(Group* g) {
  if (!g->has_bytes) return;
  kept_frame_count_ -= g->frames.size();
  kept_byte_count_ -= g->bytes.size();
  g->has_bytes = false;
  std::vector<uint8_t>().swap(g->bytes);
}

void CDecoderInput::Forget() {
  Group& g = groups_.front();
  for (const Kept& k : g.frames) {
    if (k.state != kWaiting) continue;
    if (forgotten_++ == 0) forgotten_first_ = k.para;
  }
  StripBytes(&g);
  tracked_frames_ -= g.frames.size();
  groups_.pop_front();
}

void CDecoderInput::ReleaseSettled() {
  // The current group stays: more of its frames are to come.
  while (groups_.size() > 1 && groups_.front().waiting == 0) {
    Group& g = groups_.front();
    if (g.has_bytes) {
      kept_frame_count_ -= g.frames.size();
      kept_byte_count_ -= g.bytes.size();
    }
    tracked_frames_ -= g.frames.size();
    if (g.bytes.capacity() > spare_.bytes.capacity()) std::swap(spare_, g);
    groups_.pop_front();
  }
}

void CDecoderInput::Keep(const uint8_t* data, uint32_t length, const void* para) {
  if (data == nullptr || length == 0 || para == nullptr) return;
  const auto* p = static_cast<const VIDEO_DEC_PARA*>(para);
  std::lock_guard<std::mutex> lock(kept_mu_);
  ReleaseSettled();
  if (p->nFrameType == kKeyFrame) {
    ++key_frames_;
    try {
      Group g;
      std::swap(g, spare_);
      g.number = key_frames_;
      g.frames.clear();
      g.bytes.clear();
      g.has_bytes = true;
      g.waiting = 0;
      groups_.push_back(std::move(g));
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  // Frames before the first key frame (or of a group forgotten) are not kept: a take-over
  // waits for the next key frame there.
  if (groups_.empty() || groups_.back().number != key_frames_) return;
  while (tracked_frames_ >= kMaxTrackedFrames && !groups_.empty()) Forget();
  if (groups_.empty()) return;
  Group* cur = &groups_.back();
  if (cur->number != key_frames_) return;
  // Room for the bytes: the oldest groups' go first, the current group's last.
  for (size_t i = 0; kept_frame_count_ >= kMaxKeptFrames ||
                     length > kMaxKeptBytes - std::min(kMaxKeptBytes, kept_byte_count_);
       ++i) {
    if (i + 1 >= groups_.size()) {
      StripBytes(cur);
      break;
    }
    StripBytes(&groups_[i]);
  }
  try {
    size_t offset = 0;
    if (cur->has_bytes) {
      offset = cur->bytes.size();
      const size_t need = offset + length;
      if (need > cur->bytes.capacity()) {
        // Grown by halves at most up to the bound, not doubled past it.
        cur->bytes.reserve(std::min(kMaxKeptBytes, std::max(need, cur->bytes.capacity() * 3 / 2)));
      }
    }
    cur->frames.push_back({offset, length, *p, kWaiting});
    if (cur->has_bytes) {
      cur->bytes.insert(cur->bytes.end(), data, data + length);
      ++kept_frame_count_;
      kept_byte_count_ += length;
    }
    ++cur->waiting;
    ++tracked_frames_;
  } catch (const std::bad_alloc&) {
    StripBytes(cur);
  }
}

void CDecoderInput::NoteHardwareFrame(uint32_t group, uint32_t index, bool decoded) {
  std::lock_guard<std::mutex> lock(kept_mu_);
  Group* g = FindGroup(group);
  if (g == nullptr || index >= g->frames.size() || g->frames[index].state != kWaiting) return;
  g->frames[index].state = decoded ? kDecoded : kPassedOver;
  --g->waiting;
}

bool CDecoderInput::SkipRefedPicture() {
  std::lock_guard<std::mutex> lock(kept_mu_);
  if (refed_at_ >= refed_skip_.size()) return false;
  const bool skip = refed_skip_[refed_at_++] != 0;
  if (refed_at_ == refed_skip_.size()) {
    refed_skip_.clear();
    refed_at_ = 0;
  }
  return skip;
}

bool CDecoderInput::Refeed(IDecoder* proxy) {
  // Every frame from the oldest key frame whose group the hardware has not decoded through goes
  // in again, so that no frame the hardware decoder was given is lost; the pictures it handed on
  // already are left out.
  struct Item {
    uint8_t* data;
    const Kept* kept;
  };
  std::vector<Item> items;
  size_t lost;
  VIDEO_DEC_PARA first_lost;
  {
    std::lock_guard<std::mutex> lock(kept_mu_);
    lost = forgotten_;
    first_lost = forgotten_first_;
    refed_skip_.clear();
    refed_at_ = 0;
    try {
      for (Group& g : groups_) {
        if (g.waiting == 0) continue;
        for (const Kept& k : g.frames) {
          // Passed over on purpose (not chosen, let go at a reset): software leaves it too.
          if (k.state == kPassedOver) continue;
          if (!g.has_bytes) {
            // Let go past the bounds: what the hardware did not decode is lost.
            if (k.state == kWaiting && lost++ == 0) first_lost = k.para;
            continue;
          }
          items.push_back({g.bytes.data() + k.offset, &k});
          refed_skip_.push_back(k.state == kDecoded ? 1 : 0);
        }
      }
    } catch (const std::bad_alloc&) {
      items.clear();
      refed_skip_.clear();
    }
  }
  if (lost != 0) {
    DecoderReport(owner_, 0, 0, first_lost.stDisplay.nTimeStamp, first_lost.stDisplay.nFrameNum,
                  static_cast<uint32_t>(std::min<size_t>(lost, 255)));
  }
  // The groups change only on this thread: their bytes are read without the lock, which the
  // software proxy's pictures take.
  for (const Item& i : items) {
    VIDEO_DEC_PARA copy = i.kept->para;
    proxy->DecodeFrame(i.data, i.kept->length, &copy);
  }
  DropKept(true);
  return !items.empty() && lost == 0;
}

bool CDecoderInput::Unsettled() const {
  std::lock_guard<std::mutex> lock(kept_mu_);
  for (const Group& g : groups_) {
    if (g.waiting != 0) return true;
  }
  return false;
}

IDecoder* CDecoderInput::TakeOverAtEnd() {
  // No later frame comes to start the take-over: while frames the hardware proxy was given have
  // no word, a proxy that asked for software (a lost frame), or one with nothing left inside, is
  // replaced now, else the frames from the loss on would never be shown.
  if (m_nPinIndex != 0 || last_type_ != 1 || DecoderGetDecoderType(owner_, 0) != 1 ||
      !Unsettled()) {
    return nullptr;
  }
  CDecoder::Impl* d = owner_->impl();
  if (d->engine_switch_pending == 0 || d->engine != 0) {
    int done = 0;
    if (owner_->GetDataInDecode(&done, 0) != MP_NOERROR || done == 0) return nullptr;
    DecoderSwitchEngine(owner_, 0);
  }
  VIDEO_DEC_PARA none = {};
  IDecoder* proxy = DecoderGetProxy(owner_, m_stPinProp, m_nPinIndex, &none);
  if (proxy == nullptr || proxy->GetDecoderType() != 0) return nullptr;
  Refeed(proxy);
  last_type_ = 0;
  last_serial_ = d->video_serial;
  return proxy;
}

int CDecoderInput::InputData(uint8_t* data, uint32_t length, void* para) {
  IDecoder* proxy = DecoderGetProxy(owner_, m_stPinProp, m_nPinIndex, para);
  if (proxy == nullptr) return MP_E_ORDER;
  if (length == 0 && para == nullptr) return proxy->SendOut();
  if (m_nPinIndex == 0) {
    if (frame_counter_ <= 4) ++frame_counter_;
    const int type = DecoderGetDecoderType(owner_, 0);
    const uint32_t serial = owner_->impl()->video_serial;
    if (type == 1) {
      // A new hardware proxy counts its groups from its first key frame.
      if (last_type_ != 1 || serial != last_serial_) DropKept(false);
      Keep(data, length, para);
    } else if (type == 0 && last_type_ == 1 && serial != last_serial_) {
      // The hardware proxy gave up and a software one took over.
      const bool whole = Refeed(proxy);
      if (frame_counter_ <= 4) {
        // A fall-back during start-up past the first frame whose frames could not all be given
        // again from their key frame: the software decoder lacks this frame's references and
        // waits for the next key frame.
        if (frame_counter_ >= 3 && !whole) proxy->SetNeedSecondIFrame();
        frame_counter_ = 5;
      }
    }
    last_type_ = type;
    last_serial_ = serial;
  }
  return proxy->DecodeFrame(data, length, para);
}

void DecoderNoteHardwareFrame(CDecoder* module, uint32_t group, uint32_t index, bool decoded) {
  if (module == nullptr) return;
  if (CDecoderInput* in = module->impl()->input[0]; in != nullptr) {
    in->NoteHardwareFrame(group, index, decoded);
  }
}

bool DecoderSkipRefedPicture(CDecoder* module, int stream) {
  if (module == nullptr || stream != 0) return false;
  CDecoderInput* in = module->impl()->input[0];
  return in != nullptr && in->SkipRefedPicture();
}

void* DecoderPlayHandle(CDecoder* module) { return module->impl()->manager; }

bool DecoderDisplayHolds(CDecoder* module) {
  const int state = MPManagerGetCurrentStatus(module->impl()->manager);
  return state >= MP_STATE_PAUSED && state <= MP_STATE_STEP_BACKWARD;
}

IDecoder* DecoderProxy(CDecoder* module, int stream) {
  return BadStream(stream) ? nullptr : module->impl()->proxy[stream].load();
}

ProxyUse::ProxyUse(CDecoder::Impl* d, int stream) : d_(d), stream_(stream) {
  if (BadStream(stream)) return;
  std::lock_guard<std::mutex> g(d->proxy_mu);
  proxy_ = d->proxy[stream].load();
  if (proxy_ != nullptr) ++d->proxy_users[stream];
}

ProxyUse::~ProxyUse() {
  if (proxy_ == nullptr) return;
  std::lock_guard<std::mutex> g(d_->proxy_mu);
  if (--d_->proxy_users[stream_] == 0) d_->proxy_idle.notify_all();
}

void DecoderRetireProxy(CDecoder::Impl* d, int stream) {
  IDecoder* p;
  {
    std::unique_lock<std::mutex> g(d->proxy_mu);
    p = d->proxy[stream].exchange(nullptr);
    d->proxy_idle.wait(g, [&] { return d->proxy_users[stream] == 0; });
  }
  delete p;
}

namespace {

// Runs `call` on the slot's proxy while holding it; `none` without one.
template <typename F>
int WithProxy(CDecoder::Impl* d, int stream, int none, F&& call) {
  ProxyUse use(d, stream);
  return use.get() == nullptr ? none : call(use.get());
}

}  // namespace

void DecoderReport(CDecoder* module, int stream, uint32_t code, uint32_t stamp, uint32_t frame_num,
                   uint32_t byte) {
  CDecoder::Impl* d = module->impl();
  CMPLock lock(MPRunTimeCBMutex(d->port));
  if (d->runtime_cb == nullptr) return;
  MP_RUNTIME_INFO info = {};
  info.nModule = MP_RUNTIME_MODULE_DECODER;
  info.nKind = MP_RUNTIME_KIND_ABNORMAL;
  info.nTimeStamp = stamp;
  info.nFrameNum = frame_num;
  info.nCode = code;
  info.nByte = byte & 0xFF;
  d->runtime_cb(d->manager, &info, d->runtime_user, stream);
}

bool DecoderCanHardDec(uint32_t codec, const void* para) {
  if (para == nullptr) return false;
  const int version = DecodeSystemVersion();
  if (codec == 0x100 && version < 8) return false;
  if (codec == 5 && version < 11) return false;
  return static_cast<const VIDEO_DEC_PARA*>(para)->bInterlaced != 1;
}

int DecoderSwitchEngine(CDecoder* module, uint32_t engine) {
  CDecoder::Impl* d = module->impl();
  d->engine = engine;
  d->engine_switch_pending = 1;
  return d->manager == nullptr ? MP_E_ORDER : MP_NOERROR;
}

namespace {

// A new proxy gets the callbacks the port's threads stored (under the locks they store them
// with); the version they had then is returned.
uint32_t GiveCallbacks(CDecoder::Impl* d, int stream, IDecoder* p) {
  MP_DECODE_CB decode_cb;
  void* decode_user;
  uint32_t version;
  {
    std::lock_guard<std::mutex> g(d->proxy_mu);
    version = d->callbacks_version;
    decode_cb = d->decode_cb[stream];
    decode_user = d->decode_user[stream];
  }
  if (decode_cb != nullptr) p->RegisterDecodeCB(decode_cb, decode_user);
  MP_RUNTIME_INFO_CB runtime_cb;
  void* runtime_user;
  {
    CMPLock lock(MPRunTimeCBMutex(d->port));
    runtime_cb = d->runtime_cb;
    runtime_user = d->runtime_user;
  }
  if (runtime_cb != nullptr) p->RegisterRunTimeInfoCB(runtime_cb, runtime_user);
  return version;
}

// From here on the port's threads may call the proxy. A callback stored after the proxy was
// given them found no proxy to forward to: it is given again before the proxy goes out.
void Publish(CDecoder::Impl* d, int stream, IDecoder* p, uint32_t version) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(d->proxy_mu);
      if (d->callbacks_version == version) {
        d->proxy[stream] = p;
        return;
      }
    }
    version = GiveCallbacks(d, stream, p);
  }
}

}  // namespace

IDecoder* DecoderGetProxy(CDecoder* module, uint32_t codec, int stream, void* para) {
  CDecoder::Impl* d = module->impl();
  if (BadStream(stream)) return nullptr;
  if (stream < 2 && para == nullptr) return nullptr;
  if (d->proxy[stream] != nullptr && d->codec[stream] != codec) {
    DecoderRetireProxy(d, stream);
    d->codec[stream] = 0;
    DecoderReport(module, stream, 0, 0, 0, static_cast<uint32_t>(stream) + 1);
  }
  if (d->engine_switch_pending != 0 && d->proxy[0] != nullptr) {
    // The pictures the display queued are shown before their memory goes with the proxy. A
    // display that holds (paused, stepping) shows none until it plays again: waiting for them
    // would only keep this read step, and the demux lock its caller holds.
    if (g_hand_back != nullptr && d->engine == 0 && !DecoderDisplayHolds(module)) {
      g_hand_back(d->proxy[0]);
    }
    DecoderRetireProxy(d, 0);
    d->codec[0] = 0;
    d->engine_switch_pending = 0;
  }
  if (d->proxy[stream] != nullptr) return d->proxy[stream];
  if (IsVideoCodec(codec)) {
    if (stream == 0) ++d->video_serial;
    IDecoder* p = nullptr;
    if (d->engine == 1 && (codec == 5 || codec == 0x100) && DecoderCanHardDec(codec, para) &&
        g_hardware_factory != nullptr) {
      p = g_hardware_factory(module, stream, codec, d->port);
      if (p != nullptr) p->SetHardwareDecoder();
    }
    if (p == nullptr) {
      p = new (std::nothrow) CZQVDecoder(module, stream, codec, d->port);
      if (p == nullptr) return nullptr;
      d->engine = 0;
      p->SetDecodeERC(d->erc);
      if (d->reverse_requested != 0) {
        p->DoBackPlay(1);
        d->reverse_requested = 0;
      }
    }
    const uint32_t version = GiveCallbacks(d, stream, p);
    d->codec[stream] = codec;
    p->SetDecodeType(d->flags[stream]);
    p->SetDecodeEngine(d->engine);
    p->SetIFrameDecInterval(d->key_interval[stream]);
    p->SetDecStreamMode(d->stream_mode);
    p->SetBufferValue(d->buffer_value);
    p->SetResetHardDecodeFlag(d->reset_hard);
    p->SetCheckMultiSliceFlag(d->multi_slice);
    if (d->thread_count != 0) p->SetDecodeThreadNumber(d->thread_count);
    if (d->reverse_pending != 0) p->DoBackPlay(1);
    p->SwitchToWriteData(d->dump_flag, d->dump_kind);
    p->SetAVCExtendSPSFlag(d->ext_sps);
    // Published only once set up.
    Publish(d, stream, p, version);
    // The manager reports the engine that now decodes: a fall-back, or a hardware request that
    // got a software proxy, moves it back to 0.
    if (d->manager != nullptr) MPManagerNoteDecodeEngine(d->manager, d->engine);
    return p;
  }
  if (IsAudioCodec(codec)) {
    IDecoder* p = new (std::nothrow) CZQADecoder(module, stream, codec, d->port);
    if (p == nullptr) return nullptr;
    const uint32_t version = GiveCallbacks(d, stream, p);
    d->codec[stream] = codec;
    p->SetDecodeType(d->flags[stream]);
    p->SwitchToWriteData(d->dump_flag, d->dump_kind);
    Publish(d, stream, p, version);
    return p;
  }
  if (codec == kPrivateCodec) {
    IDecoder* p = CVekIntelDec::Create(module);
    if (p == nullptr) return nullptr;
    d->proxy[stream] = p;
    d->codec[stream] = kPrivateCodec;
    return p;
  }
  return nullptr;
}

int DecoderGetDecoderType(CDecoder* module, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return WithProxy(module->impl(), stream, MP_E_ORDER,
                   [](IDecoder* p) { return p->GetDecoderType(); });
}

int DecoderDoBackPlay(CDecoder* module, int stream, int value) {
  // A stream outside the three slots is refused before any slot is read.
  if (BadStream(stream)) return MP_E_PARAMETER;
  CDecoder::Impl* d = module->impl();
  d->reverse_requested = 1;
  {
    ProxyUse use(d, stream);
    if (use.get() != nullptr) return use.get()->DoBackPlay(value);
  }
  d->reverse_pending = 1;
  return MP_NOERROR;
}

int DecoderSetAimFrameTime(CDecoder* module, int kind, uint32_t time, int offset, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  return WithProxy(module->impl(), stream, MP_E_PARAMETER,
                   [&](IDecoder* p) { return p->SetAimFrameTime(kind, time, offset); });
}

int DecoderReturnSurface(CDecoder* module, void* buffer, int flag) {
  return WithProxy(module->impl(), 0, MP_E_ORDER,
                   [&](IDecoder* p) { return p->ReturnSurface(buffer, flag); });
}

int CDecoder::ResetModule(int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  impl_->flags[stream] = 3;
  return WithProxy(impl_, stream, MP_E_PARAMETER, [](IDecoder* p) { return p->ResetModual(); });
}

int CDecoder::SetDecodeType(uint32_t type, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  if (!qv_decode::ApplyDecodeType(type, &impl_->flags[stream])) return MP_E_PARAMETER;
  const uint32_t flags = impl_->flags[stream];
  return WithProxy(impl_, stream, MP_NOERROR, [=](IDecoder* p) { return p->SetDecodeType(flags); });
}

int CDecoder::SetStreamMode(int mode) {
  impl_->stream_mode = mode;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetDecStreamMode(mode); });
  return MP_NOERROR;
}

int CDecoder::SetDecodeEngine(uint32_t engine) {
  impl_->engine = engine;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetDecodeEngine(engine); });
  return MP_NOERROR;
}

int CDecoder::SetBufferValue(_MP_BUFFER_ kind, uint32_t value) {
  if (kind != MP_BUFFER_VIDEO_DISPLAY) return MP_E_PARAMETER;
  impl_->buffer_value = value;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetBufferValue(value); });
  return MP_NOERROR;
}

int CDecoder::RegisterDecodeCB(MP_DECODE_CB callback, void* user, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  {
    std::lock_guard<std::mutex> g(impl_->proxy_mu);
    impl_->decode_cb[stream] = callback;
    impl_->decode_user[stream] = user;
    ++impl_->callbacks_version;
  }
  return WithProxy(impl_, stream, MP_NOERROR,
                   [&](IDecoder* p) { return p->RegisterDecodeCB(callback, user); });
}

int CDecoder::RegisterRunTimeInfoCB(MP_RUNTIME_INFO_CB callback, void* user, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  {
    CMPLock lock(MPRunTimeCBMutex(impl_->port));
    impl_->runtime_cb = callback;
    impl_->runtime_user = user;
  }
  {
    std::lock_guard<std::mutex> g(impl_->proxy_mu);
    ++impl_->callbacks_version;
  }
  return WithProxy(impl_, stream, MP_NOERROR,
                   [&](IDecoder* p) { return p->RegisterRunTimeInfoCB(callback, user); });
}

#define FORWARD_OR(stream, none, call)                                           \
  do {                                                                           \
    if (BadStream(stream)) return MP_E_PARAMETER;                                \
    return WithProxy(impl_, stream, none, [&](IDecoder* p) { return p->call; }); \
  } while (0)

int CDecoder::StopFlag(int stream, int flag) { FORWARD_OR(stream, MP_E_ORDER, StopFlag(flag)); }
int CDecoder::ResetDecode(int stream) { FORWARD_OR(stream, MP_E_ORDER, ResetDecode()); }
int CDecoder::SetPlaySpeed(int speed, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, SetPlaySpeed(speed));
}
int CDecoder::PushRemainData(int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  auto push = [](IDecoder* p) { return p->PushRemainData(); };
  const int r = WithProxy(impl_, stream, MP_E_ORDER, push);
  // The end of the stream: what the hardware path did not show goes through software.
  if (stream != 0 || impl_->input[0] == nullptr || impl_->input[0]->TakeOverAtEnd() == nullptr) {
    return r;
  }
  return WithProxy(impl_, 0, MP_E_ORDER, push);
}
int CDecoder::GetTimePerFrame(uint32_t* ms, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetTimePerFrame(ms));
}
int CDecoder::GetCodeInfor(_MP_FRAME_INFO_* info, int stream) {
  FORWARD_OR(stream, MP_E_ORDER, GetCodeInfor(info));
}

int CDecoder::GetDataInDecode(int* done, uint32_t stream) {
  if (stream > 2) return MP_E_PARAMETER;
  ProxyUse use(impl_, static_cast<int>(stream));
  if (use.get() != nullptr) return use.get()->GetDataInDecode(done);
  // Without a proxy nothing is inside a decoder.
  if (done != nullptr) *done = 1;
  return MP_E_ORDER;
}

int CDecoder::PushDecoder(uint32_t stream) {
  if (stream > 2) return MP_E_NO_PROXY;
  return WithProxy(impl_, static_cast<int>(stream), MP_E_NO_PROXY,
                   [](IDecoder* p) { return p->DecodeFrame(nullptr, 0, nullptr); });
}

int CDecoder::SendOut(uint32_t stream) {
  if (stream > 2) return MP_E_NO_PROXY;
  return WithProxy(impl_, static_cast<int>(stream), MP_E_NO_PROXY,
                   [](IDecoder* p) { return p->SendOut(); });
}

int CDecoder::SetIFrameDecInterval(uint32_t n, int stream) {
  if (BadStream(stream)) return MP_E_PARAMETER;
  impl_->key_interval[stream] = n;
  return WithProxy(impl_, stream, MP_NOERROR,
                   [=](IDecoder* p) { return p->SetIFrameDecInterval(n); });
}

int CDecoder::NotifyUseBacSample(int flag) {
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->NotifyUseBacSample(flag); });
  return 1;
}

int CDecoder::ChangeToHardDecode() {
  return WithProxy(impl_, 0, MP_E_ORDER, [](IDecoder* p) { return p->SwitchHardOn(); });
}

int CDecoder::ChangeToSoftDecode() {
  return WithProxy(impl_, 0, MP_E_ORDER, [](IDecoder* p) { return p->SwitchSoftOn(); });
}

int CDecoder::SetDecodeERC(int level) {
  impl_->erc = level;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetDecodeERC(level); });
  return MP_NOERROR;
}

int CDecoder::SetAVCExtendSPSFlag(int flag) {
  impl_->ext_sps = flag;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetAVCExtendSPSFlag(flag); });
  return MP_NOERROR;
}

int CDecoder::SetResetHardDecodeFlag(bool flag) {
  impl_->reset_hard = flag;
  if (impl_->engine == 1)
    WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetResetHardDecodeFlag(flag); });
  return MP_NOERROR;
}

int CDecoder::SetCheckMultiSliceFlag(bool flag) {
  impl_->multi_slice = flag;
  if (impl_->engine == 1)
    WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetCheckMultiSliceFlag(flag); });
  return MP_NOERROR;
}

int CDecoder::SetMaxHDSize(int width, int height) {
  if (width < 0 || height < 0) return MP_E_PARAMETER;
  impl_->max_hd_width = width;
  impl_->max_hd_height = height;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetMaxHDSize(width, height); });
  return MP_NOERROR;
}

int CDecoder::SetDecodeThreadNumber(int n) {
  if (n < 1 || n > 8) return MP_E_PARAMETER;
  impl_->thread_count = n;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SetDecodeThreadNumber(n); });
  return MP_NOERROR;
}

int CDecoder::SwitchToWriteData(int on, int kind) {
  impl_->dump_flag = on;
  impl_->dump_kind = kind;
  WithProxy(impl_, 0, 0, [&](IDecoder* p) { return p->SwitchToWriteData(on, kind); });
  WithProxy(impl_, 1, 0, [&](IDecoder* p) { return p->SwitchToWriteData(on, kind); });
  return MP_NOERROR;
}

int CDecoder::DecodeData(_MP_DATA_* in, _MP_DATA_* out, int stream) {
  if (BadStream(stream) || in == nullptr || out == nullptr) return MP_E_PARAMETER;
  return WithProxy(impl_, stream, MP_E_PARAMETER,
                   [&](IDecoder* p) { return p->DecodeFrame(in, out); });
}

int CDecoder::DecodeInputData(_MP_DATA_* in, int stream) {
  if (BadStream(stream) || in == nullptr) return MP_E_PARAMETER;
  return WithProxy(impl_, stream, MP_E_PARAMETER,
                   [&](IDecoder* p) { return p->DecodeInputFrame(in); });
}

int CDecoder::DecodeOutputData(_MP_DATA_* out, int stream) {
  if (BadStream(stream) || out == nullptr) return MP_E_PARAMETER;
  return WithProxy(impl_, stream, MP_E_PARAMETER,
                   [&](IDecoder* p) { return p->DecodeOutputFrame(out); });
}

int CDecoder::SetAimFrameTime(uint32_t kind, uint32_t start, uint32_t distance, int stream) {
  return DecoderSetAimFrameTime(this, static_cast<int>(kind), start, static_cast<int>(distance),
                                stream);
}

int CDecoder::DoBackPlay(int stream, int flag) { return DecoderDoBackPlay(this, stream, flag); }

int CDecoder::ReturnSurface(void* surface, bool flag) {
  return DecoderReturnSurface(this, surface, flag ? 1 : 0);
}
