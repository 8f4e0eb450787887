/*
 * Implements the PlayQ7 player and FC converter C functions as recorders for tests. Apart from the
 * last-error and version queries, each function writes its call down through Note as text such as
 * "PlayQ7_Play(3)" and then reports success, or failure when Fail has named it. The two families
 * report differently: PlayQ7 functions return 1 for success and 0 for failure, while FC functions
 * return 0 or an error code, and FC_CreateHandle a pointer or null. The display callback is kept
 * in the shared State, and Show calls it as the player would for a frame.
 */
#include "fake_port_api.h"

#include <mutex>

#include "fc_api.h"

namespace fake_port {
namespace {

struct State {
  std::mutex mu;
  std::vector<std::string> calls;
  // Bare function names, without the arguments. A name stays here, failing each call of that
  // function, until Reset.
  std::set<std::string> failing;
  int last_error = 0;
  PLAYQ7_DISPLAY_CB_EX cb = nullptr;
  void* user = nullptr;
  // The regions of the successful PlayQ7_SetDisplayRegion calls, in call order.
  std::vector<Rect> regions;
  int converters = 0;
  // Only the address of the first slot is used, as a non-null converter handle.
  int slots[4] = {};
};

State& S() {
  static State s;
  return s;
}

// Builds the text that tests compare with: Join("PlayQ7_SetStreamOpenMode", 3, 1) gives
// "PlayQ7_SetStreamOpenMode(3,1)", and a call without arguments ends in "()". The arguments must
// be numbers, as std::to_string takes them, so callers turn pointers into 1 or 0 first.
template <typename... A>
std::string Join(const char* name, A... args) {
  std::string s = std::string(name) + "(";
  bool first = true;
  ((s += (first ? "" : ","), s += std::to_string(args), first = false), ...);
  return s + ")";
}

// Writes the call down; false when it is to fail.
template <typename... A>
bool Note(const char* name, A... args) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // Written down before the failure check, so a call that is made to fail still shows up in Calls.
  s.calls.push_back(Join(name, args...));
  return s.failing.count(name) == 0;
}

}  // namespace

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.calls.clear();
  s.failing.clear();
  s.last_error = 0;
  s.cb = nullptr;
  s.user = nullptr;
  s.regions.clear();
  s.converters = 0;
}

// Matches by prefix: "PlayQ7_Stop" also finds "PlayQ7_StopSoundEx(3)", while "PlayQ7_Stop(" finds
// only the former function. An empty prefix returns all calls.
std::vector<std::string> Calls(const std::string& prefix) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  std::vector<std::string> out;
  for (const std::string& c : s.calls) {
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  }
  return out;
}

// Takes the exact function name, with no bracket or arguments. It does not change the last error,
// which a test sets apart through SetLastError.
void Fail(const std::string& name) {
  std::lock_guard<std::mutex> g(S().mu);
  S().failing.insert(name);
}
void SetLastError(int error) { S().last_error = error; }
PLAYQ7_DISPLAY_CB_EX DisplayCallback() { return S().cb; }
void* DisplayUser() { return S().user; }
std::vector<Rect> Regions() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().regions;
}
// Counts the converters created since Reset. Destroying one does not lower the count.
int ConverterCount() { return S().converters; }

// Hands one frame size to the display callback on the calling thread, and does nothing when none
// is set.
void Show(int w, int h) {
  PLAYQ7_DISPLAY_CB_EX cb = S().cb;
  if (cb == nullptr) return;
  DISPLAY_INFO d{};
  d.nWidth = w;
  d.nHeight = h;
  // One and a half bytes for each pixel: 640 by 480 gives 460800. Multiplying before dividing
  // keeps the half for odd sizes until the end, so 3 by 3 gives 13.
  d.nBufLen = w * h * 3 / 2;
  d.nUser = S().user;
  cb(&d);
}

}  // namespace fake_port

using fake_port::Note;

extern "C" {

int PlayQ7_GetPort(int32_t* port) {
  // On failure the caller's port is left as it was. On success it is 3 each time, so recorded
  // calls for a port obtained here start with 3.
  if (!Note("PlayQ7_GetPort")) return 0;
  *port = 3;
  return 1;
}
int PlayQ7_FreePort(int32_t port) { return Note("PlayQ7_FreePort", port) ? 1 : 0; }
// Answers the same for all ports and is not written down, so error checks in the tested code do
// not disturb the recorded order.
int PlayQ7_GetLastError(int32_t) { return fake_port::S().last_error; }
uint32_t PlayQ7_GetSdkVersion(void) { return 0x01000000; }
int PlayQ7_OpenDebugLogByCB(int level, PLAYQ7_DEBUG_LOG_CB, void*) {
  return Note("PlayQ7_OpenDebugLogByCB", level) ? 1 : 0;
}
int PlayQ7_SetStreamOpenMode(int32_t port, int mode) {
  return Note("PlayQ7_SetStreamOpenMode", port, mode) ? 1 : 0;
}
// Records only the two sizes. The header bytes are not looked at, so a null pointer is fine here.
int PlayQ7_OpenStream(int32_t port, const uint8_t*, uint32_t length, uint32_t size) {
  return Note("PlayQ7_OpenStream", port, length, size) ? 1 : 0;
}
int PlayQ7_InputData(int32_t port, const uint8_t*, uint32_t length) {
  return Note("PlayQ7_InputData", port, length) ? 1 : 0;
}
int PlayQ7_CloseStream(int32_t port) { return Note("PlayQ7_CloseStream", port) ? 1 : 0; }
int PlayQ7_Play(int32_t port, void*) { return Note("PlayQ7_Play", port) ? 1 : 0; }
int PlayQ7_Stop(int32_t port) { return Note("PlayQ7_Stop", port) ? 1 : 0; }
int PlayQ7_SetVideoWindow(int32_t port, int region, void*) {
  return Note("PlayQ7_SetVideoWindow", port, region) ? 1 : 0;
}
int PlayQ7_SetDisplayCallBackEx(int32_t port, PLAYQ7_DISPLAY_CB_EX cb, void* user) {
  // A failed call keeps the former callback. A successful one with null removes it, after which
  // Show does nothing.
  if (!Note("PlayQ7_SetDisplayCallBackEx", port, cb != nullptr ? 1 : 0)) return 0;
  fake_port::S().cb = cb;
  fake_port::S().user = user;
  return 1;
}
int PlayQ7_SetScaleType(int32_t port, int type) {
  return Note("PlayQ7_SetScaleType", port, type) ? 1 : 0;
}
int PlayQ7_SetRotateEffect(int32_t port, int effect) {
  return Note("PlayQ7_SetRotateEffect", port, effect) ? 1 : 0;
}
int PlayQ7_SetDisplayRegion(int32_t port, int region, const PLAYQ7_RECT* rect, void*, int enable) {
  // Note has released the lock by the time it returns, so it can be taken again below for the
  // region list.
  if (!Note("PlayQ7_SetDisplayRegion", port, region, rect != nullptr ? 1 : 0, enable)) return 0;
  std::lock_guard<std::mutex> g(fake_port::S().mu);
  fake_port::S().regions.push_back(
      rect != nullptr
          ? fake_port::Rect{region, true, rect->left, rect->top, rect->right, rect->bottom}
          : fake_port::Rect{region, false, 0, 0, 0, 0});
  return 1;
}
int PlayQ7_RefreshPlay(int32_t port) { return Note("PlayQ7_RefreshPlay", port) ? 1 : 0; }
// The size is set to 1 by 1 even when the call is made to fail, so the result alone tells the two
// cases apart.
int PlayQ7_GetPictureSize(int32_t port, int32_t* w, int32_t* h) {
  *w = 1, *h = 1;
  return Note("PlayQ7_GetPictureSize", port) ? 1 : 0;
}
int PlayQ7_SetJpegQuality(int quality) { return Note("PlayQ7_SetJpegQuality", quality) ? 1 : 0; }
// Reports a length of 0 on success as well, and writes no picture bytes.
int PlayQ7_GetJPEG(int32_t port, uint8_t*, uint32_t size, uint32_t* length) {
  *length = 0;
  return Note("PlayQ7_GetJPEG", port, size) ? 1 : 0;
}
// The recorded name has the capitals of this function, so Fail and Calls need
// "PLAYQ7_GetDecodeEngine" spelled just so.
int PLAYQ7_GetDecodeEngine(int32_t port) { return Note("PLAYQ7_GetDecodeEngine", port) ? 1 : 0; }
int PlayQ7_SetDecodeERC(int32_t port, uint32_t level) {
  return Note("PlayQ7_SetDecodeERC", port, level) ? 1 : 0;
}
int PlayQ7_PlaySound(int32_t port) { return Note("PlayQ7_PlaySound", port) ? 1 : 0; }
int PlayQ7_StopSoundEx(int32_t port) { return Note("PlayQ7_StopSoundEx", port) ? 1 : 0; }
int PlayQ7_SetAudioPriority(int32_t port, int p) {
  return Note("PlayQ7_SetAudioPriority", port, p) ? 1 : 0;
}
int PlayQ7_SkipErrorData(int32_t port, int flag) {
  return Note("PlayQ7_SkipErrorData", port, flag) ? 1 : 0;
}
int PlayQ7_SetDisplayEngine(int32_t port, int engine) {
  return Note("PlayQ7_SetDisplayEngine", port, engine) ? 1 : 0;
}
int PlayQ7_SetAudioSessionInit(int32_t port, int on) {
  return Note("PlayQ7_SetAudioSessionInit", port, on) ? 1 : 0;
}
int PlayQ7_SetAudioUnitMode(int32_t port, int mode) {
  return Note("PlayQ7_SetAudioUnitMode", port, mode) ? 1 : 0;
}
int PlayQ7_SwitchToWriteData(int32_t port, int on, int stage) {
  return Note("PlayQ7_SwitchToWriteData", port, on, stage) ? 1 : 0;
}
int PlayQ7_SetAVCExtendSPSFlag(int32_t port, int flag) {
  return Note("PlayQ7_SetAVCExtendSPSFlag", port, flag) ? 1 : 0;
}
int PlayQ7_SetHDPriority(int32_t port) { return Note("PlayQ7_SetHDPriority", port) ? 1 : 0; }
int PlayQ7_RenderPrivateData(int32_t port, int kind, int enable) {
  return Note("PlayQ7_RenderPrivateData", port, kind, enable) ? 1 : 0;
}
int PlayQ7_SetDisplayBuf(int32_t port, int count) {
  return Note("PlayQ7_SetDisplayBuf", port, count) ? 1 : 0;
}
int PlayQ7_SyncToAudio(int32_t port, int flag) {
  return Note("PlayQ7_SyncToAudio", port, flag) ? 1 : 0;
}
int PlayQ7_SetAbsTimeFlag(int32_t port, int flag) {
  return Note("PlayQ7_SetAbsTimeFlag", port, flag) ? 1 : 0;
}

void* FC_CreateHandle(void) {
  if (!Note("FC_CreateHandle")) return nullptr;
  ++fake_port::S().converters;
  // Every converter gets this same address, so handles cannot be told apart. The FC functions
  // below ignore the handle and leave it out of their text.
  return &fake_port::S().slots[0];
}
uint32_t FC_DestroyHandle(void*) { return Note("FC_DestroyHandle") ? 0 : FC_E_HANDLE; }
// Reads the session type and data length from info, which must not be null.
uint32_t FC_SetSourceSessionInfo(void*, int protocol, const FC_SESSION_INFO_STRU* info) {
  return Note("FC_SetSourceSessionInfo", protocol, info->enSessionType, info->nDataLen)
             ? 0
             : FC_E_PARAMETER;
}
uint32_t FC_SetTargetMediaInfo(void*, const FC_MEDIA_INFO_STRU* info) {
  // Records the three stream counts but the codec of only the first video and first audio entry.
  return Note("FC_SetTargetMediaInfo", info->enSysFormat, info->nVideoNum, info->nAudioNum,
              info->nPrivtNum, info->stVideoInfo[0].enCodec, info->stAudioInfo[0].enCodec)
             ? 0
             : FC_E_SUPPORT;
}
uint32_t FC_Start(void*, const char* source, const char*) {
  // The source is recorded only as given (1) or null (0), and the target not at all.
  return Note("FC_Start", source == nullptr ? 0 : 1) ? 0 : FC_E_RESOURCE;
}
uint32_t FC_InputSourceData(void*, FC_DataType type, const unsigned char*, unsigned length) {
  // Keeps the type and length of the input, not its bytes, so a test checks the sequence of blocks
  // rather than their content.
  return Note("FC_InputSourceData", type, length) ? 0 : FC_E_INPUT;
}
uint32_t FC_Stop(void*) { return Note("FC_Stop") ? 0 : FC_E_NODATA; }

}  // extern "C"
