// The port API over the handle API: the port table with a lock per port, the
// stream road of a live participant (open, data, play, stop, close), the
// display adapter that hands each picture to the port's callback and draws
// it into the port's views, snapshots, and the settings the road hands over.
#include "playq7_api.h"

#include <string.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mp_api.h"
#include "platform/audio_unit.h"
#include "playq7_draw.h"
#include "playq7_log.h"

namespace {

constexpr int kRegions = 2;
constexpr uint32_t kMinBuffer = 51200;
constexpr uint32_t kMaxBuffer = 102400000;
constexpr int kDefaultQuality = 80;
constexpr uint32_t kRtpSystemFormat = 4;

enum State { kIdle = 1, kTaken = 2, kOnDemand = 3, kFreed = 4 };
enum OpenMode { kNone = 0, kFile = 1, kStream = 2 };

int32_t Le16(const uint8_t* p) { return p[0] | p[1] << 8; }

// What a port keeps outside its handle. `lock` is the port lock of every
// call; `show` guards what the display thread reads and writes (the
// callback, the views and how they are drawn, the last picture), so that a
// close or free waits for a picture being handed out and none follows.
struct Port {
  std::recursive_mutex lock;
  int state = kIdle;
  bool in_use = false;
  void* handle = nullptr;
  int error = 0;
  int open_mode = kNone;
  std::vector<uint8_t> header;
  bool sound_on = false;
  int audio_priority = 0;
  int display_engine = 0, audio_session_init = 1, audio_unit_mode = 0, extend_sps = 0;
  int hd_priority = 0, display_buf = 6, sync_audio = 0, abs_time = 0, skip_error = 0;
  uint32_t erc = 0;
  uint32_t private_render = 0x3F;
  uint32_t write_stages = 0;

  std::mutex show;
  PLAYQ7_DISPLAY_CB_EX display_cb = nullptr;
  void* display_user = nullptr;
  void* main_view = nullptr;
  void* views[kRegions] = {};
  playq7::DrawSettings draw;
  PLAYQ7_DISPLAY_CB_EX tap = nullptr;
  void* tap_user = nullptr;
  std::vector<uint8_t> picture;  // the last picture, I420
  int width = 0, height = 0, stamp = 0;

  // The sound: decoded PCM waits in `pending` for the output unit, which
  // pulls it at its own pace (silence when nothing waits).
  std::mutex sound;
  std::unique_ptr<playq7::WavFile> wav;
  std::string wav_path;
  std::unique_ptr<platform::AudioUnit> output;
  std::deque<int16_t> pending;
  uint32_t output_channels = 1;
};

struct Table {
  std::mutex manager;  // the state bytes, in-use flags and handles
  Port ports[PLAYQ7_MAX_PORTS];
  std::atomic<int> jpeg_quality{kDefaultQuality};
};

Table& Ports() {
  static Table* table = new Table();  // lives to the end of the process
  return *table;
}

int PublicError(int code) {
  switch (static_cast<uint32_t>(code)) {
    case 0:
    case 0x8000000C:
      return 0;
    case 0x80000008:
      return 1;
    case 0x80000005:
    case 0x8000000D:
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
    default:
      return 16;
  }
}

void Log(int port, const char* text, int value) { PLAYQ7_LOG::Notify(port, 2, 5, 0, text, value); }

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

// Runs `body(port record, handle)` under the port lock; `fail` for a bad or
// freed port.
template <typename Body>
int WithPort(int32_t port, int fail, Body body) {
  if (BadPort(port)) return fail;
  Port& p = Ports().ports[port];
  std::lock_guard<std::recursive_mutex> g(p.lock);
  void* h = HandleOf(port);
  if (h == nullptr) return fail;
  return body(p, h);
}

// The display adapter: runs on the handle's display thread for every
// picture shown.
void OnPicture(void*, _MP_FRAME_INFO_* info, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (info == nullptr || info->pData == nullptr || (info->nKind != 3 && info->nKind != 5)) return;
  const int w = static_cast<int>(info->nWidth), h = static_cast<int>(info->nHeight);
  const size_t size = playq7::I420Size(w, h);
  if (w <= 0 || h <= 0 || info->nDataLength < size) return;
  std::lock_guard<std::mutex> g(p->show);
  p->picture.assign(info->pData, info->pData + size);
  p->width = w;
  p->height = h;
  p->stamp = static_cast<int>(info->nTimeStamp);
  playq7::DrawViews(p->picture.data(), w, h, p->main_view, p->views, kRegions, p->draw);
  if (p->display_cb != nullptr) {
    DISPLAY_INFO d{};
    d.nPort = static_cast<int32_t>(p - Ports().ports);
    d.pBuf = reinterpret_cast<char*>(p->picture.data());
    d.nBufLen = static_cast<int32_t>(size);
    d.nWidth = w;
    d.nHeight = h;
    d.nStamp = p->stamp;
    d.nType = static_cast<int32_t>(info->nKind);
    d.nUser = p->display_user;
    p->display_cb(&d);
  }
  if (p->tap != nullptr) {
    DISPLAY_INFO d{static_cast<int32_t>(p - Ports().ports),
                   reinterpret_cast<char*>(p->picture.data()),
                   static_cast<int32_t>(size),
                   w,
                   h,
                   p->stamp,
                   static_cast<int32_t>(info->nKind),
                   p->tap_user};
    p->tap(&d);
  }
}

// The output unit's render callback, on its I/O thread.
int32_t RenderSound(void* ref, uint32_t*, const platform::AudioTimeStamp*, uint32_t,
                    uint32_t frames, platform::AudioBufferList* data) {
  Port* p = static_cast<Port*>(ref);
  int16_t* out = static_cast<int16_t*>(data->buffers[0].data);
  const size_t want = static_cast<size_t>(frames) * data->buffers[0].number_channels;
  std::lock_guard<std::mutex> g(p->sound);
  const size_t n = std::min(want, p->pending.size());
  std::copy(p->pending.begin(), p->pending.begin() + static_cast<std::ptrdiff_t>(n), out);
  p->pending.erase(p->pending.begin(), p->pending.begin() + static_cast<std::ptrdiff_t>(n));
  std::fill(out + n, out + want, 0);
  return 0;
}

// Under the sound lock: an output unit at the stream's rate, started.
void StartOutput(Port* p, uint32_t rate) {
  if (p->output != nullptr || rate < 8000 || rate > 192000) return;
  std::unique_ptr<platform::AudioUnit> unit;
  if (platform::AudioUnit::New({platform::kAudioUnitTypeOutput, platform::kAudioUnitSubTypeRemoteIO,
                                platform::kAudioUnitManufacturerApple, 0, 0},
                               &unit) != 0) {
    return;
  }
  const uint32_t ch = p->output_channels;
  const platform::AudioStreamBasicDescription format{
      static_cast<double>(rate),
      platform::kAudioFormatLinearPCM,
      platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked,
      2 * ch,
      1,
      2 * ch,
      ch,
      16,
      0};
  platform::AURenderCallbackStruct cb;
  cb.input_proc = RenderSound;
  cb.input_proc_ref_con = p;
  if (unit->SetProperty(platform::kAudioUnitPropertyStreamFormat, platform::kAudioUnitScopeInput, 0,
                        &format, sizeof format) != 0 ||
      unit->SetProperty(platform::kAudioUnitPropertySetRenderCallback,
                        platform::kAudioUnitScopeInput, 0, &cb, sizeof cb) != 0 ||
      unit->Initialize() != 0 || unit->Start() != 0) {
    return;
  }
  p->output = std::move(unit);
}

// Stops the output unit (outside the sound lock: its callback takes it).
void StopOutput(Port& p) {
  std::unique_ptr<platform::AudioUnit> unit;
  {
    std::lock_guard<std::mutex> g(p.sound);
    unit = std::move(p.output);
    p.pending.clear();
  }
  if (unit != nullptr) unit->Stop();
}

void OnSound(void*, uint8_t* pcm, uint32_t length, uint32_t sample_rate, void* user, int) {
  Port* p = static_cast<Port*>(user);
  if (pcm == nullptr) return;
  std::lock_guard<std::mutex> g(p->sound);
  if (p->wav == nullptr && !p->wav_path.empty()) {
    p->wav = std::make_unique<playq7::WavFile>(p->wav_path, sample_rate);
  }
  if (p->wav != nullptr) p->wav->Append(pcm, length);
  StartOutput(p, sample_rate);
  if (p->output == nullptr) return;
  // A second of sound at most waits; older sound gives way.
  const size_t limit = static_cast<size_t>(sample_rate) * p->output_channels;
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    int16_t v;
    memcpy(&v, pcm + i, 2);
    p->pending.push_back(v);
  }
  if (p->pending.size() > limit) {
    p->pending.erase(p->pending.begin(),
                     p->pending.begin() + static_cast<std::ptrdiff_t>(p->pending.size() - limit));
  }
}

// Forgets what a close ends: the callback, the views and the last picture.
// Waits for a picture being handed out.
void ResetShown(Port& p) {
  std::lock_guard<std::mutex> g(p.show);
  p.display_cb = nullptr;
  p.display_user = nullptr;
  p.main_view = nullptr;
  for (void*& v : p.views) v = nullptr;
  p.draw = playq7::DrawSettings();
  p.picture.clear();
  p.width = p.height = p.stamp = 0;
}

void CloseSoundFile(Port& p) {
  StopOutput(p);
  std::lock_guard<std::mutex> g(p.sound);
  p.wav.reset();
}

// A header the live road plays: "IMQZ", RTP, H.264 video (or none) and AAC,
// Opus or PCM audio (or none), not both absent.
bool PlayableHeader(const uint8_t* h, uint32_t length) {
  if (h == nullptr || length < 40 || memcmp(h, "IMQZ", 4) != 0) return false;
  const uint32_t system = Le16(h + 8), video = Le16(h + 10), audio = Le16(h + 12);
  const bool video_ok = video == 0 || video == DIZA_CODEC_H264;
  const bool audio_ok = audio == 0 || audio == DIZA_CODEC_AAC || audio == DIZA_CODEC_OPUS ||
                        audio == DIZA_CODEC_PCM || audio == DIZA_CODEC_PCM_RTP;
  return system == kRtpSystemFormat && video_ok && audio_ok && (video | audio) != 0;
}

int CloseStreamLocked(Port& p, void* h, int port) {
  if (p.open_mode != kStream) {
    p.error = static_cast<int>(MP_E_ORDER);
    return 0;
  }
  MP_SetSkipType(h, 2, 1);
  ResetShown(p);
  CloseSoundFile(p);
  const int r = MP_Close(h);
  if (r == MP_NOERROR) p.open_mode = kNone;
  p.header.clear();
  Log(port, "Zozorudiv PlayQ7_CloseStream ret = ", r);
  return Judge(p, r);
}

int OpenStreamLocked(Port& p, void* h, int port, const uint8_t* header, uint32_t length,
                     uint32_t buffer_size) {
  if (!PlayableHeader(header, length) || length != 40) {
    p.error = static_cast<int>(MP_E_PARAMETER);
    return 0;
  }
  if (buffer_size < kMinBuffer || buffer_size > kMaxBuffer) {
    p.error = static_cast<int>(MP_E_PARAMETER);
    return 0;
  }
  // A new open keeps what is drawn and called back across the close.
  PLAYQ7_DISPLAY_CB_EX cb;
  void *user, *main_view, *views[kRegions];
  playq7::DrawSettings draw;
  {
    std::lock_guard<std::mutex> g(p.show);
    cb = p.display_cb, user = p.display_user, main_view = p.main_view, draw = p.draw;
    std::copy(p.views, p.views + kRegions, views);
  }
  if (p.open_mode == kStream) CloseStreamLocked(p, h, port);
  _MP_STREAM_PARA_ para{};
  int r = MP_GetStreamMode(h, &para);
  if (r == MP_NOERROR) {
    para.nStreamNum = 1;
    r = MP_SetStreamMode(h, &para);
  }
  if (r == MP_NOERROR) r = MP_SetBufferValue(h, MP_BUFFER_SOURCE_SIZE, buffer_size, 0);
  if (r != MP_NOERROR) return Judge(p, r);
  _MP_STREAM_DATA_ d{0, length, const_cast<uint8_t*>(header)};
  r = MP_OpenStream(h, &d);
  Log(port, "Zozorudiv PlayQ7_OpenStream nBufPoolSize:", static_cast<int>(buffer_size));
  if (r != MP_NOERROR) return Judge(p, r);
  p.open_mode = kStream;
  p.header.assign(header, header + length);
  {
    std::lock_guard<std::mutex> g(p.sound);
    p.output_channels = header[14] == 2 ? 2 : 1;
  }
  {
    std::lock_guard<std::mutex> g(p.show);
    p.display_cb = cb, p.display_user = user, p.main_view = main_view, p.draw = draw;
    std::copy(views, views + kRegions, p.views);
  }
  r = MP_RegisterDisplayCB(h, OnPicture, &p, 0, 0);
  if (r == MP_NOERROR) r = MP_RegisterAudioDataCallBack(h, OnSound, &p);
  return Judge(p, r);
}

}  // namespace

extern "C" {

int PlayQ7_GetPort(int32_t* port) {
  if (port == nullptr) return 0;
  Table& t = Ports();
  std::lock_guard<std::mutex> g(t.manager);
  for (int i = 0; i < PLAYQ7_MAX_PORTS; ++i) {
    Port& p = t.ports[i];
    if (p.in_use) continue;
    void* h = nullptr;
    const int r = MP_CreateHandle(&h, 1, i);
    if (r != MP_NOERROR) {
      p.error = r;
      Log(i, "Zozorudiv PlayQ7_GetPort fail", r);
      return 0;
    }
    p.handle = h;
    p.in_use = true;
    p.state = kTaken;
    p.error = 0;
    p.sound_on = false;
    p.audio_priority = 0;
    *port = i;
    Log(i, "Zozorudiv PlayQ7_GetPort success", 1);
    return 1;
  }
  Log(-1, "Zozorudiv PlayQ7_GetPort fail", 0);
  return 0;
}

int PlayQ7_FreePort(int32_t port) {
  return WithPort(port, 0, [port](Port& p, void* h) {
    p.audio_priority = 0;
    p.sound_on = false;
    // The callback is cleared before the handle stops, so no picture is
    // handed out once this call has returned.
    ResetShown(p);
    MP_Stop(h);
    MP_Close(h);
    CloseSoundFile(p);
    Table& t = Ports();
    std::lock_guard<std::mutex> g(t.manager);
    const int r = MP_DestroyHandle(h);
    if (r != MP_NOERROR) {
      p.error = r;
      return 0;
    }
    p.handle = nullptr;
    p.in_use = false;
    p.error = 0;
    p.open_mode = kNone;
    p.header.clear();
    p.state = kFreed;
    {
      std::lock_guard<std::mutex> s(p.show);
      p.tap = nullptr;
      p.tap_user = nullptr;
    }
    {
      std::lock_guard<std::mutex> s(p.sound);
      p.wav_path.clear();
    }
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

int PlayQ7_SetStreamOpenMode(int32_t port, int mode) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    _MP_STREAM_PARA_ para{0, static_cast<uint32_t>(mode)};
    const int r = MP_SetStreamMode(h, &para);
    Log(port, "Zozorudiv PlayQ7_SetStreamOpenMode nMode:", mode);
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
  return WithPort(port, 0, [=](Port& p, void* h) {
    return OpenStreamLocked(p, h, port, header, header_length, buffer_size);
  });
}

int PlayQ7_InputData(int32_t port, const uint8_t* data, uint32_t length) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    if (data == nullptr || length == 0) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    if (length == 40 && memcmp(data, "IMQZ", 4) == 0) {
      if (p.open_mode == kStream && p.header.size() == 40 &&
          memcmp(data, p.header.data(), 40) == 0) {
        return 1;
      }
      // A new header re-opens the port with the same buffer, views and
      // callback, and plays on when it played.
      uint32_t size = 0;
      if (MP_GetPreBufSize(h, &size) != MP_NOERROR || size == 0) size = 2u << 20;
      const int r = OpenStreamLocked(p, h, port, data, length, size);
      if (r != 1) return r;
      const int played = Judge(p, MP_Play(h));
      if (played == 1) MP_SetSkipType(h, 2, p.sound_on ? 0 : 1);
      return played;
    }
    _MP_STREAM_DATA_ d{1, length, const_cast<uint8_t*>(data)};
    return Judge(p, MP_InputData(h, &d, 0));
  });
}

int PlayQ7_CloseStream(int32_t port) {
  return WithPort(port, 0, [=](Port& p, void* h) { return CloseStreamLocked(p, h, port); });
}

int PlayQ7_Play(int32_t port, void* view) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    {
      std::lock_guard<std::mutex> g(p.show);
      if (view != nullptr) p.main_view = view;
    }
    int r = MP_Play(h);
    if (r != MP_NOERROR) return Judge(p, r);
    r = MP_SetSkipType(h, 2, p.sound_on ? 0 : 1);
    Log(port, "Zozorudiv PlayQ7_Play wnd not null ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_Stop(int32_t port) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    p.sound_on = false;
    MP_SetSkipType(h, 2, 1);
    StopOutput(p);
    const int r = MP_Stop(h);
    Log(port, "Zozorudiv PlayQ7_Stop ret = ", r);
    return Judge(p, r);
  });
}

int PlayQ7_SetVideoWindow(int32_t port, int region, void* view) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (region < 0 || region >= kRegions) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    std::lock_guard<std::mutex> g(p.show);
    p.views[region] = view;
    p.draw.region[region] = playq7::Region();
    return 1;
  });
}

int PlayQ7_SetDisplayCallBackEx(int32_t port, PLAYQ7_DISPLAY_CB_EX callback, void* user) {
  return WithPort(port, 0, [=](Port& p, void*) {
    std::lock_guard<std::mutex> g(p.show);
    p.display_cb = callback;
    p.display_user = callback != nullptr ? user : nullptr;
    return 1;
  });
}

int PlayQ7_SetScaleType(int32_t port, int type) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (type != PLAYQ7_SCALE_FILL && type != PLAYQ7_SCALE_FIT && type != PLAYQ7_SCALE_ASPECT_FILL) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    std::lock_guard<std::mutex> g(p.show);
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
    std::lock_guard<std::mutex> g(p.show);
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
    std::lock_guard<std::mutex> g(p.show);
    if (view != nullptr && region > 0) p.views[region] = view;
    p.draw.region[region] = r;
    return 1;
  });
}

int PlayQ7_RefreshPlay(int32_t port) {
  return WithPort(port, 0, [](Port& p, void*) {
    std::lock_guard<std::mutex> g(p.show);
    if (p.picture.empty()) {
      p.error = static_cast<int>(MP_E_ORDER);
      return 0;
    }
    playq7::DrawViews(p.picture.data(), p.width, p.height, p.main_view, p.views, kRegions, p.draw);
    return 1;
  });
}

int PlayQ7_GetPictureSize(int32_t port, int32_t* width, int32_t* height) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (width == nullptr || height == nullptr) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    std::lock_guard<std::mutex> g(p.show);
    // A port that has shown nothing yet answers CIF.
    *width = p.width > 0 ? p.width : 352;
    *height = p.height > 0 ? p.height : 288;
    return 1;
  });
}

int PlayQ7_SetJpegQuality(int quality) {
  Ports().jpeg_quality = static_cast<uint32_t>(quality) > 100 ? kDefaultQuality : quality;
  return 1;
}

int PlayQ7_GetJPEG(int32_t port, uint8_t* buffer, uint32_t size, uint32_t* length) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (buffer == nullptr || length == nullptr) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    std::vector<uint8_t> jpeg;
    {
      std::lock_guard<std::mutex> g(p.show);
      if (p.picture.empty()) {
        p.error = static_cast<int>(MP_E_ORDER);
        return 0;
      }
      if (!playq7::EncodeJpeg(p.picture.data(), p.width, p.height,
                              std::max(1, Ports().jpeg_quality.load()), &jpeg)) {
        p.error = static_cast<int>(MP_E_ALLOC);
        return 0;
      }
    }
    if (jpeg.size() > size) {
      *length = static_cast<uint32_t>(jpeg.size());
      p.error = static_cast<int>(MP_E_BUF_FULL);
      return 0;
    }
    memcpy(buffer, jpeg.data(), jpeg.size());
    *length = static_cast<uint32_t>(jpeg.size());
    return 1;
  });
}

int PLAYQ7_GetDecodeEngine(int32_t port) {
  // Pictures come from the software decoder.
  return WithPort(port, 0, [](Port&, void*) { return 1; });
}

int PlayQ7_SetDecodeERC(int32_t port, uint32_t level) {
  return WithPort(port, 0, [=](Port& p, void*) {
    p.erc = level;
    return 1;
  });
}

int PlayQ7_PlaySound(int32_t port) {
  return WithPort(port, 0, [](Port& p, void* h) {
    p.sound_on = true;
    if (p.open_mode != kStream) return 1;
    return Judge(p, MP_SetSkipType(h, 2, 0));
  });
}

int PlayQ7_StopSoundEx(int32_t port) {
  return WithPort(port, 0, [](Port& p, void* h) {
    p.sound_on = false;
    // No sound reaches the port once skipped, so the output stays stopped.
    const int r = p.open_mode == kStream ? Judge(p, MP_SetSkipType(h, 2, 1)) : 1;
    StopOutput(p);
    return r;
  });
}

int PlayQ7_SetAudioPriority(int32_t port, int priority) {
  return WithPort(port, 0, [=](Port& p, void*) {
    p.audio_priority = priority;
    return 1;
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

PLAYQ7_STORE(PlayQ7_SetDisplayEngine, display_engine, value >= 0)
PLAYQ7_STORE(PlayQ7_SetAudioSessionInit, audio_session_init, value == 0 || value == 1)
PLAYQ7_STORE(PlayQ7_SetAudioUnitMode, audio_unit_mode, value >= 0)
PLAYQ7_STORE(PlayQ7_SetAVCExtendSPSFlag, extend_sps, value == 0 || value == 1)
PLAYQ7_STORE(PlayQ7_SetAbsTimeFlag, abs_time, value == 0 || value == 1)
#undef PLAYQ7_STORE

int PlayQ7_SetDisplayBuf(int32_t port, int count) {
  return WithPort(port, 0, [=](Port& p, void*) {
    p.display_buf = count == 1 || count == 6 || count == 15 ? count : 6;
    return 1;
  });
}

int PlayQ7_SyncToAudio(int32_t port, int flag) {
  return WithPort(port, 0, [=](Port& p, void* h) {
    p.sync_audio = flag;
    return Judge(p, MP_SyncToAudio(h, flag));
  });
}

int PlayQ7_SwitchToWriteData(int32_t port, int on, int stage) {
  return WithPort(port, 0, [=](Port& p, void*) {
    if (stage < 0 || stage > 31) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    p.write_stages = on != 0 ? p.write_stages | 1u << stage : p.write_stages & ~(1u << stage);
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
  return WithPort(port, 0, [=](Port& p, void*) {
    if (kind != 1 && kind != 2 && kind != 4 && kind != 8 && kind != 16 && kind != 32) {
      p.error = static_cast<int>(MP_E_PARAMETER);
      return 0;
    }
    p.private_render = enable != 0 ? p.private_render | kind : p.private_render & ~kind;
    return 1;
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

bool PlayQ7SetPictureTap(int32_t port, PLAYQ7_DISPLAY_CB_EX tap, void* user) {
  if (BadPort(port)) return false;
  Port& p = Ports().ports[port];
  std::lock_guard<std::mutex> g(p.show);
  p.tap = tap;
  p.tap_user = user;
  return true;
}
