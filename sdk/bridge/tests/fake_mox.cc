/*
 * Implements the Mox* C functions as recorders, so that the bridge can be tested without a real
 * session. Each function passes its name and arguments to Note, which appends a Call to the shared
 * State, picks the result and runs the hook set for that name. MoxEnterRoom and MoxStart also keep
 * the caller's record and callbacks, which Message and Data later invoke to play the engine's
 * side. One mutex guards the State and is released before a hook or callback runs, since those may
 * come back into these functions. Call Reset between tests, because the State lives as long as the
 * process.
 */
#include "fake_mox.h"

#include <string.h>

#include <map>
#include <mutex>

namespace fake_mox {
namespace {

struct State {
  std::mutex mu;
  std::vector<Call> calls;
  // Results set by SetResult, keyed by function name. A name with no entry gets the fallback its
  // function passes to Note.
  std::map<std::string, int32_t> results;
  std::map<std::string, std::function<void()>> hooks;
  SMoxClientInfo_VC enter{};
  SMoxClientInfo start{};
  SMoxInputVideoData video{};
  // The frame's bytes, copied during the call, since the pointer in the video record still refers
  // to the caller's buffer.
  std::vector<uint8_t> video_bytes;
  SMoxInputAudioData audio{};
  uint32_t quality = 0;
  // The user pointer and both callbacks come from whichever of MoxEnterRoom and MoxStart ran last.
  // There is one set for all handles.
  void* user = nullptr;
  MoxMsgCallback msg = nullptr;
  MoxDataCallback data = nullptr;
};

State& S() {
  // Never destroyed: a client's exit job may still record its call on a queue thread while the
  // process exits.
  static State* s = new State;
  return *s;
}

// The common path of the Mox* functions. It takes the State's lock itself, so a caller must have
// released it before.
int32_t Note(const char* name, int32_t handle, std::vector<int64_t> args = {},
             const void* data = nullptr, size_t size = 0, const char* text = nullptr,
             int32_t fallback = 0) {
  State& s = S();
  std::unique_lock<std::mutex> g(s.mu);
  Call c;
  c.name = name;
  c.handle = handle;
  c.args = std::move(args);
  // A null buffer leaves the call's data empty, though its length may still appear in args.
  if (data != nullptr && size != 0) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    c.data.assign(p, p + size);
  }
  if (text != nullptr) c.text = text;
  s.calls.push_back(std::move(c));
  auto it = s.results.find(name);
  // Chosen before the hook runs, so a hook that calls SetResult for its own function changes the
  // next call, not this one. With SetResult("MoxCreate", -1) the fallback 7 gives way to -1.
  const int32_t result = it == s.results.end() ? fallback : it->second;
  auto hook = s.hooks.find(name);
  if (hook != s.hooks.end()) {
    // Run from a copy, because the hook may replace or remove itself through SetHook, which would
    // otherwise destroy the function while it runs.
    const std::function<void()> run = hook->second;
    // The mutex is not recursive: a hook that calls Calls, Message or another Mox* function would
    // deadlock if it were still held.
    g.unlock();
    run();
  }
  return result;
}

}  // namespace

// Drops the callbacks too, so Message and Data do nothing until the next MoxEnterRoom or MoxStart.
void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.calls.clear();
  s.results.clear();
  s.hooks.clear();
  s.enter = {};
  s.start = {};
  s.video = {};
  s.video_bytes.clear();
  s.audio = {};
  s.quality = 0;
  s.user = nullptr;
  s.msg = nullptr;
  s.data = nullptr;
}

std::vector<Call> Calls(const std::string& name) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // An empty name selects the calls of all functions in the order they were made, which lets a
  // test check the order across functions. Count("") gives their total in the same way.
  if (name.empty()) return s.calls;
  std::vector<Call> out;
  for (const auto& c : s.calls) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

size_t Count(const std::string& name) { return Calls(name).size(); }

void SetResult(const std::string& name, int32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.results[name] = result;
}

void SetHook(const std::string& name, std::function<void()> hook) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (hook) {
    s.hooks[name] = std::move(hook);
  } else {
    s.hooks.erase(name);
  }
}

// This and the getters below return copies taken under the lock. Before the matching call, or
// after Reset, they give zeroed or empty values.
SMoxClientInfo_VC LastEnter() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().enter;
}
SMoxClientInfo LastStart() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().start;
}
SMoxInputVideoData LastVideo() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().video;
}
std::vector<uint8_t> LastVideoBytes() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().video_bytes;
}
SMoxInputAudioData LastAudio() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().audio;
}
uint32_t QualityInterval() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().quality;
}

// Runs the callback on the calling thread, before returning. The callback and user pointer are
// read together under the lock, so they belong to the same entry, and the lock is released first
// because the callback may make Mox* calls.
void Message(MOX_CLIENT_EVENT_TYPE type, int32_t code, const void* data, uint32_t length) {
  MoxMsgCallback cb;
  void* user;
  {
    std::lock_guard<std::mutex> g(S().mu);
    cb = S().msg;
    user = S().user;
  }
  if (cb != nullptr) cb(type, code, static_cast<uint8_t*>(const_cast<void*>(data)), length, user);
}

// Works like Message, but for the data callback, which also gets the client that the data comes
// from.
void Data(MOX_CLIENT_DATA_TYPE type, const void* data, uint32_t length, uint32_t client) {
  MoxDataCallback cb;
  void* user;
  {
    std::lock_guard<std::mutex> g(S().mu);
    cb = S().data;
    user = S().user;
  }
  if (cb != nullptr) {
    cb(type, static_cast<uint8_t*>(const_cast<void*>(data)), length, client, user);
  }
}

}  // namespace fake_mox

using fake_mox::Note;
using fake_mox::S;

extern "C" {

void MoxSetLogCallBack(MoxLogCallback) { Note("MoxSetLogCallBack", 0); }
int32_t MoxCreate(void) { return Note("MoxCreate", 0, {}, nullptr, 0, nullptr, 7); }
int32_t MoxEnterRoom(int32_t handle, SMoxClientInfo_VC* info) {
  {
    // Stored before Note runs, so a hook on MoxEnterRoom can already send events through Message.
    // They are stored even when SetResult makes the entry fail. The block ends the lock before
    // Note takes it again.
    std::lock_guard<std::mutex> g(S().mu);
    S().enter = *info;
    S().user = info->m_pUser;
    S().msg = info->m_pMsgCb;
    S().data = info->m_pDataCb;
  }
  return Note("MoxEnterRoom", handle);
}
int32_t MoxExitRoom(int32_t handle, int32_t reason) {
  return Note("MoxExitRoom", handle, {reason});
}
int32_t MoxRelease(int32_t handle) { return Note("MoxRelease", handle); }
int32_t MoxStart(SMoxClientInfo* info, Audio_Info*) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    S().start = *info;
    S().user = info->m_pUser;
    S().msg = info->m_pMsgCb;
    S().data = info->m_pDataCb;
  }
  // There is no handle yet, so the call is recorded with handle 0. The 9 is what the caller gets
  // back as the result.
  return Note("MoxStart", 0, {}, nullptr, 0, nullptr, 9);
}
int32_t MoxStop(int32_t handle, uint32_t reason) { return Note("MoxStop", handle, {reason}); }
int32_t MoxInputData(int32_t handle, uint8_t* data, uint32_t length, uint32_t timestamp,
                     MOX_CLIENT_STREAM_TYPE type) {
  return Note("MoxInputData", handle, {length, timestamp, type}, data, length);
}
int32_t MoxInputVideoData(int32_t handle, SMoxInputVideoData* frame) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    S().video = *frame;
    // Needs a valid m_pData for m_uLength bytes. The bytes are read through LastVideoBytes, since
    // the recorded Call gets only the numbers.
    S().video_bytes.assign(frame->m_pData, frame->m_pData + frame->m_uLength);
  }
  return Note("MoxInputVideoData", handle,
              {frame->m_eStreamType, frame->m_uLength, frame->m_uTimeStamp, frame->m_iRotation});
}
int32_t MoxInputAudioData(int32_t handle, SMoxInputAudioData* frame) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    S().audio = *frame;
  }
  return Note("MoxInputAudioData", handle,
              {frame->m_eStreamType, frame->m_uLength, frame->m_uTimeStamp, frame->m_uAudioLevel});
}
void MoxSubRemoteStreams(int32_t handle, uint32_t* ids, uint32_t count, MOX_SUB_STREAM_TYPE type,
                         bool subscribe) {
  // The ids follow the three fixed numbers: subscribing to clients 5 and 6 records {2, type, 1, 5,
  // 6}.
  std::vector<int64_t> args{count, type, subscribe ? 1 : 0};
  for (uint32_t i = 0; i < count; ++i) args.push_back(ids[i]);
  Note("MoxSubRemoteStreams", handle, args);
}
void MoxRemoteAudio(int32_t handle, uint32_t client, bool mute) {
  Note("MoxRemoteAudio", handle, {client, mute ? 1 : 0});
}
void MoxLocalAudio(int32_t handle, bool mute) { Note("MoxLocalAudio", handle, {mute ? 1 : 0}); }
int32_t MoxLocalVideo(int32_t handle, MOX_SUB_STREAM_TYPE streams) {
  return Note("MoxLocalVideo", handle, {streams});
}
void MoxShareScreen(int32_t handle, const char* name, int16_t type) {
  Note("MoxShareScreen", handle, {type}, nullptr, 0, name);
}
int32_t MoxSendCustomMsg(int32_t handle, uint8_t* data, uint32_t size) {
  return Note("MoxSendCustomMsg", handle, {size}, data, size);
}
int32_t MoxTransferInfo(int32_t handle, uint8_t* data, int32_t length) {
  // A negative length is recorded as given but copies nothing. Passed on as a size_t it would
  // become a huge size.
  return Note("MoxTransferInfo", handle, {length}, data, length > 0 ? length : 0);
}
int32_t MoxFarEndForceIFrame(int32_t handle) {
  // Gives 1, not the usual 0, unless SetResult names another value.
  return Note("MoxFarEndForceIFrame", handle, {}, nullptr, 0, nullptr, 1);
}
int32_t MoxInviteDev(int32_t handle, SMoxDevInfo* device) {
  // Keeps the whole device record as raw bytes and its serial as text, so the serial must end with
  // a null character.
  return Note("MoxInviteDev", handle, {device->m_uChannel, device->m_sDevStreamType}, device,
              sizeof *device, device->m_szDevSerial);
}
int32_t MoxDissolveRoom(int32_t handle) { return Note("MoxDissolveRoom", handle); }
int32_t MoxSetSendTransportBitrate(int32_t handle, MOX_SUB_STREAM_TYPE type, uint32_t bps) {
  return Note("MoxSetSendTransportBitrate", handle, {type, bps});
}
int32_t MoxGetCallEndStatistics(int32_t handle, char*, int32_t size) {
  // The caller's buffer is left unwritten. Only its size is recorded.
  return Note("MoxGetCallEndStatistics", handle, {size});
}
int32_t MoxSetMoxLogLevel(MOX_LOG_LEVEL level) { return Note("MoxSetMoxLogLevel", 0, {level}); }
void MoxEnableAudioVolumeEvaluation(uint32_t interval) {
  Note("MoxEnableAudioVolumeEvaluation", 0, {interval});
}
void MoxSetQualityInterval(uint32_t interval) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    S().quality = interval;
  }
  Note("MoxSetQualityInterval", 0, {interval});
}
void MoxSetNetworkChange(int32_t state) { Note("MoxSetNetworkChange", 0, {state}); }
uint64_t MoxCalcAudioLevel(const int16_t* pcm, uint32_t length) {
  // The result of Note is dropped here, so SetResult has no effect on the level.
  Note("MoxCalcAudioLevel", 0, {length});
  // Average in the low word, peak in the high: the first sample stands for both.
  const uint32_t v = pcm != nullptr && length >= 2 ? static_cast<uint16_t>(pcm[0]) : 127;
  // A first sample of 1000 gives 1000 in the low word and 1001 in the high one, so a test can tell
  // the two apart. A null buffer or a length below 2 gives 127 and 128.
  return (static_cast<uint64_t>(v + 1) << 32) | v;
}
int32_t MoxStartSpeedTest(SMoxSpeedTestParams* params) {
  return Note("MoxStartSpeedTest", 0, {params->m_iStsPort, params->testInterval});
}
int32_t MoxStopSpeedTest(void) { return Note("MoxStopSpeedTest", 0); }
}
