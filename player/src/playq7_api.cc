// The port API over the handle API: the port table with a lock per port, the
// stream road of a live participant (open, data, the re-open on a new media
// header, play, stop, close), the parameter record of each port with the
// adapters that turn handle callbacks into the port's callbacks, the error
// numbers, the port sound, snapshots, and the settings the road hands over.
#include "playq7_api.h"

#include <string.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_double.h"
#include "diza_api.h"
#include "hardware_decoder.h"
#include "mp_api.h"
#include "mp_manager.h"
#include "platform/audio_session.h"
#include "platform/dispatch_queue.h"
#include "playq7_draw.h"
#include "playq7_log.h"
#include "prerecord.h"
#include "renderer_host.h"
#include "video_display.h"
#include "zq_osal.h"

ZQ_MUTEX g_csDecodeCBMutex[PLAYQ7_MAX_PORTS];
ZQ_MUTEX g_csRunTimeCBMutex[PLAYQ7_MAX_PORTS];

namespace {

constexpr int kRegions = 2;
constexpr int kDefaultQuality = 80;
constexpr uint32_t kDefaultPreBuffer = 2u << 20;
constexpr uint32_t kSoundRefused = 0x8000000C;  // reads as no error

enum State { kIdle = 1, kTaken = 2, kOnDemand = 3, kFreed = 4 };
enum OpenMode { kNone = 0, kFile = 1, kStream = 2 };

constexpr uint32_t Word(const char (&w)[5]) {
  return uint32_t(uint8_t(w[0])) | uint32_t(uint8_t(w[1])) << 8 | uint32_t(uint8_t(w[2])) << 16 |
         uint32_t(uint8_t(w[3])) << 24;
}

// A 40-byte block starting with one of the media-header words.
bool IsMediaHeader(const uint8_t* b, uint32_t length) {
  if (b == nullptr || length != 40) return false;
  const uint32_t w =
      uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return w == Word("IMQZ") || w == Word("4HQZ") || w == Word("4MXV");
}

// What a port keeps outside its handle. `lock` is the port lock of every
// call; `show` guards what the handle's threads read through the adapters
// (the callbacks, the views and how they are drawn, the last picture), so
// that a close or free waits for a callback being made and none follows.
struct Port {
  std::recursive_mutex lock;
  int state = kIdle;
  bool in_use = false;
  void* handle = nullptr;
  int error = 0;
  int open_mode = kNone;
  // Bumped when the port is freed: queued re-open steps of an earlier owner
  // see it and do nothing.
  std::atomic<uint32_t> generation{0};
  std::atomic<int> reopens{0};
  // The sound model: plain words written under the port lock.
  std::atomic<int> sound_on{0};
  std::atomic<int> audio_priority{0};
  std::atomic<int> jpeg_quality{kDefaultQuality};
  int decode_streams = 3;
  int need_display = 0;
  // PlayQ7_SkipAudioData(port, 0) asked for the sound beside the decode callback: play keeps it,
  // or the blocks decoded before a later call would reach the callback alone.
  bool audio_to_output = false;
  void* window = nullptr;  // the view given to PlayQ7_Play
  int display_buf = 6;
  int display_engine = 0, audio_session_init = 1, audio_unit_mode = 0, extend_sps = 0;
  int hd_priority = 0, sync_audio = 0, abs_time = 0, skip_error = 0;
  uint32_t erc = 0;
  uint32_t private_render = 0x3F;
  uint32_t write_stages = 0;

  // Recursive: a close on a thread that shows a picture (a step) clears what the adapter reads.
  std::recursive_mutex show;
  // Callbacks under way, made outside `show` (they may call the port, whose lock a caller
  // holds while it takes `show`): a close waits for them.
  int show_calls = 0;
  std::condition_variable_any show_idle;
  // Calls under way that stop the handle, and with it wait for its display thread under the
  // port lock: a call from inside the display callback does not wait for that lock.
  std::atomic<int> stopping{0};
  PLAYQ7_DISPLAY_CB display_cb = nullptr;
  PLAYQ7_DISPLAY_CB_EX display_ex_cb = nullptr;
  void* display_ex_user = nullptr;
  PLAYQ7_DEC_CB dec_cb = nullptr;
  void* dec_user = nullptr;
  PLAYQ7_DEC_CB dec_ex_cb = nullptr;  // the copying one, beside the display
  void* dec_ex_user = nullptr;
  char* dec_ex_buffer = nullptr;
  int32_t dec_ex_size = 0;
  PLAYQ7_ADDITION_DATA_CB addition_cb = nullptr;
  void* addition_user = nullptr;
  uint32_t addition_kind = 0;
  PLAYQ7_ADDITION_DATA_CB addition_ex_cb = nullptr;
  void* addition_ex_user = nullptr;
  PLAYQ7_ENCRYPT_TYPE_CB encrypt_cb = nullptr;
  void* encrypt_user = nullptr;
  PLAYQ7_REALTIME_RENDER_CB render_rate_cb = nullptr;
  void* main_view = nullptr;
  void* views[kRegions] = {};
  playq7::DrawSettings draw;
  PLAYQ7_DISPLAY_CB_EX tap = nullptr;
  void* tap_user = nullptr;
  // The last picture (I420) as RefreshPlay draws it again: kept only while the port has a view.
  // Its size is 0 x 0 until a picture is shown.
  std::vector<uint8_t> picture;
  int width = 0, height = 0, stamp = 0;
  std::atomic<uint32_t> frame{0};  // its frame number, read inside the display callbacks
  // A RefreshPlay that has the handle show the last picture again: that picture, known by its
  // frame number and stamp, is drawn and kept but is no new picture for the callbacks. It may
  // come after RefreshPlay returned (asked from a display callback, the handle's callbacks wait
  // for that one to end).
  bool redraw_pending = false;
  uint32_t redraw_frame = 0;
  int redraw_stamp = 0;
  // Lives until the port is freed, through closes and opens.
  PLAYQ7_VIDEO_FRAME_CB video_frame_cb = nullptr;

  // The sound: the renderer module's audio renderer plays it through the audio output; the
  // port hands every played block to its audio-data callback (and the PCM tap).
  std::mutex sound;
  PLAYQ7_AUDIO_DATA_CB audio_cb = nullptr;  // lives until the port is freed
  void* audio_user = nullptr;
  std::unique_ptr<playq7::WavFile> wav;
  std::string wav_path;
  uint32_t output_channels = 1;
};

struct Table {
  Table() {
    // The ports' renderer modules show pictures through the display stand-in until the video
    // display joins the module; their sound goes through the audio renderer.
    MPUseDisplayDouble();
    // Hardware decoding (PlayQ7_SetDecodeEngine) goes through the platform's decoder.
    InstallHardwareDecoder();
    for (int i = 0; i < PLAYQ7_MAX_PORTS; ++i) {
      ZQ_InitializeMutex(&g_csDecodeCBMutex[i]);
      ZQ_InitializeMutex(&g_csRunTimeCBMutex[i]);
    }
  }
  std::mutex manager;     // the state bytes, in-use flags and handles
  std::mutex sound_port;  // written with the exclusive sound port
  // Makes the exclusive sound's switch from one port to another one step
  // (taken before any port lock).
  std::recursive_mutex sound_switch;
  std::atomic<int> sound_play{-1};
  Port ports[PLAYQ7_MAX_PORTS];
};

// Set by a host that shows the pictures in the real video display: the port then leaves its
// views to the display instead of drawing into them itself.
std::atomic<bool> g_video_display{false};

IRenderer* MakeVideoDisplay(CRenderer*, CMPManager* owner, void* view, int port) {
  auto* d = new (std::nothrow) CVideoDisplay(owner, 0, view, port);
  // The manager's display callback takes the manager as its handle.
  if (d != nullptr) d->SetPlayHandle(owner);
  // Hardware pictures go back to the decoder that lent them.
  if (d != nullptr && owner != nullptr) {
    d->SetHardwareReturn([owner](void* buffer, int flag) {
      if (owner->decoder() != nullptr) owner->decoder()->ReturnSurface(buffer, flag != 0);
    });
  }
  return d;
}

Table& Ports() {
  static Table* table = new Table();  // lives to the end of the process
  return *table;
}

std::atomic<float> g_system_version{16.0f};
std::atomic<bool> g_on_mac{false};

int PublicError(int code) {
  const uint32_t c = static_cast<uint32_t>(code);
  if (c >= 0x500 && c <= 0x509) return static_cast<int>(c - 0x500 + 100);
  if (c >= 0x510 && c <= 0x515) return static_cast<int>(c - 0x510 + 110);
  switch (c) {
    case 0:
    case 0x8000000C:
      return 0;
    case 0x80000008:
    case 0x516:
      return 1;
    case 0x80000005:
    case 0x8000000D:
    case 0x519:
      return 2;
    case 0x8000000A:
      return 4;
    case 0x80000003:
      return 6;
    case 0x80000002:
      return 7;
    case 0x80000007:
    case 0x8000000E:
    case 0x8000000F:
      return 11;
    case 0x80000009:
      return 19;
    case 0x8000000B:
      return 22;
    case 0x80000006:
      return 31;
    case 0x80000001:
      return 32;
    case 0x80000013:
      return 33;
    case 0x80000015:
      return 34;
    case 0x80000016:
      return 35;
    case 0x517:
      return 117;
    case 0x518:
      return 118;
    default:
      return 16;
  }
}

// The speed ladder: the next speed up or down, 0 for no step.
int FastStep(int speed) {
  switch (speed) {
    case 1:
      return 2;
    case 2:
      return 4;
    case 4:
      return 8;
    case 8:
      return 16;
    case 16:
      return 32;
    case 32:
      return 64;
    case 64:
      return 128;
    case -2:
      return 1;
    case -4:
      return -2;
    case -8:
      return -4;
    case -16:
      return -8;
    default:
      return 0;
  }
}
int SlowStep(int speed) {
  switch (speed) {
    case 1:
      return -2;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 4;
    case 16:
      return 8;
    case 32:
      return 16;
    case 64:
      return 32;
    case 128:
      return 64;
    case -2:
      return -4;
    case -4:
      return -8;
    case -8:
      return -16;
    default:
      return 0;
  }
}

template <typename... Parts>
void Log(int port, const Parts&... parts) {
  PLAYQ7_LOG::Notify(port, 2, 5, 0, parts...);
}

// The port's handle, made on demand for a port never taken; null for a
// freed port or when no handle can be had. Called under the port lock.
void* HandleOf(int port) {
  Table& t = Ports();
  std::lock_guard<std::mutex> g(t.manager);
  Port& p = t.ports[port];
  if (p.in_use) return p.handle;
  if (p.state == kFreed) return nullptr;
  void* h = nullptr;
  const int r = MP_CreateHandle(&h, 1, port);
  if (r != MP_NOERROR) {
    p.error = r;
    return nullptr;
  }
  p.handle = h;
  p.in_use = true;
  p.state = kOnDemand;
  return h;
}

bool BadPort(int32_t port) { return static_cast<uint32_t>(port) >= PLAYQ7_MAX_PORTS; }

int Judge(Port& p, int code) {
  if (code == MP_NOERROR) return 1;
  p.error = code;
  return 0;
}

int Refuse(Port& p, uint32_t code) {
  p.error = static_cast<int>(code);
  return 0;
}

int PortNumber(const Port* p) { return static_cast<int>(p - Ports().ports); }

// Runs `body(port record, handle)` under the port lock; `fail` for a bad or
// freed port.
// The display callbacks of each port under way on this thread.
thread_local int t_showing[PLAYQ7_MAX_PORTS] = {};

template <typename Body>
int WithPort(int32_t port, int fail, Body body) {
  if (BadPort(port)) return fail;
  Port& p = Ports().ports[port];
  std::unique_lock<std::recursive_mutex> g(p.lock, std::defer_lock);
  if (t_showing[port] == 0) {
    g.lock();
  } else {
    // From inside the port's display callback: a thread that stops the handle holds the lock
    // while it waits for this callback to return.
    while (!g.try_lock()) {
      if (p.stopping.load() > 0) return fail;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void* h = HandleOf(port);
  if (h == nullptr) return fail;
  return body(p, h);
}

// Marks a call that stops the port's handle while it runs.
class Stopping {
 public:
  explicit Stopping(int32_t port) : p_(BadPort(port) ? nullptr : &Ports().ports[port]) {
    if (p_ != nullptr) p_->stopping.fetch_add(1);
  }
  ~Stopping() {
    if (p_ != nullptr) p_->stopping.fetch_sub(1);
  }
  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;

 private:
  Port* p_;
};

// A user callback under way, made outside `show` (it may call the port, whose lock a caller
// holds while it takes `show`): a close waits for it, and a call from inside it does not wait
// for the port lock while another thread stops the handle. Made under `show`.
class ShowCall {
 public:
  explicit ShowCall(Port* p) : p_(p), port_(PortNumber(p)) {
    ++p_->show_calls;
    ++t_showing[port_];
  }
  ~ShowCall() {
    --t_showing[port_];
    std::lock_guard<std::recursive_mutex> g(p_->show);
    if (--p_->show_calls == 0) p_->show_idle.notify_all();
  }
  ShowCall(const ShowCall&) = delete;
  ShowCall& operator=(const ShowCall&) = delete;

 private:
  Port* p_;
  int port_;
};

// The port's callback in `cb` (and its user word in `user`, when given) as read under `show`,
// the call counted in `call`; null when none is set.
template <typename Cb>
Cb TakeCallback(Port* p, Cb Port::*cb, void* Port::*user, void** user_out,
                std::optional<ShowCall>* call) {
  std::lock_guard<std::recursive_mutex> g(p->show);
  Cb taken = p->*cb;
  if (user != nullptr) *user_out = p->*user;
  if (taken != nullptr) call->emplace(p);
  return taken;
}

bool HasView(const Port& p) {
  if (p.main_view != nullptr) return true;
  for (void* v : p.views) {
    if (v != nullptr) return true;
  }
  return false;
}

// The display adapter: runs on the handle's display thread for every
// picture shown; draws it into the port's views and hands it to the port's
// display callbacks. The display keeps the picture alive and unchanged until the callback
// returns, so the callbacks read it where it lies.
void OnPicture(void*, _MP_FRAME_INFO_* info, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (info == nullptr || info->pData == nullptr || (info->nKind != 3 && info->nKind != 5)) return;
  const int w = static_cast<int>(info->nWidth), h = static_cast<int>(info->nHeight);
  const size_t size = playq7::I420Size(w, h);
  if (w <= 0 || h <= 0 || info->nDataLength < size) return;
  const int port = PortNumber(p);
  const int32_t stamp = static_cast<int32_t>(info->nTimeStamp);
  const int32_t type = static_cast<int32_t>(info->nKind);
  const uint32_t number = info->nFrameNum;
  char* data;
  PLAYQ7_DISPLAY_CB display_cb;
  PLAYQ7_DISPLAY_CB_EX display_ex_cb, tap;
  void *display_ex_user, *tap_user;
  std::optional<ShowCall> call;
  {
    std::lock_guard<std::recursive_mutex> g(p->show);
    // The port's own RefreshPlay: the picture it asked for again (or the last one shown, should
    // the handle have shown another meanwhile).
    const bool redraw =
        p->redraw_pending && ((number == p->redraw_frame && stamp == p->redraw_stamp) ||
                              (number == p->frame.load() && stamp == p->stamp));
    if (redraw) p->redraw_pending = false;
    // Only a view the port draws itself needs the picture after the callbacks (RefreshPlay): a
    // port without one, or whose views the video display draws from its own copy, copies nothing.
    if (HasView(*p) && !g_video_display.load()) {
      p->picture.assign(info->pData, info->pData + size);
    } else {
      p->picture.clear();
    }
    p->width = w;
    p->height = h;
    p->stamp = stamp;
    p->frame = number;
    if (!g_video_display.load()) {
      playq7::DrawViews(info->pData, w, h, p->main_view, p->views, kRegions, p->draw);
    }
    if (redraw) return;
    data = reinterpret_cast<char*>(info->pData);
    display_cb = p->display_cb;
    display_ex_cb = p->display_ex_cb;
    display_ex_user = p->display_ex_user;
    tap = p->tap;
    tap_user = p->tap_user;
    call.emplace(p);
  }
  if (display_cb != nullptr) {
    display_cb(port, data, static_cast<int32_t>(size), w, h, stamp, type, nullptr);
  }
  if (display_ex_cb != nullptr) {
    DISPLAY_INFO d{port, data, static_cast<int32_t>(size), w, h, stamp, type, display_ex_user};
    display_ex_cb(&d);
  }
  if (tap != nullptr) {
    DISPLAY_INFO d{port, data, static_cast<int32_t>(size), w, h, stamp, type, tap_user};
    tap(&d);
  }
}

// The decode adapter: decoded pictures and audio, on the decoder's thread.
void OnDecode(void*, _MP_FRAME_INFO_* info, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (info == nullptr) return;
  FRAME_INFO f{};
  f.nStamp = static_cast<int32_t>(info->nTimeStamp);
  f.nType = static_cast<int32_t>(info->nKind);
  f.nFrameNum = static_cast<int32_t>(info->nFrameNum);
  if (info->nKind == 101) {
    f.nWidth = static_cast<int32_t>(info->nWidth);           // channels
    f.nHeight = static_cast<int32_t>(info->nBitsPerSample);  // bits per sample
    f.nFrameRate = static_cast<int32_t>(info->nHeight);      // sample rate
  } else {
    f.nWidth = static_cast<int32_t>(info->nWidth);
    f.nHeight = static_cast<int32_t>(info->nHeight);
    f.nFrameRate = info->fFrameRate > 0 ? static_cast<int32_t>(std::floor(info->fFrameRate)) : 25;
  }
  char* data = reinterpret_cast<char*>(info->pData);
  const int32_t size = static_cast<int32_t>(info->nDataLength);
  PLAYQ7_DEC_CB dec_cb, dec_ex_cb;
  void *dec_user, *dec_ex_user;
  char* ex_data = data;
  std::optional<ShowCall> call;
  {
    std::lock_guard<std::recursive_mutex> g(p->show);
    dec_cb = p->dec_cb;
    dec_user = p->dec_user;
    dec_ex_cb = p->dec_ex_cb;
    dec_ex_user = p->dec_ex_user;
    if (dec_cb == nullptr && dec_ex_cb == nullptr) return;
    // Into the caller's buffer when it holds the whole frame, else the decoder's own bytes.
    // Written here: once a new buffer is given the old one is never written again.
    if (dec_ex_cb != nullptr && p->dec_ex_buffer != nullptr && data != nullptr && size > 0 &&
        p->dec_ex_size >= size) {
      memcpy(p->dec_ex_buffer, data, static_cast<size_t>(size));
      ex_data = p->dec_ex_buffer;
    }
    call.emplace(p);
  }
  if (dec_cb != nullptr) dec_cb(PortNumber(p), data, size, &f, dec_user, nullptr);
  if (dec_ex_cb != nullptr) dec_ex_cb(PortNumber(p), ex_data, size, &f, dec_ex_user, nullptr);
}

void OnAddition(void*, MP_ADDITION_DATA* data, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (data == nullptr) return;
  AdditionDataInfo a{static_cast<int32_t>(data->nDataType), static_cast<int32_t>(data->nReserved),
                     static_cast<int32_t>(data->nFrameTime),
                     static_cast<int32_t>(data->nDataLength), reinterpret_cast<char*>(data->pData)};
  void* cb_user = nullptr;
  std::optional<ShowCall> call;
  if (auto cb = TakeCallback(p, &Port::addition_cb, &Port::addition_user, &cb_user, &call)) {
    cb(PortNumber(p), &a, cb_user);
  }
}

void OnAdditionEx(void*, MP_ADDITION_DATA* data, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (data == nullptr) return;
  AdditionDataInfo a{static_cast<int32_t>(data->nDataType), static_cast<int32_t>(data->nReserved),
                     static_cast<int32_t>(data->nFrameTime),
                     static_cast<int32_t>(data->nDataLength), reinterpret_cast<char*>(data->pData)};
  void* cb_user = nullptr;
  std::optional<ShowCall> call;
  if (auto cb = TakeCallback(p, &Port::addition_ex_cb, &Port::addition_ex_user, &cb_user, &call)) {
    cb(PortNumber(p), &a, cb_user);
  }
}

void OnEncrypt(void*, _MP_ENCRYPT_INFO_* info, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (info == nullptr) return;
  ENCRYPT_INFO e{info->nVideoEncryptType, info->nAudioEncryptType, info->bKeySet};
  void* cb_user = nullptr;
  std::optional<ShowCall> call;
  if (auto cb = TakeCallback(p, &Port::encrypt_cb, &Port::encrypt_user, &cb_user, &call)) {
    cb(PortNumber(p), &e, cb_user, 0);
  }
}

// The audio-data adapter: every block the audio renderer played, to the port's callback and
// the PCM tap.
void OnSound(void*, uint8_t* pcm, uint32_t length, uint32_t sample_rate, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (pcm == nullptr) return;
  std::lock_guard<std::mutex> g(p->sound);
  if (p->audio_cb != nullptr) {
    p->audio_cb(PortNumber(p), reinterpret_cast<char*>(pcm), static_cast<int32_t>(length),
                static_cast<int32_t>(sample_rate), p->audio_user);
  }
  if (p->wav == nullptr && !p->wav_path.empty()) {
    p->wav = std::make_unique<playq7::WavFile>(p->wav_path, sample_rate,
                                               static_cast<uint16_t>(p->output_channels));
  }
  if (p->wav != nullptr) p->wav->Append(pcm, length);
}

// The video-frame adapter: each demuxed H.264 or H.265 frame, on the handle's read thread.
void OnVideoFrame(void*, _DIZA_FRMAE_INFO* frame, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (frame == nullptr) return;
  PLAYQ7_FRAME_INFO f{};
  f.nPort = PortNumber(p);
  f.pData = frame->data;
  f.nDataLength = frame->length;
  f.nWidth = frame->video.width;
  f.nHeight = frame->video.height;
  f.nContainerTime = frame->container_time;
  f.nMediaType = frame->media_type;
  f.nFrameType = frame->video.frame_type;
  const _DIZA_SYSTEMTIME& t = frame->absolute_time;
  PLAYQ7_SYSTEM_TIME time{t.wYear,   t.wMonth,  t.wDay,         t.wHour,
                          t.wMinute, t.wSecond, t.wMilliseconds};
  std::optional<ShowCall> call;
  if (auto cb = TakeCallback(p, &Port::video_frame_cb, nullptr, nullptr, &call)) cb(&f, &time, 0);
}

// The display's report of a second of pictures shown: its first 24 bytes, the rest zero.
void OnRenderRate(void*, RTRenderFrameInfo* info, void* user) {
  Port* p = static_cast<Port*>(user);
  if (info == nullptr) return;
  _PLAYQ7_REALTIME_RENDER_INFO_ r{};
  static_assert(sizeof r == 32 && sizeof(RTRenderFrameInfo) >= 24);
  memcpy(&r, info, 24);
  std::optional<ShowCall> call;
  if (auto cb = TakeCallback(p, &Port::render_rate_cb, nullptr, nullptr, &call)) {
    cb(PortNumber(p), r);
  }
}

// What every close clears (the port's parameters but its number, use,
// error, open mode, handle, display buffers, addition kind and the
// audio-data and video-frame callbacks). Views and their drawing are the port's own and stay
// for a re-open; a close by the caller drops them too.
void ResetParas(Port& p, bool keep_views) {
  p.jpeg_quality = kDefaultQuality;
  p.decode_streams = 3;
  p.need_display = 0;
  p.audio_to_output = false;
  p.window = nullptr;
  std::unique_lock<std::recursive_mutex> g(p.show);
  p.display_cb = nullptr;
  p.display_ex_cb = nullptr;
  p.display_ex_user = nullptr;
  p.dec_cb = nullptr;
  p.dec_user = nullptr;
  p.dec_ex_cb = nullptr;
  p.dec_ex_user = nullptr;
  p.dec_ex_buffer = nullptr;
  p.dec_ex_size = 0;
  p.addition_cb = nullptr;
  p.addition_user = nullptr;
  p.addition_ex_cb = nullptr;
  p.addition_ex_user = nullptr;
  p.encrypt_cb = nullptr;
  p.encrypt_user = nullptr;
  p.render_rate_cb = nullptr;
  // None follows once this returns: the display callbacks under way on other threads end first.
  const int port = PortNumber(&p);
  p.show_idle.wait(g, [&] { return p.show_calls == t_showing[port]; });
  p.picture.clear();
  p.width = p.height = p.stamp = 0;
  p.redraw_pending = false;
  if (!keep_views) {
    p.main_view = nullptr;
    for (void*& v : p.views) v = nullptr;
    p.draw = playq7::DrawSettings();
  }
}

// Everything at a free: ResetParas and the rest.
void ResetAll(Port& p) {
  ResetParas(p, false);
  p.error = 0;
  p.open_mode = kNone;
  p.display_buf = 6;
  {
    std::lock_guard<std::recursive_mutex> g(p.show);
    p.addition_kind = 0;
    p.tap = nullptr;
    p.tap_user = nullptr;
  }
  std::lock_guard<std::mutex> g(p.sound);
  p.audio_cb = nullptr;
  p.audio_user = nullptr;
  p.wav_path.clear();
}

void CloseSoundFile(Port& p) {
  std::lock_guard<std::mutex> g(p.sound);
  p.wav.reset();
}

// Switches the port's sound off before a stop or close: the exclusive sound
// when it holds it, else its shared sound when on. Taken before (or with)
// the port's own lock: the exclusive port's lock comes second.
// Switches off the exclusive sound when `port` holds it, under that port's
// lock alone (a port that holds its own lock takes no other); 0 when it does
// not hold it.
int StopExclusiveSound(int port) {
  Table& t = Ports();
  return WithPort(port, 0, [=, &t](Port& p, void* h) {
    {
      std::lock_guard<std::mutex> g(t.sound_port);
      if (t.sound_play.load() != port) return 0;
      t.sound_play = -1;
    }
    const int r = MP_SetSkipType(h, 2, 1);
    p.sound_on = 0;
    Log(port, "Zozorudiv PlayQ7_StopSound ret = ", r);
    return r == MP_NOERROR ? 1 : 0;
  });
}

void StopPortSound(int port) {
  Port& p = Ports().ports[port];
  if (Ports().sound_play.load() == port) {
    StopExclusiveSound(port);
  } else if (p.sound_on.load() == 1) {
    PlayQ7_StopSoundShare(port);
  }
}

// The handle callbacks the port layer keeps on an open stream; the video-frame callback, which
// outlives a close, is given to each new stream.
int RegisterAdapters(Port& p, void* h) {
  int r = MP_RegisterDisplayCB(h, OnPicture, &p, 0, 0);
  if (r == MP_NOERROR) r = MP_RegisterAudioDataCallBack(h, OnSound, &p);
  bool video_frames;
  {
    std::lock_guard<std::recursive_mutex> g(p.show);
    video_frames = p.video_frame_cb != nullptr;
  }
  if (r == MP_NOERROR && video_frames) r = MP_RegisterVideoFrameCB(h, OnVideoFrame, &p, 0);
  return r;
}

int CloseLocked(Port& p, void* h, int port, int mode) {
  if (p.open_mode != mode) return Refuse(p, MP_E_ORDER);
  StopPortSound(port);
  const int r = MP_Close(h);
  if (r == MP_NOERROR) p.open_mode = kNone;
  ResetParas(p, false);
  CloseSoundFile(p);
  Log(port,
      mode == kStream ? "Zozorudiv PlayQ7_CloseStream ret = " : "Zozorudiv PlayQ7_CloseFile,ret = ",
      r);
  return Judge(p, r);
}

// Closes what is open before an open; results are not looked at.
void CloseBeforeOpen(Port& p, void* h, int port) {
  if (p.open_mode == kStream) {
    CloseLocked(p, h, port, kStream);
  } else if (p.open_mode == kFile) {
    CloseLocked(p, h, port, kFile);
  }
}

// The open of a stream, by a media header or by a session description (`session`, when given,
// in place of the header).
int OpenStreamLocked(Port& p, void* h, int port, const uint8_t* header, uint32_t length,
                     uint32_t buffer_size, _PLAYQ7_SESSION_INFO_* session = nullptr,
                     int session_kind = 0) {
  CloseBeforeOpen(p, h, port);
  _MP_STREAM_PARA_ para{};
  int r = MP_GetStreamMode(h, &para);
  if (r == MP_NOERROR) {
    para.nStreamNum = 1;
    r = MP_SetStreamMode(h, &para);
  }
  if (r == MP_NOERROR) r = MP_SetBufferValue(h, MP_BUFFER_SOURCE_SIZE, buffer_size, 0);
  if (r != MP_NOERROR) return Judge(p, r);
  uint8_t made[40];
  if (session != nullptr) {
    r = MP_OpenStreamAdvanced(h, session_kind, session);
    // The header the handle made of the description says how many channels the sound has.
    header = r == MP_NOERROR && MP_GetHeadBuf(h, reinterpret_cast<char*>(made)) == MP_NOERROR
                 ? made
                 : nullptr;
    length = header != nullptr ? 40 : 0;
  } else {
    _MP_STREAM_DATA_ d{0, length, const_cast<uint8_t*>(header)};
    r = MP_OpenStream(h, &d);
  }
  if (r == MP_NOERROR) {
    p.open_mode = kStream;
    if (header != nullptr && length >= 40) {
      std::lock_guard<std::mutex> g(p.sound);
      p.output_channels = header[14] == 2 ? 2 : 1;
    }
    r = RegisterAdapters(p, h);
  }
  Log(port,
      session != nullptr ? "Zozorudiv PlayQ7_OpenStreamAdvanced nBufPoolSize:"
                         : "Zozorudiv PlayQ7_OpenStream nBufPoolSize:",
      static_cast<int>(buffer_size), ",ret = ", r);
  return Judge(p, r);
}

// One speed step along the ladder.
int SpeedStep(int32_t port, bool up) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    int speed = 0;
    int r = MP_GetPlaySpeed(h, &speed);
    if (r != MP_NOERROR) return Judge(p, r);
    const int next = up ? FastStep(speed) : SlowStep(speed);
    if (next == 0) return Refuse(p, MP_E_ORDER);
    r = MP_SetPlaySpeed(h, next);
    Log(port, up ? "Zozorudiv PlayQ7_Fast ret = " : "Zozorudiv PlayQ7_Slow ret = ", r);
    return Judge(p, r);
  });
}

// The re-open of a port on a new media header: what was saved of the port
// when the header came, and the steps on the main queue.
struct Reopen {
  int port;
  uint32_t generation;
  std::vector<uint8_t> header;
  uint32_t size;
  int speed;
  void* window;
  PLAYQ7_ADDITION_DATA_CB addition_cb;
  void* addition_user;
  uint32_t addition_kind;
  PLAYQ7_DISPLAY_CB display_cb;
  PLAYQ7_DISPLAY_CB_EX display_ex_cb;
  void* display_ex_user;

  bool Current() const { return Ports().ports[port].generation.load() == generation; }

  void Run() const {
    // Each step takes the port lock itself; a port freed (and perhaps taken
    // by someone else) meanwhile is left alone.
    if (!Current()) return;
    ios_pbkctl_ReClose(port);
    if (!Current()) return;
    if (addition_cb != nullptr) {
      PlayQ7_SetAdditionDataCallBack(port, addition_kind, addition_cb, addition_user);
    }
    if (display_cb != nullptr) PlayQ7_SetDisplayCallBack(port, display_cb);
    if (display_ex_cb != nullptr) PlayQ7_SetDisplayCallBackEx(port, display_ex_cb, display_ex_user);
    if (!Current()) return;
    PlayQ7_OpenStream(port, header.data(), 40, size);
    if (!Current()) return;
    PlayQ7_Play(port, window);
    if (!Current()) return;
    if (Ports().ports[port].sound_on.load() == 1) PlayQ7_PlaySound(port);
    if (speed >= 2) {
      for (int s = 1; s < speed && Current(); s *= 2) {
        if (PlayQ7_Fast(port) != 1) break;
      }
    } else if (speed <= -2) {
      for (int s = -1; s > speed && Current(); s *= 2) {
        if (PlayQ7_Slow(port) != 1) break;
      }
    }
  }
};

}  // namespace

extern "C" {

// ---- Port table -----------------------------------------------------------

int PlayQ7_GetPort(int32_t* port) {
  if (port == nullptr) return 0;
  Table& t = Ports();
  int taken = -1;
  {
    std::lock_guard<std::mutex> g(t.manager);
    for (int i = 0; i < PLAYQ7_MAX_PORTS && taken < 0; ++i) {
      Port& p = t.ports[i];
      if (p.in_use) continue;
      void* h = nullptr;
      const int r = MP_CreateHandle(&h, 1, i);
      if (r != MP_NOERROR) {
        p.error = r;
        break;
      }
      p.handle = h;
      p.in_use = true;
      p.state = kTaken;
      taken = i;
    }
  }
  if (taken < 0) {
    Log(-1, "Zozorudiv PlayQ7_GetPort fail", 0);
    return 0;
  }
  Port& p = t.ports[taken];
  p.sound_on = 0;
  p.audio_priority = 0;
  *port = taken;
  Log(taken, "Zozorudiv PlayQ7_GetPort success", 1);
  return 1;
}

int PlayQ7_FreePort(int32_t port) {
  if (BadPort(port)) return 0;
  // From inside the port's own display callback the handle is still running the call that
  // made it: it is not freed under that call.
  if (t_showing[port] != 0) {
    return WithPort(port, 0, [](Port& p, void*) { return Refuse(p, MP_E_ORDER); });
  }
  Stopping stopping(port);
  // The pre-record thread is waited for after the port lock is released.
  CPreRecordJoinScope join;
  StopPortSound(port);
  return WithPort(port, 0, [port](Port& p, void* h) {
    p.audio_priority = 0;
    // The callbacks are cleared before the handle stops, so none is made
    // once this call has returned.
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.video_frame_cb = nullptr;
    }
    ResetParas(p, false);
    {
      std::lock_guard<std::mutex> g(p.sound);
      p.audio_cb = nullptr;
      p.audio_user = nullptr;
    }
    Table& t = Ports();
    std::lock_guard<std::mutex> g(t.manager);
    MP_Stop(h);
    if (MP_Close(h) == MP_NOERROR) p.open_mode = kNone;
    CloseSoundFile(p);
    const int r = MP_DestroyHandle(h);
    if (r != MP_NOERROR) {
      p.error = r;
      Log(port, "Zozorudiv PlayQ7_FreePort,ret = ", 0);
      return 0;
    }
    p.handle = nullptr;
    p.in_use = false;
    p.state = kFreed;
    p.generation.fetch_add(1);
    ResetAll(p);
    Log(port, "Zozorudiv PlayQ7_FreePort,ret = ", 1);
    return 1;
  });
}

int PlayQ7_GetLastError(int32_t port) {
  if (BadPort(port)) return PLAYQ7_INVALID_PORT;
  return WithPort(port, PLAYQ7_INVALID_PORT, [](Port& p, void*) { return PublicError(p.error); });
}

uint32_t PlayQ7_GetSdkVersion(void) { return PLAYQ7_SDK_VERSION; }

int PlayQ7_OpenDebugLogByCB(int level, PLAYQ7_DEBUG_LOG_CB callback, void* user) {
  if (level < 0 || level > 4) return 0;
  PLAYQ7_LOG::LogWrapper* log = PLAYQ7_LOG::LogWrapper::GetInstance();
  if (log == nullptr) return 0;
  log->SetLevelSwitch(level);
  log->SetCallback(callback, user);
  return 1;
}

// ---- Stream road ------------------------------------------------------------

int PlayQ7_SetStreamOpenMode(int32_t port, int mode) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    _MP_STREAM_PARA_ para{0, static_cast<uint32_t>(mode)};
    const int r = MP_SetStreamMode(h, &para);
    Log(port, "Zozorudiv PlayQ7_SetStreamOpenMode nMode:", mode, ",ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_GetStreamOpenMode(int32_t port) {
  return WithPort(port, -1, [](Port& p, void* h) {
    _MP_STREAM_PARA_ para{};
    const int r = MP_GetStreamMode(h, &para);
    return Judge(p, r) == 1 ? static_cast<int>(para.nStreamMode) : -1;
  });
}

int PlayQ7_OpenStream(int32_t port, const uint8_t* header, uint32_t header_length,
                      uint32_t buffer_size) {
  Stopping stopping(port);  // an open port closes first
  return WithPort(port, 0, [=](Port& p, void* h) {
    return OpenStreamLocked(p, h, port, header, header_length, buffer_size);
  });
}

int PlayQ7_OpenStreamAdvanced(int32_t port, int kind, _PLAYQ7_SESSION_INFO_* info,
                              uint32_t buffer_size) {
  Stopping stopping(port);  // an open port closes first
  return WithPort(port, 0, [=](Port& p, void* h) {
    return OpenStreamLocked(p, h, port, nullptr, 0, buffer_size, info, kind);
  });
}

int PlayQ7_OpenFile(int32_t port, const char* path) {
  Stopping stopping(port);  // an open port closes first
  return WithPort(port, 0, [=](Port& p, void* h) {
    CloseBeforeOpen(p, h, port);
    int r = MP_OpenFile(h, path);
    if (r == MP_NOERROR) {
      p.open_mode = kFile;
      r = RegisterAdapters(p, h);
    }
    Log(port, "Zozorudiv PlayQ7_OpenFile,ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_CloseStream(int32_t port) {
  Stopping stopping(port);
  return WithPort(port, 0, [=](Port& p, void* h) { return CloseLocked(p, h, port, kStream); });
}

int PlayQ7_CloseFile(int32_t port) {
  Stopping stopping(port);
  return WithPort(port, 0, [=](Port& p, void* h) { return CloseLocked(p, h, port, kFile); });
}

int PlayQ7_InputData(int32_t port, const uint8_t* data, uint32_t length) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (IsMediaHeader(data, length)) {
      int same = 0;
      if (MP_CompareMediaHeader(h, data, 40, &same) == MP_NOERROR && same != 0) return 1;
      uint32_t size = 0;
      int r = MP_GetPreBufSize(h, &size);
      if (r != MP_NOERROR) return Judge(p, r);
      if (size == 0) size = kDefaultPreBuffer;
      int speed = 1;
      r = MP_GetPlaySpeed(h, &speed);
      if (r != MP_NOERROR) return Judge(p, r);
      // The header is copied now: the caller's buffer need not outlive this
      // call, and the steps run after it has returned.
      auto reopen = std::make_shared<Reopen>();
      reopen->port = port;
      reopen->generation = p.generation.load();
      reopen->header.assign(data, data + 40);
      reopen->size = size;
      reopen->speed = speed;
      reopen->window = p.window;
      {
        std::lock_guard<std::recursive_mutex> g(p.show);
        reopen->addition_cb = p.addition_cb;
        reopen->addition_user = p.addition_user;
        reopen->addition_kind = p.addition_kind;
        reopen->display_cb = p.display_cb;
        reopen->display_ex_cb = p.display_ex_cb;
        reopen->display_ex_user = p.display_ex_user;
      }
      platform::MainQueue::Shared()->Async([reopen] { reopen->Run(); });
      return 1;
    }
    _MP_STREAM_DATA_ d{1, length, const_cast<uint8_t*>(data)};
    return Judge(p, MP_InputData(h, &d, 0));
  });
}

namespace {

std::atomic<void (*)(const char*, size_t)> g_key_freed{nullptr};

// The re-open's copy of the stream key: the key does not linger in freed
// memory, whichever way the re-open ends.
struct WipedKey {
  std::vector<char> bytes = std::vector<char>(256, 0);
  ~WipedKey() {
    volatile char* wipe = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) wipe[i] = 0;
    if (auto seen = g_key_freed.load()) seen(bytes.data(), bytes.size());
  }
};

}  // namespace

void ios_pbkctl_ReClose(int32_t port) {
  Stopping stopping(port);
  WithPort(port, 0, [=](Port& p, void* h) {
    WipedKey key;
    _MP_DECRYPT_KEY_ k{0, 0, key.bytes.data()};
    int r = MP_GetDecryptKey(h, &k);
    if (r != MP_NOERROR) return Judge(p, r);
    r = MP_Close(h);
    if (r == MP_NOERROR) {
      if (p.open_mode != kStream) return Refuse(p, MP_E_ORDER);
      p.open_mode = kNone;
    }
    ResetParas(p, true);
    p.reopens.fetch_add(1);
    if (k.nKeyBits != 0 && k.nKeyBits / 8 <= key.bytes.size()) {
      PlayQ7_SetSecretKey(port, static_cast<int>(k.nKeyType), key.bytes.data(),
                          static_cast<int>(k.nKeyBits));
    }
    return Judge(p, r);
  });
}

int PlayQ7_Play(int32_t port, void* view) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    // A display thread that a stop from its own callback left behind is waited for, under the
    // port lock, before a new one starts: its callback, calling this port meanwhile, gives up its
    // call as during a stop rather than wait for that lock. Marked as for a pause.
    Stopping stopping(t_showing[port] == 0 ? port : -1);
    if (view != nullptr) {
      p.window = view;
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.main_view = view;
    }
    int region = 0;
    if (MP_SearchRegionIdInWindowIndex(h, 0, &region) != MP_NOERROR) region = 0;
    int r;
    if (p.need_display == 1) {
      r = MP_SetVideoWindow(h, nullptr, region, 0);
      if (r == MP_NOERROR) MP_SetDecodeType(h, p.audio_to_output ? 12 : 11, 1);
    } else {
      r = MP_SetVideoWindow(h, view, region, 0);
      if (r == MP_NOERROR) MP_SetDecodeType(h, 12, 1);
    }
    if (r != MP_NOERROR) return Judge(p, r);
    r = MP_Play(h);
    if (r != MP_NOERROR) return Judge(p, r);
    r = MP_SetSkipType(h, 2, p.sound_on.load() == 1 ? 0 : 1);
    Log(port, "Zozorudiv PlayQ7_Play wnd not null ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_Stop(int32_t port) {
  Stopping stopping(port);
  if (BadPort(port)) return 0;
  StopPortSound(port);
  return WithPort(port, 0, [=](Port& p, void* h) {
    const int r = MP_Stop(h);
    Log(port, "Zozorudiv PlayQ7_Stop ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_Pause(int32_t port, int pause) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (pause != 0 && pause != 1) return Refuse(p, MP_E_PARAMETER);
    // A pause waits, under the port lock, for the display callbacks under way; one that calls
    // this port meanwhile gives up its call as during a stop, rather than wait for that lock.
    // Marked once the lock is held (a callback's call made while this one still waits for it
    // goes on), and only for a pause: a resume waits for no callback. A pause from inside the
    // port's own display callback marks nothing: it would give itself up.
    Stopping stopping(pause == 1 && t_showing[port] == 0 ? port : -1);
    const int r = MP_Pause(h, pause);
    Log(port,
        pause == 0 ? "Zozorudiv PlayQ7_Pause play ret = " : "Zozorudiv PlayQ7_Pause pause ret = ",
        r);
    return Judge(p, r);
  });
}

int PlayQ7_Fast(int32_t port) { return SpeedStep(port, true); }
int PlayQ7_Slow(int32_t port) { return SpeedStep(port, false); }

int PlayQ7_SpeedNormal(int32_t port) {
  return WithPort(port, 0, [](Port& p, void* h) { return Judge(p, MP_SetPlaySpeed(h, 1)); });
}

int PlayQ7_OneByOne(int32_t port) {
  return WithPort(port, 0, [](Port& p, void* h) { return Judge(p, MP_FrameForward(h)); });
}

int PlayQ7_OneByOneBack(int32_t port) {
  return WithPort(port, 0, [](Port& p, void* h) { return Judge(p, MP_FrameBackward(h)); });
}

int PlayQ7_ReversePlay(int32_t port) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    const int r = MP_BackPlay(h, 1);
    Log(port, "Zozorudiv PlayQ7_ReversePlay ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_SetVideoWindow(int32_t port, int region, void* view) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (region < 0 || region >= kRegions) return Refuse(p, MP_E_PARAMETER);
    int r = MP_SetVideoWindow(h, view, region, 0);
    if (r == MP_NOERROR) r = MP_SetVideoDisplayRegion(h, nullptr, region, 0);
    const int ok = Judge(p, r);
    if (ok == 1) {
      // The port draws the region itself, over the whole picture again.
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.views[region] = view;
      p.draw.region[region] = playq7::Region();
    }
    char line[128];
    const int shown = ok == 1 ? 1 : PublicError(p.error);
    if (view != nullptr) {
      snprintf(line, sizeof line,
               "Zozorudiv PlayQ7_SetVideoWindow nRegionNum = %d,hWnd = 0x%x ,mpRet= %x", region,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(view)), shown);
    } else {
      snprintf(line, sizeof line,
               "Zozorudiv PlayQ7_SetVideoWindow nRegionNum = %d,hWnd = NULL ,mpRet= %x", region,
               shown);
    }
    PLAYQ7_LOG::Notify(port, 2, 5, 0, line);
    return ok;
  });
}

int PlayQ7_SetSecretKey(int32_t port, int kind, const char* key, int length) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    _MP_DECRYPT_KEY_ k{static_cast<uint32_t>(kind), static_cast<uint32_t>(length),
                       const_cast<char*>(key)};
    const int r = MP_SetDecryptKey(h, &k, 0);
    // The key itself never reaches the log.
    Log(port, "Zozorudiv PlayQ7_SetSecretKey key type:", kind, ",key len:", length, ",ret = ", r);
    return Judge(p, r);
  });
}

// ---- Parameters and callbacks ---------------------------------------------------

int PlayQ7_SetDisplayCallBack(int32_t port, PLAYQ7_DISPLAY_CB callback) {
  return WithPort(port, 0, [=](Port& p, void*) {
    std::lock_guard<std::recursive_mutex> g(p.show);
    if (p.display_ex_cb != nullptr) return Refuse(p, MP_E_ORDER);
    p.display_cb = callback;
    return 1;
  });
}

int PlayQ7_SetDisplayCallBackEx(int32_t port, PLAYQ7_DISPLAY_CB_EX callback, void* user) {
  return WithPort(port, 0, [=](Port& p, void*) {
    std::lock_guard<std::recursive_mutex> g(p.show);
    if (p.display_cb != nullptr) return Refuse(p, MP_E_ORDER);
    p.display_ex_cb = callback;
    p.display_ex_user = callback != nullptr ? user : nullptr;
    return 1;
  });
}

int PlayQ7_SetDecCBStream(int32_t port, int streams) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (streams < 1 || streams > 3) return Refuse(p, MP_E_PARAMETER);
    p.decode_streams = streams;
    return 1;
  });
}

namespace {
// Registers (or with null removes) the decode adapter on the streams the
// port's decode-stream setting names; the result of the last.
int RegisterDecode(Port& p, void* h, bool on) {
  MP_DECODE_CB cb = on ? OnDecode : nullptr;
  void* user = on ? &p : nullptr;
  int r = MP_NOERROR;
  if (p.decode_streams == 1 || p.decode_streams == 3) r = MP_RegisterDecodeCB(h, cb, user, 0);
  if (p.decode_streams == 2 || p.decode_streams == 3) r = MP_RegisterDecodeCB(h, cb, user, 1);
  return r;
}

// Back to showing pictures: need-display 0, the stored window again.
void SwitchBackToDisplay(Port& p, void* h) {
  int region = 0;
  if (MP_SearchRegionIdInWindowIndex(h, 0, &region) != MP_NOERROR) region = 0;
  p.need_display = 0;
  if (p.window != nullptr) MP_SetVideoWindow(h, p.window, region, 0);
  MP_SetDecodeType(h, 12, 1);
}
}  // namespace

int PlayQ7_SetDecCallBackMend(int32_t port, PLAYQ7_DEC_CB callback, void* user) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (callback == nullptr) {
      SwitchBackToDisplay(p, h);
      {
        std::lock_guard<std::recursive_mutex> g(p.show);
        p.dec_cb = nullptr;
        p.dec_user = nullptr;
      }
      return Judge(p, RegisterDecode(p, h, false));
    }
    int region = 0;
    if (MP_SearchRegionIdInWindowIndex(h, 0, &region) != MP_NOERROR) region = 0;
    p.need_display = 1;
    MP_SetVideoWindow(h, nullptr, region, 0);
    MP_SetDecodeType(h, p.audio_to_output ? 12 : 11, 1);
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.dec_cb = callback;
      p.dec_user = user;
    }
    const int r = RegisterDecode(p, h, true);
    if (r != MP_NOERROR) SwitchBackToDisplay(p, h);
    return Judge(p, r);
  });
}

int PlayQ7_SetDecCallBack(int32_t port, PLAYQ7_DEC_CB callback) {
  return PlayQ7_SetDecCallBackMend(port, callback, nullptr);
}

int PlayQ7_SetDecCallBackExMend(int32_t port, PLAYQ7_DEC_CB callback, char* buffer, int32_t size,
                                void* user) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    // With a callback the pictures are still shown; without one the display comes back.
    if (callback == nullptr) SwitchBackToDisplay(p, h);
    bool any;
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.dec_ex_cb = callback;
      p.dec_ex_user = callback != nullptr ? user : nullptr;
      p.dec_ex_buffer = callback != nullptr ? buffer : nullptr;
      p.dec_ex_size = callback != nullptr ? size : 0;
      any = p.dec_cb != nullptr || p.dec_ex_cb != nullptr;
    }
    // The adapter serves both decode callbacks: it stays while either is set.
    return Judge(p, RegisterDecode(p, h, any));
  });
}

int PlayQ7_SetDecCallBackEx(int32_t port, PLAYQ7_DEC_CB callback, char* buffer, int32_t size) {
  if (port < 0 || port >= PLAYQ7_MAX_PORTS) return 0;
  return PlayQ7_SetDecCallBackExMend(port, callback, buffer, size, nullptr);
}

int PlayQ7_SetAdditionDataCallBack(int32_t port, uint32_t kind, PLAYQ7_ADDITION_DATA_CB callback,
                                   void* user) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    bool plain;
    switch (kind) {
      case 6:
      case 7:
      case 9:
      case 16:
      case 17:
      case 257:
      case 259:
      case 2050:
      case 4101:
        plain = true;
        break;
      case 258:
      case 2049:
        plain = false;
        break;
      default:
        return Refuse(p, MP_E_SUPPORT);
    }
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      if (plain) {
        p.addition_cb = callback;
        p.addition_user = user;
        p.addition_kind = kind;
      } else {
        p.addition_ex_cb = callback;
        p.addition_ex_user = user;
      }
    }
    MP_ADDITION_DATA_CB ad = callback == nullptr ? nullptr : plain ? OnAddition : OnAdditionEx;
    return Judge(p, MP_RegisterAdditionDataCB(h, kind, ad, callback != nullptr ? &p : nullptr, 0));
  });
}

int PlayQ7_SetEncryptTypeCallBack(int32_t port, uint32_t kind, PLAYQ7_ENCRYPT_TYPE_CB callback,
                                  void* user) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      if (p.display_cb != nullptr) return Refuse(p, MP_E_ORDER);
      p.encrypt_cb = callback;
      p.encrypt_user = user;
    }
    return Judge(p, MP_RegisterEncryptTypeCB(h, static_cast<int>(kind),
                                             callback != nullptr ? OnEncrypt : nullptr,
                                             callback != nullptr ? &p : nullptr, 0));
  });
}

int PlayQ7_RegisterAudioDataCallBack(int32_t port, PLAYQ7_AUDIO_DATA_CB callback, void* user) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    {
      std::lock_guard<std::mutex> g(p.sound);
      p.audio_cb = callback;
      p.audio_user = user;
    }
    // The port's own adapter stays: it also feeds the port's sound output.
    return Judge(p, MP_RegisterAudioDataCallBack(h, OnSound, &p));
  });
}

int PlayQ7_RegisterVideoFrameCallBack(int32_t port, PLAYQ7_VIDEO_FRAME_CB callback, void* user) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.video_frame_cb = callback;
    }
    // Kept when the handle refuses (no stream open yet): the next open registers it.
    return Judge(p, MP_RegisterVideoFrameCB(h, callback != nullptr ? OnVideoFrame : nullptr,
                                            callback != nullptr ? &p : nullptr, 0));
  });
}

int PlayQ7_SetRealTimeRenderFrameRateCB(int32_t port, PLAYQ7_REALTIME_RENDER_CB callback) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.render_rate_cb = callback;
    }
    return Judge(p, MP_RegisterRealTimeRenderFrameRateCB(h, OnRenderRate, &p));
  });
}

int PlayQ7_SetDisplayBuf(int32_t port, int count) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    const int r = MP_SetBufferValue(h, MP_BUFFER_VIDEO_DISPLAY, static_cast<uint32_t>(count), 0);
    Log(port, "Zozorudiv PlayQ7_SetDisplayBuf nNum: ", count, ",ret = ", r);
    if (r == MP_NOERROR) p.display_buf = count == 1 || count == 6 || count == 15 ? count : 6;
    return Judge(p, r);
  });
}

int PlayQ7_GetDisplayBuf(int32_t port) {
  return WithPort(port, -1, [](Port& p, void* h) {
    uint32_t v = 0;
    return MP_GetBufferValue(h, MP_BUFFER_VIDEO_DISPLAY, &v, 0) == MP_NOERROR ? p.display_buf : -1;
  });
}

// ---- Sound -------------------------------------------------------------------

// The holder's sound is switched off between two turns of this port's lock,
// never under it: a port call holds one port lock at a time, so two ports
// taking the sound from each other cannot wait for each other.
int PlayQ7_PlaySound(int32_t port) {
  if (BadPort(port)) return 0;
  Table& t = Ports();
  std::lock_guard<std::recursive_mutex> switching(t.sound_switch);
  int holder = -1;
  const int allowed = WithPort(port, 0, [&](Port& p, void*) {
    holder = t.sound_play.load();
    if (holder >= 0 && t.ports[holder].audio_priority.load() > p.audio_priority.load()) {
      return Refuse(p, kSoundRefused);
    }
    return 1;
  });
  if (allowed != 1) return 0;
  if (holder >= 0 && holder != port) PlayQ7_StopSound();
  return WithPort(port, 0, [=, &t](Port& p, void* h) {
    // Already on, exclusive or shared: it stays as it is.
    if (p.sound_on.load() == 1) return 1;
    const int r = MP_SetSkipType(h, 2, 0);
    if (r != MP_NOERROR) return Judge(p, r);
    {
      std::lock_guard<std::mutex> g(t.sound_port);
      t.sound_play = port;
    }
    p.sound_on = 1;
    Log(port, "Zozorudiv PlayQ7_PlaySound ret = ", 0);
    return 1;
  });
}

int PlayQ7_StopSound(void) {
  const int holder = Ports().sound_play.load();
  return holder < 0 ? 0 : StopExclusiveSound(holder);
}

int PlayQ7_StopSoundEx(int32_t port) {
  if (BadPort(port)) return 0;
  Table& t = Ports();
  bool holds;
  {
    std::lock_guard<std::mutex> g(t.sound_port);
    holds = t.sound_play.load() == port;
  }
  return holds ? PlayQ7_StopSound() : 0;
}

int PlayQ7_PlaySoundShare(int32_t port) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (p.sound_on.load() == 1) {
      Log(port, "Zozorudiv PlayQ7_PlaySoundShare fail,already open", 0);
      return Refuse(p, MP_E_ORDER);
    }
    const int r = MP_SetSkipType(h, 2, 0);
    if (r != MP_NOERROR) return Judge(p, r);
    p.sound_on = 1;
    return 1;
  });
}

int PlayQ7_StopSoundShare(int32_t port) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (p.sound_on.load() == 0) {
      Log(port, "Zozorudiv PlayQ7_StopSoundShare fail,already stop", 0);
      return Refuse(p, MP_E_ORDER);
    }
    const int r = MP_SetSkipType(h, 2, 1);
    if (r == MP_NOERROR) p.sound_on = 0;
    return Judge(p, r);
  });
}

int PlayQ7_SetAudioPriority(int32_t port, int priority) {
  return WithPort(port, 0, [=](Port& p, void*) {
    // An out-of-range level is noted but kept.
    if (static_cast<uint32_t>(priority) >= 34) p.error = static_cast<int>(MP_E_PARAMETER);
    p.audio_priority = priority;
    Log(port, "Zozorudiv PlayQ7_SetAudioPriority nLevel:", priority);
    return 1;
  });
}

int PlayQ7_CloseAudioDevice(int32_t port) {
  if (BadPort(port)) return 0;
  Port& p = Ports().ports[port];
  std::lock_guard<std::recursive_mutex> switching(Ports().sound_switch);
  // Before this port's lock: the sound may be another port's.
  PlayQ7_StopSound();
  std::lock_guard<std::recursive_mutex> g(p.lock);
  if (m_bInitSessionFlag != 1) return 0;
  const platform::AudioSessionError e = platform::AudioSession::Shared().SetActive(false);
  if (!e.failed()) m_bInitSessionFlag = 0;
  return Judge(p, static_cast<int>(e.code));
}

int PlayQ7_SetVolume(int32_t port, uint16_t volume) {
  return WithPort(port, 0, [=](Port& p, void* h) { return Judge(p, MP_SetVolume(h, volume)); });
}

uint16_t PlayQ7_GetVolume(int32_t port) {
  return static_cast<uint16_t>(WithPort(port, 0, [](Port& p, void* h) {
    uint16_t v = 0;
    const int r = MP_GetVolume(h, &v);
    return Judge(p, r) == 1 ? static_cast<int>(v) : 0;
  }));
}

int PlayQ7_AdjustWaveAudio(int32_t port, int coefficient) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (p.sound_on.load() != 1) return Refuse(p, MP_E_ORDER);
    const int r = MP_AdjustWaveAudio(h, coefficient);
    Log(port, "Zozorudiv PlayQ7_AdjustWaveAudio nCoefficient:", coefficient, ",ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_SkipAudioData(int32_t port, int skip) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (static_cast<uint32_t>(skip) > 1) p.error = static_cast<int>(MP_E_PARAMETER);
    p.audio_to_output = skip == 0;
    if (skip != 0) return Judge(p, MP_SetDecodeType(h, 11, 1));
    MP_SetDecodeType(h, 12, 1);
    return 1;
  });
}

int PlayQ7_SetAudioUnitMode(int32_t port, int mode) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    // The voice-processing unit is not offered to an app running on a Mac.
    if (g_system_version.load() >= 14.0f && g_on_mac.load() && mode == 1) {
      return Judge(p, static_cast<int>(MP_E_SUPPORT));
    }
    const int r = MP_SetInitAudiounitMode(h, mode);
    if (r == MP_NOERROR) p.audio_unit_mode = mode;
    return Judge(p, r);
  });
}

int PlayQ7_SetAudioSessionInit(int32_t port, int on) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    const int r = MP_SetInitAudioSession(h, on);
    if (r == MP_NOERROR) p.audio_session_init = on;
    return Judge(p, r);
  });
}

int PlayQ7_SyncToAudio(int32_t port, int flag) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    p.sync_audio = flag;
    const int r = MP_SyncToAudio(h, flag);
    Log(port, "Zozorudiv PlayQ7_SyncToAudio bSyncToAudio: ", flag, ",ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_SetHSParam(int32_t port, int a, int b, int c) {
  return WithPort(port, 0, [=](Port& p, void* h) { return Judge(p, MP_SetHSParam(h, a, b, c)); });
}

int PlayQ7_SetAGCParam(int32_t port, int on, int level) {
  return WithPort(port, 0,
                  [=](Port& p, void* h) { return Judge(p, MP_SetAGCParam(h, on, level)); });
}

int PlayQ7_SetANRParam(int32_t port, int on, int level) {
  return WithPort(port, 0,
                  [=](Port& p, void* h) { return Judge(p, MP_SetANRParam(h, on, level)); });
}

int PlayQ7_SetScaleType(int32_t port, int type) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (type != PLAYQ7_SCALE_FILL && type != PLAYQ7_SCALE_FIT && type != PLAYQ7_SCALE_ASPECT_FILL) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    // The video display fits or fills its views itself; the stand-in keeps the type.
    if (g_video_display.load() && type != PLAYQ7_SCALE_ASPECT_FILL) {
      const int r = MP_SetScaleType(h, type);
      if (r != MP_NOERROR) return Judge(p, r);
    }
    std::lock_guard<std::recursive_mutex> g(p.show);
    p.draw.scale_type = type;
    return 1;
  });
}

int PlayQ7_SetRotateEffect(int32_t port, int effect) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (effect < 0 || effect > 3) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    MP_SetRotateEffect(h, effect);
    std::lock_guard<std::recursive_mutex> g(p.show);
    p.draw.rotation = effect;
    return 1;
  });
}

int PlayQ7_SetDisplayRegion(int32_t port, int region, const PLAYQ7_RECT* rect, void* view,
                            int enable) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (region < 0 || region >= kRegions) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    playq7::Region r;
    if (rect != nullptr && enable != 0) {
      if (rect->left < 0 || rect->top < 0 || rect->right <= rect->left ||
          rect->bottom <= rect->top) {
        p.error = static_cast<int>(MP_E_PARAMETER);
        return 0;
      }
      r = {true, rect->left, rect->top, rect->right, rect->bottom};
    }
    std::lock_guard<std::recursive_mutex> g(p.show);
    if (view != nullptr && region > 0) p.views[region] = view;
    p.draw.region[region] = r;
    return 1;
  });
}

int PlayQ7_RefreshPlay(int32_t port) {
  return WithPort(port, 0, [](Port& p, void* h) {
    {
      std::lock_guard<std::recursive_mutex> g(p.show);
      if (p.width == 0) {
        p.error = static_cast<int>(MP_E_ORDER);
        return 0;
      }
      if (!HasView(p) || (!p.picture.empty() && !g_video_display.load())) {
        playq7::DrawViews(p.picture.data(), p.width, p.height, p.main_view, p.views, kRegions,
                          p.draw);
        return 1;
      }
      // The video display draws the views from the picture it holds; and a view that came after
      // the last picture, which the port did not keep, has the handle show it again through the
      // display adapter, which draws and keeps it.
      // Only the stand-in display hands the redrawn picture to the callbacks again.
      p.redraw_pending = !g_video_display.load();
      p.redraw_frame = p.frame.load();
      p.redraw_stamp = p.stamp;
    }
    const int r = MP_RefreshPlay(h, 0);
    if (r != MP_NOERROR) {
      std::lock_guard<std::recursive_mutex> g(p.show);
      p.redraw_pending = false;
    }
    return Judge(p, r);
  });
}

int PlayQ7_GetPictureSize(int32_t port, int32_t* width, int32_t* height) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (width == nullptr || height == nullptr) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    std::lock_guard<std::recursive_mutex> g(p.show);
    // A port that has shown nothing yet answers CIF.
    *width = p.width > 0 ? p.width : 352;
    *height = p.height > 0 ? p.height : 288;
    return 1;
  });
}

int PlayQ7_SetJpegQuality(int quality) {
  const int q = static_cast<uint32_t>(quality) > 100 ? kDefaultQuality : quality;
  for (Port& p : Ports().ports) p.jpeg_quality = q;
  return 1;
}

int PlayQ7_GetJPEG(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* length) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (buffer == nullptr || length == nullptr) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    uint32_t n = size;
    const int r = MP_GetPictureData(h, 1, static_cast<uint32_t>(p.jpeg_quality.load()), buffer, &n,
                                    0, 0, 0, 0);
    if (r == MP_NOERROR) *length = n;
    return Judge(p, r);
  });
}

int PLAYQ7_GetDecodeEngine(int32_t port) {
  return WithPort(port, 0, [](Port& p, void* h) {
    uint32_t engine = 0;
    const int r = MP_GetDecodeEngine(h, &engine);
    return r == MP_NOERROR ? static_cast<int>(engine) + 1 : Judge(p, r);
  });
}

int PlayQ7_SetDecodeERC(int32_t port, uint32_t level) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    p.erc = level;
    MP_SetDecodeERC(h, static_cast<int>(level));
    return 1;
  });
}

int PlayQ7_SetIFrameDecInterval(int32_t port, uint32_t interval) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    Log(port, "Zozorudiv PlayQ7_SetIFrameDecInterval interval:", interval);
    return Judge(p, MP_SetIFrameDecInterval(h, interval, 0));
  });
}

int PlayQ7_SetDecodeThreadNumber(int32_t port, int count) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    Log(port, "Zozorudiv PlayQ7_SetDecodeThreadNumber nThreadNumber:", count);
    return MP_SetDecodeThreadNumber(h, count) == MP_NOERROR ? 1 : 0;
  });
}

int PlayQ7_SkipErrorData(int32_t port, int flag) {
  return WithPort(port, 0, [=](Port& p, void*) {
    p.skip_error = flag;
    return 1;
  });
}

#define PLAYQ7_STORE(name, field, check)            \
  int name(int32_t port, int value) {               \
    return WithPort(port, 0, [=](Port& p, void*) {  \
      if (!(check)) {                               \
        p.error = static_cast<int>(MP_E_PARAMETER); \
        return 0;                                   \
      }                                             \
      p.field = value;                              \
      return 1;                                     \
    });                                             \
  }

PLAYQ7_STORE(PlayQ7_SetAVCExtendSPSFlag, extend_sps, value == 0 || value == 1)
PLAYQ7_STORE(PlayQ7_SetAbsTimeFlag, abs_time, value == 0 || value == 1)
#undef PLAYQ7_STORE

int PlayQ7_SetDisplayEngine(int32_t port, int engine) {
  if (BadPort(port)) return 0;
  // Checked before the lock, and kept also for a port without handle.
  int refused = 0;
  if (engine != 3 && engine != 6 && engine != 8) {
    refused = static_cast<int>(MP_E_PARAMETER);
  } else if (engine == 8 && g_system_version.load() < 9.0f) {
    refused = static_cast<int>(MP_E_SUPPORT);  // Metal views need system version 9
  }
  if (refused != 0) {
    Port& p = Ports().ports[port];
    std::lock_guard<std::recursive_mutex> g(p.lock);
    p.error = refused;
    return 0;
  }
  return WithPort(port, 0, [=](Port& p, void* h) {
    const int r = engine == 3   ? MP_SetVideoEngine(h, 3)
                  : engine == 6 ? MP_SetAudioEngine(h, 3)
                                : MP_SetVideoEngine(h, 4);
    Log(port, "Zozorudiv PlayQ7_SetDisplayEngine nDisplayEngine=", engine, "ret=", r);
    if (r == MP_NOERROR) p.display_engine = engine;
    return Judge(p, r);
  });
}

int PlayQ7_SwitchToWriteData(int32_t port, int on, int stage) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (stage < 0 || stage > 31) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    p.write_stages = on != 0 ? p.write_stages | 1u << stage : p.write_stages & ~(1u << stage);
    MP_SwitchToWriteData(h, on, stage);
    return 1;
  });
}

int PlayQ7_SetHDPriority(int32_t port) {
  return WithPort(port, 0, [](Port& p, void*) {
    p.hd_priority = 1;
    return 1;
  });
}

int PlayQ7_RenderPrivateData(int32_t port, int kind, int enable) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (kind != 1 && kind != 2 && kind != 4 && kind != 8 && kind != 16 && kind != 32 &&
        kind != 64) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    p.private_render = enable != 0 ? p.private_render | kind : p.private_render & ~kind;
    // The stand-in display draws no overlay: the switch is only kept for it.
    if (!g_video_display.load()) return 1;
    const int r = MP_RenderPrivateData(h, static_cast<uint32_t>(kind), enable);
    Log(port, "Zozorudiv PlayQ7_RenderPrivateData nIntelType:", kind, ",bTrue:", enable,
        ",ret = ", r);
    if (r == MP_NOERROR) MP_RefreshPlay(h, 0);
    return Judge(p, r);
  });
}

}  // extern "C"

bool PlayQ7WriteSoundTo(int32_t port, const char* path) {
  if (BadPort(port)) return false;
  Port& p = Ports().ports[port];
  std::lock_guard<std::mutex> g(p.sound);
  p.wav.reset();
  p.wav_path = path != nullptr ? path : "";
  return true;
}

uint32_t PlayQ7ShownFrameNumber(int32_t port) {
  return BadPort(port) ? 0 : Ports().ports[port].frame.load();
}

bool PlayQ7SetPictureTap(int32_t port, PLAYQ7_DISPLAY_CB_EX tap, void* user) {
  if (BadPort(port)) return false;
  Port& p = Ports().ports[port];
  std::lock_guard<std::recursive_mutex> g(p.show);
  p.tap = tap;
  p.tap_user = user;
  return true;
}

void PlayQ7UseVideoDisplay(bool on) {
  Ports();  // the table installs the stand-in first
  g_video_display = on;
  RendererSetVideoDisplayMaker(on ? MakeVideoDisplay : MPMakeDisplayDouble);
}

int PlayQ7SetAudioEngine(int32_t port, int engine) {
  return WithPort(port, 0,
                  [=](Port& p, void* h) { return Judge(p, MP_SetAudioEngine(h, engine)); });
}

bool PlayQ7AudioStatistics(int32_t port, uint64_t* played_ms, uint64_t* underruns,
                           uint32_t* queued_blocks, uint32_t* queued_bytes, uint64_t* dropped_ms) {
  return WithPort(port, 0, [=](Port&, void* h) {
           RendererAudioStatistics(static_cast<CMPManager*>(h)->renderer(), played_ms, underruns,
                                   queued_blocks, queued_bytes, dropped_ms);
           return 1;
         }) == 1;
}

int PlayQ7SoundPort() { return Ports().sound_play.load(); }
int PlayQ7SoundOn(int32_t port) { return BadPort(port) ? 0 : Ports().ports[port].sound_on.load(); }
int PlayQ7AudioPriority(int32_t port) {
  return BadPort(port) ? 0 : Ports().ports[port].audio_priority.load();
}
int JudgeReturnValue(int32_t port, int code) {
  if (BadPort(port)) return code == 0 ? 1 : 0;
  Port& p = Ports().ports[port];
  std::lock_guard<std::recursive_mutex> g(p.lock);
  return Judge(p, code);
}
int PlayQ7ReopenCount(int32_t port) {
  return BadPort(port) ? 0 : Ports().ports[port].reopens.load();
}
int PlayQ7JpegQuality(int32_t port) {
  return BadPort(port) ? 0 : Ports().ports[port].jpeg_quality.load();
}
void PlayQ7WatchKeyBufferFreed(void (*seen)(const char* bytes, size_t size)) { g_key_freed = seen; }
void PlayQ7SetSystemForTest(float version, bool on_mac) {
  g_system_version = version;
  g_on_mac = on_mac;
}

int PlayQ7WithHandle(int32_t port, int fail, const std::function<int(void* handle)>& body) {
  return WithPort(port, fail, [&](Port&, void* h) { return body(h); });
}

void PlayQ7StoreError(int32_t port, int code) {
  if (BadPort(port)) return;
  Port& p = Ports().ports[port];
  std::lock_guard<std::recursive_mutex> g(p.lock);
  p.error = code;
}

float PlayQ7SystemVersion() { return g_system_version.load(); }
