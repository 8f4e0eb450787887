// The session client's C API: every function looks its session up in the
// process-wide registry and works on a shared reference, so a concurrent
// MoxRelease cannot free the session under the call.
#include <string.h>

#include <string>

#include "libmox/src/mox_audio_mixer.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_manager.h"
#include "libmox/src/mox_qos.h"
#include "libmox/src/mox_speed_test.h"
#include "libmox/src/mox_utility.h"
#include "mox_client.h"
#include "qvrtc.h"

namespace {

// Returns null for an unknown handle after logging it under the caller's name. The level is info
// for media input, key frame requests and MoxStop, and error for the other callers. The returned
// reference must be held for the whole call, since it is what keeps the manager alive.
std::shared_ptr<CMoxManager> Lookup(int32_t handle, bool info_level, const char* function) {
  std::shared_ptr<CMoxManager> m = CMoxGoldInfo::Instance().GetMoxManager(handle);
  if (!m) {
    if (info_level) {
      MOX_LOGI("%s iHandle:%d", function, handle);
    } else {
      MOX_LOGE("%s iHandle:%d", function, handle);
    }
  }
  return m;
}

// The level is handed over by value at the time of the call, so this runs again whenever the level
// changes as well as before a session or speed test starts.
void InstallRtcLog() {
  qvrtc_set_log_callback1(static_cast<int>(CMoxGoldInfo::Instance().GetLogLevel()), &QvrtcLog);
}

void UseDumpFolder(const char* folder, size_t size) {
  // The length is bounded by the array size, so a folder text that fills its array without a
  // terminator is not read past its end.
  std::string path(folder, strnlen(folder, size));
  // An empty folder leaves the process-wide path and the RTP writer as an earlier session set
  // them.
  if (path.empty()) return;
  // The stored path ends in a slash, so "/tmp/d" becomes "/tmp/d/" and "/tmp/d/" stays as it is.
  if (path.back() != '/') path += '/';
  CMoxGoldInfo::Instance().SetFilePath(path);
  qvrtc_enable_rtp_writer(path.c_str());
}

// Stopping from inside the session's own callback would join the calling
// thread: refused.
bool StopRefused(const CMoxManager& m, const char* function, int32_t handle) {
  if (!m.InOwnCallback()) return false;
  MOX_LOGE("%s iHandle:%d refused inside the session's own callback", function, handle);
  return true;
}

}  // namespace

extern "C" {

int32_t MoxCreate(void) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  return CMoxGoldInfo::Instance().AddMoxManager();
}

int32_t MoxEnterRoom(int32_t handle, SMoxClientInfo_VC* info) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, false, __FUNCTION__);
  if (!m) return 0;
  if (info != nullptr) UseDumpFolder(info->m_strFilePath, sizeof(info->m_strFilePath));
  // The dump folder and log sink are in place before the entry begins, so they already apply while
  // the room is being entered.
  InstallRtcLog();
  if (m->EnterRoom(info) != 0) {
    // The manager is stopped before its handle is removed. The local reference keeps the object
    // valid through both steps, even once the registry has dropped its own.
    m->Stop(21);
    CMoxGoldInfo::Instance().RemoveMoxManager(handle);
  }
  return 0;
}

int32_t MoxExitRoom(int32_t handle, int32_t reason) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  // Tested before the lookup, so this reason returns 0 without logging even when the handle is
  // unknown.
  if (reason == -1) return 0;
  auto m = Lookup(handle, false, __FUNCTION__);
  if (!m) return 0;
  if (StopRefused(*m, __FUNCTION__, handle)) return -1;
  // The saved bitrates belong to the process, not to this handle, so leaving one room clears them
  // for every session. This comes after the refusal check, so a refused exit keeps them.
  QosTransportManager::instance().ClearSendBitrate();
  m->Stop(static_cast<uint32_t>(reason));
  return 0;
}

int32_t MoxRelease(int32_t handle) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, false, __FUNCTION__);
  if (!m) return 0;
  if (StopRefused(*m, __FUNCTION__, handle)) return -1;
  // A running session's threads would go on with a freed manager.
  if (m->Running()) m->Stop(0);
  CMoxGoldInfo::Instance().RemoveMoxManager(handle);
  return 0;
}

int32_t MoxStart(SMoxClientInfo* info, Audio_Info* audio) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const int32_t handle = gold.AddMoxManager();
  auto m = gold.GetMoxManager(handle);
  // The handle is looked up again after registration, and a null result is reported as 0, the same
  // value as a failed start.
  if (!m) return 0;
  if (info != nullptr) {
    // The minimum bitrate is process-wide: with two talks, the later MoxStart sets the value for
    // both. It is stored before Start so that it is available during the start.
    gold.m_uMinSendBitrate = info->m_iMinSendBps;
    UseDumpFolder(info->m_strFilePath, sizeof(info->m_strFilePath));
  }
  InstallRtcLog();
  if (m->Start(info, audio) != 0) {
    m->Stop(21);
    gold.RemoveMoxManager(handle);
    return 0;
  }
  return handle;
}

int32_t MoxStop(int32_t handle, uint32_t reason) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, true, __FUNCTION__);
  if (!m) return 0;
  if (StopRefused(*m, __FUNCTION__, handle)) return -1;
  // Unlike MoxExitRoom, this stops the session and also unregisters it, so a second MoxStop with
  // the same handle only logs and returns 0.
  m->Stop(reason);
  CMoxGoldInfo::Instance().RemoveMoxManager(handle);
  return 0;
}

int32_t MoxInputData(int32_t handle, uint8_t* data, uint32_t length, uint32_t timestamp,
                     MOX_CLIENT_STREAM_TYPE type) {
  auto m = Lookup(handle, true, __FUNCTION__);
  return m ? m->InputData(data, length, timestamp, type) : 0;
}

int32_t MoxInputVideoData(int32_t handle, SMoxInputVideoData* frame) {
  auto m = Lookup(handle, true, __FUNCTION__);
  if (!m) return 0;
  // The handle is checked first, so a null frame gives -1 only for a known handle; with an unknown
  // one the result is 0.
  if (frame == nullptr) return -1;
  return m->InputVideoData(*frame);
}

int32_t MoxInputAudioData(int32_t handle, SMoxInputAudioData* frame) {
  auto m = Lookup(handle, true, __FUNCTION__);
  if (!m) return 0;
  if (frame == nullptr) return -1;
  return m->InputAudioData(*frame);
}

void MoxSubRemoteStreams(int32_t handle, uint32_t* client_ids, uint32_t count,
                         MOX_SUB_STREAM_TYPE type, bool subscribe) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  if (auto m = Lookup(handle, false, __FUNCTION__)) {
    m->MoxSubRemoteStreams(client_ids, count, type, subscribe);
  }
}

void MoxRemoteAudio(int32_t handle, uint32_t client_id, bool mute) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  if (auto m = Lookup(handle, false, __FUNCTION__)) m->MoxRemoteAudio(client_id, mute);
}

void MoxLocalAudio(int32_t handle, bool mute) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  if (auto m = Lookup(handle, false, __FUNCTION__)) m->MoxLocalAudio(mute);
}

int32_t MoxLocalVideo(int32_t handle, MOX_SUB_STREAM_TYPE streams) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, false, __FUNCTION__);
  return m ? m->MoxLocalVideo(streams) : 0;
}

void MoxShareScreen(int32_t handle, const char* name, int16_t type) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  if (auto m = Lookup(handle, false, __FUNCTION__)) {
    // A null name becomes an empty string, and at most 256 bytes are read, so a 300-byte name is
    // cut to its first 256.
    m->MoxShareScreen(name != nullptr ? std::string(name, strnlen(name, 256)) : std::string(),
                      type);
  }
}

int32_t MoxSendCustomMsg(int32_t handle, uint8_t* data, uint32_t size) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, false, __FUNCTION__);
  return m ? m->MoxSendCustomMsg(data, size) : 0;
}

int32_t MoxTransferInfo(int32_t handle, uint8_t* data, int32_t length) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, false, __FUNCTION__);
  return m ? m->MoxTransferInfo(data, length) : 0;
}

int32_t MoxFarEndForceIFrame(int32_t handle) {
  auto m = Lookup(handle, true, __FUNCTION__);
  return m ? m->FarEndForceIFrame() : 0;
}

int32_t MoxInviteDev(int32_t handle, SMoxDevInfo* device) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, false, __FUNCTION__);
  return m ? m->MoxInviteDev(device) : 0;
}

int32_t MoxDissolveRoom(int32_t handle) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  auto m = Lookup(handle, false, __FUNCTION__);
  return m ? m->MoxDissolveRoom() : 0;
}

int32_t MoxSetSendTransportBitrate(int32_t handle, MOX_SUB_STREAM_TYPE type, uint32_t bps) {
  CMoxStmTime timer(__FUNCTION__, __FILE__);
  // Saved before the lookup and without the handle, so the bitrate is kept even when no such
  // session exists yet. The lookup below goes to the registry directly, which leaves an unknown
  // handle unlogged here.
  QosTransportManager::instance().SaveSendBitrate(type, static_cast<int>(bps));
  if (auto m = CMoxGoldInfo::Instance().GetMoxManager(handle))
    m->SetSendTransportBitrate(type, bps);
  return 0;
}

int32_t MoxGetCallEndStatistics(int32_t handle, char*, int32_t size) {
  MOX_LOGI("MoxGetCallEndStatistics iHandle:%d size:%d", handle, size);
  return 0;
}

int32_t MoxSetMoxLogLevel(MOX_LOG_LEVEL level) {
  // The level must be stored first, because InstallRtcLog reads it back from the same place to
  // pass it on.
  CMoxGoldInfo::Instance().SetLogLevel(static_cast<uint32_t>(level));
  InstallRtcLog();
  return 0;
}

void MoxEnableAudioVolumeEvaluation(uint32_t interval_ms) {
  CMoxGoldInfo::Instance().SetVolumeCalInterval(interval_ms);
}

void MoxSetQualityInterval(uint32_t interval_ms) {
  CMoxGoldInfo::Instance().SetQualityInterval(interval_ms);
}

void MoxSetNetworkChange(int32_t state) {
  MOX_LOGI("MoxSetNetworkChange state:%d", state);
  if (state != 2 && state != 3) return;
  // Walked on a copy: a check blocks for seconds and must not hold the
  // registry's lock against registration and removal.
  for (const auto& entry : CMoxGoldInfo::Instance().Registry().AllMoxManagers()) {
    // The checks run one after another on the calling thread, so the call takes as long as all of
    // them together.
    if (entry.second) entry.second->HandleNetworkSwitch();
  }
}

uint64_t MoxCalcAudioLevel(const int16_t* pcm, uint32_t length) {
  AudioRmsLevel meter;
  // The length counts bytes and the meter takes 16-bit samples: 5 bytes give 2 samples and the odd
  // byte is ignored. A null buffer or fewer than 2 bytes skips the analysis, and the result is
  // that of a meter that has seen no samples.
  if (pcm != nullptr && length >= 2) meter.analyze(pcm, length / 2);
  const uint64_t result = meter.average_and_peak();
  // The two halves are split only for the log line. A result of 0x0000000A00000014 reads as
  // average 20 and peak 10; the peak is the smaller number because lower values are louder.
  MOX_LOGT("MoxCalcAudioLevel average:%u peak:%u", static_cast<unsigned>(result & 0xFFFFFFFF),
           static_cast<unsigned>(result >> 32));
  return result;
}

int32_t MoxStartSpeedTest(SMoxSpeedTestParams* params) {
  // A speed test can run without any session, so the log sink is installed here too.
  InstallRtcLog();
  return CSpeedTestManager::Instance().StartProbe(params);
}

int32_t MoxStopSpeedTest(void) { return CSpeedTestManager::Instance().StopProbe(); }

}  // extern "C"
