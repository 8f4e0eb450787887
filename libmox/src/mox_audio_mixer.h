// The remote-audio mixer of a session: the receive streams queue every
// decoded remote audio frame per client; the mixer thread takes one frame per
// talking client, mixes up to 12 of them with the VEK_AMER mixer and hands
// the mixed frame, behind an RTP header of its own, to the manager's event
// sink as the room's audio. While nobody talks it sends a silent frame now
// and then so that the consumer's stream keeps running.
#ifndef LIBMOX_SRC_MOX_AUDIO_MIXER_H_
#define LIBMOX_SRC_MOX_AUDIO_MIXER_H_

#include <pthread.h>
#include <stdint.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libmox/src/mox_handle_base.h"
#include "vek_amer_lib.h"

// One remote PCM frame.
class CAudioData {
 public:
  static constexpr uint32_t kCapacity = 2048;
  // False (and logged) for more than kCapacity bytes.
  bool Memcpy(const uint8_t* data, uint32_t length);
  const uint8_t* data() const { return m_data.data(); }
  uint16_t length() const { return m_uLength; }
  bool IsSilent() const;

 private:
  std::array<uint8_t, kCapacity> m_data{};
  uint16_t m_uLength = 0;
};

struct MoxAudioMixerOptions {
  // The dump folder (ends in "/"); empty: no dump. The dump holds decrypted
  // media, so it is created readable by the owner only.
  std::string dump_folder;
  // Idle rounds between two silent frames.
  uint32_t silence_interval = 100;
  // Monotonic milliseconds; the system's monotonic clock when empty.
  std::function<uint64_t()> tick;
};

class CMoxAudioMixer {
 public:
  static constexpr int kChannels = 12;
  static constexpr uint32_t kRtpHeaderLength = 12;
  // Frames waiting per client at most: the oldest goes first.
  static constexpr size_t kMaxQueuedFrames = 50;
  static constexpr uint32_t kSilentFrameBytes = kRtpHeaderLength + 1012;
  static constexpr uint32_t kSsrc = 0x11223344;

  // Audio type 2 mixes 48 kHz, any other 16 kHz; frames of 10 ms.
  CMoxAudioMixer(uint32_t room_id, uint8_t audio_type, MoxAudioMixerOptions options = {});
  ~CMoxAudioMixer();
  CMoxAudioMixer(const CMoxAudioMixer&) = delete;
  CMoxAudioMixer& operator=(const CMoxAudioMixer&) = delete;

  // Stores the manager's sink and starts the mixer thread: 0, or the
  // thread library's error.
  int32_t Init(MoxEventCallback sink, void* manager);
  // Only the sink, for driving the rounds by hand with Step.
  void SetSink(MoxEventCallback sink, void* manager);

  // One remote frame: a 12-byte RTP header and one PCM frame.
  void AddAudioData(uint32_t client_id, const uint8_t* data, uint16_t length);
  void AddClient(uint32_t client_id);
  void DeleteClient(uint32_t client_id);
  void MoxRemoteAudio(uint32_t client_id, bool mute);
  void Finit();

  // One round of the mixer thread without its wait: the thread waits for a
  // frame (at most 20 ms) after each round that mixed nothing. True when it
  // mixed.
  bool Step();

  bool HasLibrary() const { return m_pHandle != nullptr; }
  uint32_t FrameBytes() const { return m_iParamSize; }
  // Frames pushed out of a full queue.
  uint64_t DroppedFrames() const;
  size_t QueueCount() const;
  std::string DumpPath() const { return m_strDumpPath; }

 private:
  void InitAudioMixer(uint8_t audio_type);
  void FreeResurce();
  void OpenDump();
  int32_t CreateThread();
  static void* ThreadBody(void* self);
  void AudioMixerDeal();
  // The round after the lock was taken; `lock` is released on return.
  bool Round(std::unique_lock<std::mutex>& lock, bool wait);
  void Signal();
  bool WaitSignal(uint32_t ms);
  void Deliver(uint8_t* data, uint32_t length, MOX_CLIENT_DATA_TYPE type);
  void DeliverHeader(int flag);
  void StampHeader(uint8_t* header);
  uint64_t Now() const { return m_tick(); }

  uint32_t m_iParamSize = 0;  // frame bytes
  _APA_MEM_TAB_ m_memTab{};
  void* m_pMemory = nullptr;
  std::list<uint32_t> m_listClient;  // muted
  std::map<uint32_t, std::deque<std::shared_ptr<CAudioData>>> m_mapClientQueue;
  std::map<uint32_t, int32_t> m_mapSilence;
  mutable std::mutex m_mutex;
  pthread_t m_thread{};
  bool m_bThread = false;
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCond;
  uint64_t m_uWakeCount = 0;
  void* m_pHandle = nullptr;
  MoxEventCallback m_sink = nullptr;
  void* m_pManager = nullptr;
  bool m_isStopThread = false;
  const int32_t m_iProcessType = VEK_AMER_MAX_CHANNELS * static_cast<int32_t>(sizeof(void*));
  const int32_t m_iProcessSize = static_cast<int32_t>(sizeof(VEK_AMER_PROC_OUT));
  uint16_t m_uSeq = 0;
  uint32_t m_uTimestamp = 0;
  std::vector<uint8_t> m_audioRtp;  // m_pAudioRtpHeader: header + mixed PCM
  std::vector<std::vector<int16_t>> m_inputs;
  std::vector<std::vector<int16_t>> m_outputs;
  const int16_t* m_inputPtrs[VEK_AMER_MAX_CHANNELS] = {};
  VEK_AMER_PROC_OUT m_procOut{};
  _APA_AUDIO_INFO_ m_config{};
  uint32_t m_uRoomId;
  bool m_bHeaderFirst = true;
  bool m_bHeaderSecond = true;
  std::array<uint8_t, kSilentFrameBytes> m_silent{};
  int m_dumpFd = -1;
  std::string m_strDumpPath;
  MoxAudioMixerOptions m_options;
  std::function<uint64_t()> m_tick;
  // The thread's counters: idle rounds, late periods and the reference tick.
  uint32_t m_uIdle = 0;
  uint32_t m_uLate = 0;
  uint64_t m_uRefTick = 0;
  uint64_t m_uDropped = 0;
};

// Average and peak level of 16-bit PCM in dB below full scale (0 full scale,
// 127 silence).
class AudioRmsLevel {
 public:
  void analyze(const int16_t* samples, size_t length);
  // Average in the low 32 bits, peak in the high 32 bits; starts over.
  uint64_t average_and_peak();

 private:
  float m_fSumSquares = 0.0f;
  uint64_t m_uCount = 0;
  float m_fPeakEnergy = 0.0f;
  uint64_t m_uFrameLength = 0;
};

#endif  // LIBMOX_SRC_MOX_AUDIO_MIXER_H_
