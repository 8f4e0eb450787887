/*
 * Plays one remote client's stream through a PlayQ7 port and can record the same bytes to a file
 * through an FC converter. start() takes a port for a media header, openPlayer() configures it and
 * begins play on the main queue, inputData() feeds it, and stop() has to run before the player is
 * deleted. Pictures come back on the display thread through sDisplayCBFun to onPicture(), which
 * learns the picture size that zooming works with. player_lock_ covers the port and the recording,
 * picture_lock_ the size, rectangles and callbacks, view_lock_ the views. Where locks nest,
 * player_lock_ comes first, and the other two are not held together.
 */
#include "qv_talk/player.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "fc_api.h"
#include "platform/dispatch_queue.h"
#include "playq7_api.h"

namespace qv_talk {

namespace {

constexpr unsigned kHeaderSize = 40;
constexpr uint32_t kStreamBuffer = 0x200000;
constexpr int kWriteStages[] = {0, 4};
// Each kind is a single bit and gets its own PlayQ7_RenderPrivateData call in openPlayer().
constexpr int kPrivateKinds[] = {1, 2, 4, 8, 16, 32};

std::atomic<LogSink> g_sink{nullptr};
std::atomic<void*> g_sink_user{nullptr};
std::atomic<bool> g_hard_decode{false};

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it after the declarator of a definition.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The sink is loaded once, so the pointer tested is the pointer called. Text beyond 1023
// characters is cut, as the terminator needs the last byte of the buffer.
void Log(const char* format, ...) {
  const LogSink sink = g_sink.load();
  if (sink == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line, g_sink_user.load());
}

// Uses the steady clock, so a change of the wall clock does not move the stamps. The values mean
// nothing as calendar time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ValidRegion(int region) { return region >= 0 && region < Player::kRegions; }

// Runs `work` on the main queue and waits for it; at once when this already
// is the main queue.
void OnMainQueue(const std::function<void()>& work) {
  const auto& main = platform::MainQueue::Shared();
  // On the main queue the work runs inline, since waiting there for itself would never end. If
  // Sync reports false, the work runs on the calling thread instead, so callers can count on its
  // effects afterwards.
  if (main->IsCurrent() || !main->Sync(work)) work();
}

}  // namespace

void SetBridgeLogSink(LogSink sink, void* user) {
  // The user value goes first: Log() reads the sink and then the user, so whoever sees the new
  // sink also finds its user in place.
  g_sink_user = user;
  g_sink = sink;
}

Player::Player() : stamp_(NowMs()) {}

// Does not release the port or the converter. stop() does that, and it also unhooks the display
// callback, which holds this object as a raw pointer.
Player::~Player() = default;

// Shared by all players and read while a stream is being opened, so a change affects ports opened
// later, not those already playing.
void Player::setHardDecode(bool on) { g_hard_decode = on; }

void Player::setMsgCallback(MsgCallback cb, long long user) {
  // Callback and user change together under the lock that onPicture() takes to copy them. A
  // picture already past that copy may still use the old pair.
  std::lock_guard<std::mutex> g(picture_lock_);
  msg_cb_ = cb;
  msg_user_ = user;
}

void Player::setDisplayCallback(DisplayCallback cb, long long user) {
  std::lock_guard<std::mutex> g(picture_lock_);
  display_cb_ = cb;
  display_user_ = user;
}

int Player::getErrorCodeOffset() {
  // Call this right after the PlayQ7 call that failed, because it reads the port's last error. An
  // error of 0 is not logged and yields the bare kErrorOffset.
  const int last = PlayQ7_GetLastError(port_);
  if (last != 0) Log("player[%p] PlayQ7 ErrorCode: %d", static_cast<void*>(this), last);
  return kErrorOffset + last;
}

int Player::start(const uint8_t* header, unsigned length) {
  {
    std::lock_guard<std::recursive_mutex> g(player_lock_);
    // With a port already open, a header of exactly 40 bytes is fed into the running stream. Other
    // input is ignored and gives 0.
    if (port_ >= 0) {
      if (length != kHeaderSize || header == nullptr) return 0;
      Log("QVVideoTalk Port:%d, Re Input Header", port_);
      return PlayQ7_InputData(port_, header, kHeaderSize);
    }
    // Only a whole media header opens a port: the port and the recording
    // read 40 bytes of it.
    if (header == nullptr || length < kHeaderSize || memcmp(header, "IMQZ", 4) != 0) {
      Log("player[%p] start: not a media header (%u bytes)", static_cast<void*>(this), length);
      return 0;
    }
    int32_t port = -1;
    const int r = PlayQ7_GetPort(&port);
    if (r <= 0) return r;
    port_ = port;
    std::lock_guard<std::mutex> p(picture_lock_);
    // Zero size makes the first picture count as a change, even if it has the same size as one
    // before.
    width_ = height_ = 0;
  }
  // Called with the player lock released, because openPlayer() waits for the main queue.
  return openPlayer(header, length);
}

int Player::openPlayer(const uint8_t* header, unsigned length) {
  (void)length;
  int r = 0;
  {
    // The lock ends with this block, before the wait for the main queue. If it were still held, a
    // main-thread call waiting for this lock would block the very queue being waited for.
    std::lock_guard<std::recursive_mutex> g(player_lock_);
    if (port_ < 0) return 0;
    // Gives the port back and forgets the header, so a later start() begins afresh and a recording
    // finds no header to use. Its result of 0 becomes the result of openPlayer().
    auto fail = [this] {
      PlayQ7_FreePort(port_);
      port_ = -1;
      header_.clear();
      return 0;
    };
    const int engine = PlayQ7_SetDisplayEngine(port_, 8);
    Log("PlayQ7_SetDisplayEngine: %d", engine);
    // A refused display engine is only logged; opening goes on.
    if (engine <= 0) getErrorCodeOffset();
    PlayQ7_SetAudioSessionInit(port_, 0);
    PlayQ7_SetAudioUnitMode(port_, 1);
    if (debug_write_) {
      for (int stage : kWriteStages) PlayQ7_SwitchToWriteData(port_, 1, stage);
    }
    if (PlayQ7_SetAVCExtendSPSFlag(port_, 1) == 0) return fail();
    PlayQ7_SetScaleType(port_, scale_type_);
    if (PlayQ7_SetStreamOpenMode(port_, 0) == 0) return fail();
    if (PlayQ7_SetDisplayCallBackEx(port_, sDisplayCBFun, this) == 0) return fail();
    r = PlayQ7_OpenStream(port_, header, kHeaderSize, kStreamBuffer);
    Log("isHardDecode: %d", g_hard_decode.load() ? 1 : 0);
    if (g_hard_decode) PlayQ7_SetHDPriority(port_);
    // Kept because a recording started later has to give the converter this header, which has long
    // passed by then.
    header_.assign(header, header + kHeaderSize);
    if (r == 0) return fail();
    for (int kind : kPrivateKinds) PlayQ7_RenderPrivateData(port_, kind, 0);
    PlayQ7_SetDisplayBuf(port_, 1);
    PlayQ7_SyncToAudio(port_, 1);
    PlayQ7_SetDecodeERC(port_, 1);
    PlayQ7_SetAbsTimeFlag(port_, 1);
  }
  // Views are the main thread's: play starts there.
  OnMainQueue([this] {
    std::lock_guard<std::mutex> v(view_lock_);
    // A play or window error is logged but does not change the result, which stays that of
    // PlayQ7_OpenStream. Views handed over before the port existed are attached here.
    if (PlayQ7_Play(port_, main_view_) != 1) getErrorCodeOffset();
    for (int region = 0; region < kRegions; ++region) {
      if (views_[region] != nullptr && PlayQ7_SetVideoWindow(port_, region, views_[region]) < 1) {
        Log("PlayQ7_SetVideoWindow region %d failed", region);
      }
    }
  });
  // Taken again because adjustRotation() uses port_ and rotation_. A rotation set before the port
  // was open takes effect now.
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  adjustRotation();
  return r;
}

void Player::sDisplayCBFun(::DISPLAY_INFO_* info) {
  // nUser is the player given to PlayQ7_SetDisplayCallBackEx; stop() clears it there.
  if (info == nullptr || info->nUser == nullptr) return;
  static_cast<Player*>(info->nUser)->onPicture(info->nWidth, info->nHeight, info->nBufLen);
}

// On the port's display thread: it takes neither the player lock (stop()
// holds it while the port stops) nor calls the port.
void Player::onPicture(int width, int height, int length) {
  if (width == 0 && height == 0) {
    Log("player[%p] picture of 0x0", static_cast<void*>(this));
  }
  MsgCallback msg;
  DisplayCallback display;
  long long msg_user, display_user;
  int client;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(picture_lock_);
    // Copied so that the callbacks run without the lock. picture_lock_ is not recursive, so a
    // callback that asked this player for its size or scale would otherwise block itself.
    msg = msg_cb_, msg_user = msg_user_, display = display_cb_, display_user = display_user_;
    client = client_id_;
    // The size is taken over only when a message callback is set and both sides are non-zero.
    // Going from 640x360 to 1280x720 resets the zoom of all regions and sends one message; further
    // 1280x720 pictures send none.
    if (msg != nullptr && width != 0 && height != 0 && (width != width_ || height != height_)) {
      playing_ = true;
      width_ = width;
      height_ = height;
      resetRects();
      changed = true;
    }
  }
  if (changed) {
    // The array lives on this stack frame, so the receiver must copy the two numbers before it
    // returns.
    int32_t size[2] = {width, height};
    msg(0, kPictureSizeCode, size, static_cast<int>(sizeof size), msg_user, client);
  }
  if (display != nullptr) display(client, static_cast<unsigned>(length), display_user);
}

void Player::inputData(const uint8_t* data, unsigned length) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (data == nullptr || port_ < 0) return;
  PlayQ7_InputData(port_, data, length);
  // The converter gets the same bytes as the port, under the same lock, so a recording cannot be
  // freed in the middle of a write.
  if (recording_) {
    const uint32_t r = FC_InputSourceData(converter_, 0, data, length);
    if (r != 0) Log("errorCode of FC_InputSourceData: %x", r);
  }
}

void Player::stop() {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  // Comes before the port is stopped. The lock is taken a second time inside, which a recursive
  // mutex allows.
  if (recording_) stopRecording();
  if (port_ < 0) return;
  if (PlayQ7_Stop(port_) != 0) {
    std::lock_guard<std::mutex> p(picture_lock_);
    playing_ = false;
  }
  // The owner deletes this player at once: no picture may reach it after
  // this call, and what the main queue does later knows only the port.
  PlayQ7_SetDisplayCallBackEx(port_, nullptr, nullptr);
  // Copied to a local so that the task captures the number and not this object, which may be gone
  // when the task runs.
  const int port = port_;
  platform::MainQueue::Shared()->Async([port] {
    PlayQ7_CloseStream(port);
    PlayQ7_FreePort(port);
  });
}

int Player::setDisplay(void* view) {
  Log("player[%p] setDisplay %p", static_cast<void*>(this), view);
  {
    // The view is stored even without a port, and openPlayer() attaches it later. This lock is
    // released before the player lock is taken, since adjustRotation() takes them in the opposite
    // order.
    std::lock_guard<std::mutex> v(view_lock_);
    main_view_ = view;
  }
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  return port_ < 0 ? 1 : PlayQ7_SetVideoWindow(port_, 0, view);
}

int Player::setDisplayEx(void* view, int region) {
  if (!ValidRegion(region)) return 0;
  {
    std::lock_guard<std::mutex> v(view_lock_);
    views_[region] = view;
  }
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  return port_ < 0 ? 1 : PlayQ7_SetVideoWindow(port_, region, view);
}

void* Player::getDisplay() {
  std::lock_guard<std::mutex> v(view_lock_);
  return main_view_;
}

bool Player::isPlaying() {
  std::lock_guard<std::mutex> p(picture_lock_);
  return playing_;
}

void Player::refreshWindow() {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (!isPlaying() || port_ < 0) return;
  if (PlayQ7_RefreshPlay(port_) != 1) {
    Log("PlayQ7_RefreshPlay failed: %d", PlayQ7_GetLastError(port_));
  }
}

int Player::playSound() {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  // The sound calls give 0 for success and -1 without a port, whereas the display setters give 1
  // for success.
  if (port_ < 0) return -1;
  PlayQ7_SkipErrorData(port_, 0);
  PlayQ7_SetAudioPriority(port_, 8);
  return PlayQ7_PlaySound(port_) == 1 ? 0 : getErrorCodeOffset();
}

int Player::stopSound() {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (port_ < 0) return -1;
  return PlayQ7_StopSoundEx(port_) == 1 ? 0 : getErrorCodeOffset();
}

int Player::setScaleType(int type) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (port_ >= 0) {
    // A type the port refuses is not stored, so scale_type_, which zoomScale() reads, matches what
    // the port shows. Without a port it is stored for openPlayer().
    const int r = PlayQ7_SetScaleType(port_, type);
    if (r != 1) return r;
  }
  scale_type_ = type;
  return 1;
}

int Player::setRotation(int degrees) {
  Log("player[%p] setRotation %d", static_cast<void*>(this), degrees);
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  // The angle is kept even if the port is not open. Turning also drops the zoom, because the
  // stored rectangles return to the full picture.
  rotation_ = degrees;
  adjustRotation();
  resetScaleInfo(true);
  return 1;
}

void Player::adjustRotation() {
  if (port_ < 0) return;
  {
    std::lock_guard<std::mutex> v(view_lock_);
    // With no view at all there is nothing to turn, and the port is left alone.
    bool any = main_view_ != nullptr;
    for (void* view : views_) any = any || view != nullptr;
    if (!any) return;
  }
  // 90, 180 and 270 degrees become effects 1, 2 and 3; other angles, such as 45 or -90, become 0.
  const int effect = rotation_ == 270 ? 3 : rotation_ == 180 ? 2 : rotation_ == 90 ? 1 : 0;
  const int r = PlayQ7_SetRotateEffect(port_, effect);
  Log("PlayQ7_SetRotateEffect(%d): %d", effect, r);
  if (r != 1) getErrorCodeOffset();
}

// Under the picture lock.
void Player::resetRects() {
  for (int region = 0; region < kRegions; ++region) {
    rects_[region] = {0, 0, static_cast<float>(width_), static_cast<float>(height_)};
    last_scale_[region] = 1.0f;
  }
}

void Player::resetScaleInfo(bool apply) {
  if (port_ < 0) return;
  {
    std::lock_guard<std::mutex> p(picture_lock_);
    resetRects();
  }
  // Without apply, only the stored rectangles and scales are reset and the port keeps its regions.
  if (!apply) return;
  std::lock_guard<std::mutex> v(view_lock_);
  for (int region = 0; region < kRegions; ++region) {
    if (views_[region] != nullptr &&
        PlayQ7_SetDisplayRegion(port_, region, nullptr, views_[region], 1) != 1) {
      getErrorCodeOffset();
    }
  }
  // Runs after the loop, so the main view has the last word on region 0, as in regionTarget().
  if (main_view_ != nullptr && PlayQ7_SetDisplayRegion(port_, 0, nullptr, main_view_, 1) != 1) {
    getErrorCodeOffset();
  }
}

void* Player::regionTarget(int region) {
  // The region indexes views_ unchecked, so callers must have validated it.
  std::lock_guard<std::mutex> v(view_lock_);
  return region == 0 && main_view_ != nullptr ? main_view_ : views_[region];
}

int Player::setDisplayRegion(int left, int top, int right, int bottom, int region) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (port_ < 0 || !ValidRegion(region)) return -1;
  // Goes to the port alone. rects_ keeps its value, and the next zoom starts from there.
  const PLAYQ7_RECT rect{left, top, right, bottom};
  return PlayQ7_SetDisplayRegion(port_, region, &rect, regionTarget(region), 1) == 1
             ? 0
             : getErrorCodeOffset();
}

// Shifts the rectangle back inside the picture.
void Player::judgeRect(tagQVPlayerViewRect* r) const {
  const float w = static_cast<float>(width_), h = static_cast<float>(height_);
  // Moves without resizing. On a picture 1920 wide, -100..860 becomes 0..960 and 1100..2060
  // becomes 960..1920. The caller must hold the picture lock.
  const float ox = r->right > w ? w - r->right : r->left < 0 ? -r->left : 0;
  const float oy = r->bottom > h ? h - r->bottom : r->top < 0 ? -r->top : 0;
  r->left += ox, r->right += ox;
  r->top += oy, r->bottom += oy;
}

int Player::setRegionRect(int region, const tagQVPlayerViewRect& r) {
  // Negative coordinates become 0 and fractions are cut off, so 479.8 is sent as 479.
  auto whole = [](float v) { return v > 0 ? static_cast<int64_t>(v) : int64_t{0}; };
  const PLAYQ7_RECT rect{whole(r.left), whole(r.top), whole(r.right), whole(r.bottom)};
  return PlayQ7_SetDisplayRegion(port_, region, &rect, regionTarget(region), 1);
}

Player::tagQVPlayerViewRect Player::zoomRect(int region) const {
  std::lock_guard<std::mutex> p(picture_lock_);
  return ValidRegion(region) ? rects_[region] : tagQVPlayerViewRect{};
}

namespace {
// Swaps the axes for quarter turns; applying it twice restores the rectangle.
void Exchange(Player::tagQVPlayerViewRect* r) {
  std::swap(r->left, r->top);
  std::swap(r->right, r->bottom);
}
}  // namespace

int Player::zoomMove(int region, float dx, float dy, int viewWidth, int viewHeight) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (!ValidRegion(region) || port_ < 0 || viewWidth <= 0 || viewHeight <= 0) return -1;
  tagQVPlayerViewRect r;
  {
    std::lock_guard<std::mutex> p(picture_lock_);
    r = rects_[region];
    const bool quarter = rotation_ == 90 || rotation_ == 270;
    // At 90 or 270 degrees the view's horizontal runs along the picture's vertical, so the maths
    // is done on swapped axes.
    if (quarter) Exchange(&r);
    // The drag is scaled from view to picture units and reversed. With 480..1440 shown in a view
    // 400 wide, dragging right by 50 gives 960 * -50 / 400 = -120, hence 360..1320.
    float mx = (r.right - r.left) * (-dx) / viewWidth;
    float my = (r.bottom - r.top) * (-dy) / viewHeight;
    Log("zoomMove mx = %f my = %f", mx, my);
    if (rotation_ == 90) mx = -mx;
    if (rotation_ == 270) my = -my;
    r.left += mx, r.right += mx;
    r.top += my, r.bottom += my;
    // Swapped back first, because judgeRect() compares with the unrotated picture size.
    if (quarter) Exchange(&r);
    judgeRect(&r);
    rects_[region] = r;
  }
  return setRegionRect(region, r) == 1 ? 0 : getErrorCodeOffset();
}

int Player::zoomScale(int region, float scale, float x, float y, int viewWidth, int viewHeight) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (!ValidRegion(region) || port_ < 0) return -1;
  tagQVPlayerViewRect r;
  {
    std::lock_guard<std::mutex> p(picture_lock_);
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    // A scale this close to 1 returns to the exact full picture, so rounding from a pinch leaves
    // no slight crop. It needs no valid view size.
    if (scale > 0.999f && scale < 1.001f) {
      r = {0, 0, w, h};
    } else {
      if (scale <= 0 || viewWidth <= 0 || viewHeight <= 0 || w <= 0 || h <= 0) return -1;
      Log("zoomScale Scale = %f viewWidth = %d, viewHeight = %d", scale, viewWidth, viewHeight);
      r = rects_[region];
      const bool quarter = rotation_ == 90 || rotation_ == 270;
      if (quarter) Exchange(&r);
      const float a = quarter ? h : w, b = quarter ? w : h;
      // u and v place the touched point within the whole picture, from 0 to 1, not within the
      // visible part.
      float u = (r.left + (r.right - r.left) * x / viewWidth) / a;
      float v = (r.top + (r.bottom - r.top) * y / viewHeight) / b;
      if (rotation_ == 90) u = 1 - u;
      if (rotation_ == 270) v = 1 - v;
      // The scale is relative to the full picture, not to the present zoom: at 2, a 1920x1080
      // picture shows 960x540 whatever was shown before.
      float dw = a / scale, dh = b / scale;
      if (scale_type_ == 1) {
        // k is the view's aspect ratio over the picture's. A view of 800x400 on 1920x1080 gives
        // 1.125, so at scale 3 the width is 1.125 * 1920 / 3 = 720 against a height of 360, the
        // view's own 2:1. While k exceeds the scale, the full width is used.
        const float k = (static_cast<float>(viewWidth) * b) / (static_cast<float>(viewHeight) * a);
        if (k > 1) {
          dw = k > scale ? a : k * a / scale;
        } else {
          const float k2 =
              (static_cast<float>(viewHeight) * a) / (static_cast<float>(viewWidth) * b);
          if (k2 > 1) dh = k2 > scale ? b : k2 * b / scale;
        }
      }
      // The shrinkage is shared out by u and v. From the full 1920x1080, scale 2 at the centre
      // gives left 0.5 * (1920 - 960) = 480 and top 270, so the result is 480..1440 by 270..810.
      r.left = r.left + u * ((r.right - r.left) - dw);
      r.top = r.top + v * ((r.bottom - r.top) - dh);
      r.right = r.left + dw;
      r.bottom = r.top + dh;
      if (quarter) Exchange(&r);
      judgeRect(&r);
      Log("zoomScale rect = [%f, %f----%f, %f]", r.left, r.top, r.right, r.bottom);
    }
    rects_[region] = r;
  }
  if (setRegionRect(region, r) != 1) {
    const int code = getErrorCodeOffset();
    if (code != 0) return code;
  }
  std::lock_guard<std::mutex> p(picture_lock_);
  // Recorded after the port has been given the rectangle, so getLastScale() does not report a
  // scale that ended in an error return.
  last_scale_[region] = scale;
  return 0;
}

float Player::getLastScale(int region) {
  std::lock_guard<std::mutex> p(picture_lock_);
  return ValidRegion(region) ? last_scale_[region] : 1.0f;
}

int Player::screenshot(int quality, uint8_t* buf, unsigned size, unsigned* outLen) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  const bool playing = isPlaying();
  Log("screenshot--isPlaying:%d rOrarPort:%d", playing ? 1 : 0, port_);
  // Playing is set by the first sized picture, so before that there is nothing to grab and the
  // result is -1. Otherwise the result of PlayQ7_GetJPEG is passed on unchanged.
  if (!playing || port_ < 0) return -1;
  PlayQ7_SetJpegQuality(quality);
  const int r = PlayQ7_GetJPEG(port_, buf, size, outLen);
  Log("PlayQ7_GetJPEG: %d", r);
  return r;
}

int Player::getPictureSize(int* w, int* h) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  Log("getPictureSize port %d", port_);
  // Gives 0 while nothing plays and leaves w and h untouched.
  if (!isPlaying() || port_ < 0) return 0;
  const int r = PlayQ7_GetPictureSize(port_, w, h);
  Log("PlayQ7_GetPictureSize: %d", r);
  return r;
}

int Player::getDecodeEngine() {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (!isPlaying() || port_ < 0) return -1;
  const int r = PLAYQ7_GetDecodeEngine(port_);
  return r <= 0 ? -1 : r;
}

void Player::skipErrorData(int flag) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (!isPlaying() || port_ < 0) return;
  Log("PlayQ7_SkipErrorData(%d): %d", flag, PlayQ7_SkipErrorData(port_, flag));
}

// The calls must come in this order: handle, source header, target format, start. A failure after
// the handle exists leaves it in converter_ for startRecording() to free. The caller must hold the
// player lock.
bool Player::startConvertToMp4(const std::string& path) {
  if (header_.empty()) {
    Log("errorCode of FC_SetSourceSessionInfo: vek header is null");
    return false;
  }
  converter_ = FC_CreateHandle();
  if (converter_ == nullptr) {
    Log("errorCode of FC_CreateHandle: failed to create handle");
    return false;
  }
  FC_SESSION_INFO_STRU session{1, kHeaderSize, header_.data()};
  uint32_t r = FC_SetSourceSessionInfo(converter_, 1, &session);
  if (r != 0) {
    Log("errorCode of FC_SetSourceSessionInfo: %x", r);
    return false;
  }
  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = 5;
  target.nVideoNum = 1;
  target.nAudioNum = 1;
  target.stVideoInfo[0].enCodec = 0x100;
  target.stAudioInfo[0].enCodec = 0x2001;
  r = FC_SetTargetMediaInfo(converter_, &target);
  if (r != 0) {
    Log("errorCode of SetTargetMediaInfo: %x", r);
    return false;
  }
  r = FC_Start(converter_, nullptr, path.c_str());
  if (r != 0) {
    Log("m_pTargetPath is %s", path.c_str());
    Log("errorCode of Start: %x", r);
    return false;
  }
  return true;
}

bool Player::startRecording(const std::string& mp4Path) {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  if (port_ < 0) return false;
  recording_ = startConvertToMp4(mp4Path);
  if (recording_) {
    Log("record remote video: started...");
  } else if (converter_ != nullptr) {
    freeConverter();
  }
  return recording_;
}

bool Player::stopRecording() {
  std::lock_guard<std::recursive_mutex> g(player_lock_);
  // Without a port the result is false; with one it is true even if nothing was being recorded.
  if (port_ < 0) return false;
  recording_ = false;
  freeConverter();
  Log("record remote video: stopped...");
  return true;
}

void Player::freeConverter() {
  if (converter_ == nullptr) return;
  Log("record remote video: free converter...");
  // Also runs for a converter whose start failed. An error is logged and the handle is destroyed
  // regardless; clearing the pointer then makes a second call do nothing.
  uint32_t r = FC_Stop(converter_);
  if (r != 0) Log("errorCode of FC_Stop: %x", r);
  // A handle forgotten undestroyed would hold its slot for good.
  r = FC_DestroyHandle(converter_);
  if (r != 0) Log("errorCode of FC_DestroyHandle: %x", r);
  converter_ = nullptr;
}

}  // namespace qv_talk
