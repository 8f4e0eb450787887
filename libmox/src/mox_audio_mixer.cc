/*
 * Collects PCM frames per client and turns them, round by round, into one RTP-framed stream for
 * the room. AddAudioData queues a frame and signals; the mixer thread, or a caller of Step, runs
 * Round, which mixes one frame per filled queue or counts an idle round. m_mutex guards the
 * queues, the mute list, the stop flag and the sink; the mix buffers and round counters have no
 * lock, so Step must not run beside the thread. The constructor builds the library handle, Init
 * starts the thread and Finit ends it. AudioRmsLevel measures PCM levels separately.
 */
#include "libmox/src/mox_audio_mixer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "libmox/src/mox_log.h"
#include "libmox/src/mox_utility.h"

namespace {

constexpr uint8_t kRtpFirstByte = 0x80;   // version 2
constexpr uint8_t kRtpSecondByte = 0x8B;  // marker, payload type 11
constexpr uint32_t kTimestampStep = 160;  // per frame at both rates
constexpr uint32_t kLatePeriodMs = 10;
constexpr uint32_t kLatePeriods = 3;
constexpr uint32_t kWaitMs = 20;

// Writes the fixed fields; bytes 2 to 7, sequence number and timestamp, stay zero until
// StampHeader fills them for each packet.
void WriteRtpHeader(uint8_t* header) {
  header[0] = kRtpFirstByte;
  header[1] = kRtpSecondByte;
  std::memset(header + 2, 0, 6);
  const uint32_t ssrc = htonl(CMoxAudioMixer::kSsrc);
  std::memcpy(header + 8, &ssrc, 4);
}

}  // namespace

bool CAudioData::Memcpy(const uint8_t* data, uint32_t length) {
  if (length > kCapacity) {
    MOX_LOGE("sAudioDataLen:%u > 2048", length);
    return false;
  }
  if (length > 0) std::memcpy(m_data.data(), data, length);
  m_uLength = static_cast<uint16_t>(length);
  return true;
}

// Only exact zero bytes count as silence, so a single sample of 1 makes a frame audible. An empty
// frame is silent.
bool CAudioData::IsSilent() const {
  return std::all_of(m_data.begin(), m_data.begin() + m_uLength, [](uint8_t b) { return b == 0; });
}

CMoxAudioMixer::CMoxAudioMixer(uint32_t room_id, uint8_t audio_type, MoxAudioMixerOptions options)
    : m_uRoomId(room_id), m_options(std::move(options)) {
  m_tick = m_options.tick ? m_options.tick : std::function<uint64_t()>(&CMoxUtility::GetTimeTick64);
  m_uRefTick = Now();
  InitAudioMixer(audio_type);
  MOX_LOGI("CMoxAudioMixer %p", static_cast<void*>(this));
}

CMoxAudioMixer::~CMoxAudioMixer() {
  MOX_LOGI("~CMoxAudioMixer %p", static_cast<void*>(this));
  Finit();
}

void CMoxAudioMixer::OpenDump() {
  if (m_options.dump_folder.empty()) return;
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char name[128];
  snprintf(name, sizeof(name), "mox.audiomix_%d_%u%02u%02u-%02u%02u%02u.pcm",
           static_cast<int>(m_uRoomId), static_cast<unsigned>(local.tm_year + 1900),
           static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
           static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
           static_cast<unsigned>(local.tm_sec));
  m_strDumpPath = m_options.dump_folder + name;
  m_dumpFd = ::open(m_strDumpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (m_dumpFd < 0) {
    MOX_LOGE("open audio mix dump failed errno:%d", errno);
    m_strDumpPath.clear();
    return;
  }
  // An older file of the same name keeps its mode through O_TRUNC.
  fchmod(m_dumpFd, 0600);
}

// Sizes everything for 10 ms frames: 48000 / 100 = 480 samples or 960 bytes for type 2, otherwise
// 160 samples or 320 bytes. A failure in the library setup ends in FreeResurce and leaves the
// handle null; the object still exists, but its thread ends at once and Step returns false.
void CMoxAudioMixer::InitAudioMixer(uint8_t audio_type) {
  OpenDump();
  m_mapClientQueue.clear();
  const uint32_t rate = audio_type == 2 ? 48000 : 16000;
  const uint32_t samples = rate / 100;
  m_config.channel_num = kChannels;
  m_config.sample_rate = rate;
  m_config.bits_per_sample = 16;
  m_config.data_len = samples;
  m_iParamSize = samples * 2;
  MOX_LOGI("InitAudioMixer audioType:%d, sample_rate:%d", audio_type, static_cast<int>(rate));

  int32_t ret = VEK_AMER_GetMemSize(&m_config, &m_memTab);
  if (ret != VEK_APA_OK) {
    MOX_LOGE("VEK_AMER_GetMemSize fail:%u", static_cast<unsigned>(ret));
    FreeResurce();
    return;
  }
  const size_t alignment = std::max<size_t>(static_cast<size_t>(m_memTab.alignment), sizeof(void*));
  // aligned_alloc wants a size that is a multiple of the alignment: 1000 bytes at alignment 16
  // become 1008.
  const size_t size = (m_memTab.size + alignment - 1) / alignment * alignment;
  m_pMemory = aligned_alloc(alignment, size);
  if (m_pMemory == nullptr) {
    MOX_LOGE("aligned_malloc fail:%u", m_memTab.size);
    FreeResurce();
    return;
  }
  m_memTab.base = m_pMemory;
  ret = VEK_AMER_Create(&m_config, &m_memTab, &m_pHandle);
  if (ret != VEK_APA_OK) {
    MOX_LOGE("VEK_AMER_Create fail:%u", static_cast<unsigned>(ret));
    FreeResurce();
    return;
  }
  const _APA_KEY_PARAM_ keys[] = {
      {VEK_AMER_MIX_NUM, kChannels}, {VEK_AMER_VAD_FLAG, 0}, {VEK_AMER_SPLIT_OUT, 0},
      {VEK_AMER_MIN_LEVEL, 0},       {VEK_AMER_MODE, 1},
  };
  for (const auto& key : keys) {
    ret = VEK_AMER_SetConfig(m_pHandle, VEK_APA_CONFIG_KEY, &key, sizeof(key));
    if (ret != VEK_APA_OK) {
      MOX_LOGE("VEK_AMER_SetConfig fail:%u", static_cast<unsigned>(ret));
      FreeResurce();
      return;
    }
  }

  m_inputs.assign(kChannels, std::vector<int16_t>(samples, 0));
  m_outputs.assign(kChannels, std::vector<int16_t>(samples, 0));
  m_audioRtp.assign(kRtpHeaderLength + m_iParamSize, 0);
  WriteRtpHeader(m_audioRtp.data());
  MOX_LOGI("this:%p m_pAudioRtpHeader:%p", static_cast<void*>(this),
           static_cast<void*>(m_audioRtp.data()));
  // The library gets raw pointers into these vectors, so they must not be resized until
  // FreeResurce drops both.
  for (int c = 0; c < kChannels; ++c) {
    m_inputPtrs[c] = m_inputs[c].data();
    m_procOut.data[c] = m_outputs[c].data();
  }
  // The slot after the twelve per-channel outputs takes the mix, which lands right behind the RTP
  // header and is delivered without a copy.
  m_procOut.data[kChannels] = reinterpret_cast<int16_t*>(m_audioRtp.data() + kRtpHeaderLength);
  WriteRtpHeader(m_silent.data());
}

void CMoxAudioMixer::FreeResurce() {
  m_pHandle = nullptr;
  free(m_pMemory);
  m_pMemory = nullptr;
  m_memTab.base = nullptr;
  m_inputs.clear();
  m_outputs.clear();
  m_audioRtp.clear();
  std::fill(std::begin(m_inputPtrs), std::end(m_inputPtrs), nullptr);
  m_procOut = {};
}

int32_t CMoxAudioMixer::Init(MoxEventCallback sink, void* manager) {
  SetSink(sink, manager);
  return CreateThread();
}

void CMoxAudioMixer::SetSink(MoxEventCallback sink, void* manager) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sink = sink;
  m_pManager = manager;
}

int32_t CMoxAudioMixer::CreateThread() {
  {
    // A running thread is kept, so a second Init only changes the sink. The stop flag is cleared
    // before the new thread can read it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bThread) return 0;
    m_mapClientQueue.clear();
    m_isStopThread = false;
  }
  const int ret = pthread_create(&m_thread, nullptr, &CMoxAudioMixer::ThreadBody, this);
  if (ret != 0) {
    MOX_LOGE("MoxThread_create Fail");
    return ret;
  }
  m_bThread = true;
  return 0;
}

void* CMoxAudioMixer::ThreadBody(void* self) {
  static_cast<CMoxAudioMixer*>(self)->AudioMixerDeal();
  return nullptr;
}

void CMoxAudioMixer::AudioMixerDeal() {
  if (m_pHandle == nullptr) return;
  m_uIdle = 0;
  m_uLate = 0;
  m_uRefTick = Now();
  for (;;) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_isStopThread) return;
    Round(lock, true);
  }
}

bool CMoxAudioMixer::Step() {
  if (m_pHandle == nullptr) return false;
  std::unique_lock<std::mutex> lock(m_mutex);
  return Round(lock, false);
}

// Mixes when every known client has a frame waiting or, after three late periods, with whatever is
// there. If clients 1 and 2 are known and only 1 has a frame, rounds return false until m_uLate
// reaches 3; then client 1 is mixed alone and client 2 loses its queue until AddAudioData creates
// it again.
bool CMoxAudioMixer::Round(std::unique_lock<std::mutex>& lock, bool wait) {
  size_t ready = 0;
  bool all_ready = true;
  for (const auto& [client, queue] : m_mapClientQueue) {
    if (queue.empty()) {
      all_ready = false;
    } else {
      ++ready;
    }
  }
  if (ready > 0 && (all_ready || m_uLate >= kLatePeriods)) {
    m_uRefTick = Now();
    int taken = 0;
    for (auto it = m_mapClientQueue.begin(); it != m_mapClientQueue.end();) {
      auto& queue = it->second;
      if (queue.empty()) {
        if (m_uLate >= kLatePeriods) {
          MOX_LOGI("delete m_uClientId:%d iFailCount:%d, iMapSize:%d", static_cast<int>(it->first),
                   static_cast<int>(m_uLate), static_cast<int>(m_mapClientQueue.size()));
          it = m_mapClientQueue.erase(it);
        } else {
          ++it;
        }
        continue;
      }
      std::shared_ptr<CAudioData> frame = std::move(queue.front());
      queue.pop_front();
      if (!frame->IsSilent()) {
        if (taken < kChannels) {
          m_mapSilence[it->first] = 0;
          std::memcpy(m_inputs[taken].data(), frame->data(),
                      std::min<size_t>(frame->length(), m_iParamSize));
          ++taken;
        }
        ++it;
        continue;
      }
      // Silent frames raise the count to 6, and the seventh in a row removes the queue, so a quiet
      // client no longer holds up the others. The count outlives the queue: a client that returns
      // with silence is removed at its first silent frame, while an audible frame that gets mixed
      // resets it to 0.
      auto silence = m_mapSilence.find(it->first);
      if (silence != m_mapSilence.end() && silence->second > 5) {
        it = m_mapClientQueue.erase(it);
        continue;
      }
      if (silence == m_mapSilence.end()) {
        m_mapSilence[it->first] = 1;
      } else {
        ++silence->second;
      }
      ++it;
    }
    // Receivers can queue new frames while the library mixes. Deliver takes the same mutex, so
    // calling it with the lock held would deadlock.
    lock.unlock();

    VEK_AMER_Process(m_pHandle, m_inputPtrs, m_iProcessType, &m_procOut, m_iProcessSize);
    const uint32_t pcm_bytes = std::min<uint32_t>(
        static_cast<uint32_t>(std::max(m_procOut.frame_len, 0)) * 2, m_iParamSize);
    uint8_t* mixed = m_audioRtp.data();
    if (m_dumpFd >= 0) {
      const ssize_t written = ::write(m_dumpFd, mixed + kRtpHeaderLength, pcm_bytes);
      (void)written;
    }
    StampHeader(mixed);
    // One stream-header event goes ahead of the first mixed frame, even if the idle path has
    // already sent one ahead of silence.
    if (m_bHeaderFirst) {
      m_bHeaderFirst = false;
      DeliverHeader(1);
    }
    MOX_LOGT("AudioMixerDeal uRoomId:%d,dataLen:%d", static_cast<int>(m_uRoomId),
             static_cast<int>(pcm_bytes + kRtpHeaderLength));
    Deliver(mixed, pcm_bytes + kRtpHeaderLength, MOX_CLIENT_DATA_AUDIO);
    // Channels without a talker are passed to the library too, so leftover samples would be mixed
    // again in the next round.
    for (int c = 0; c < kChannels; ++c) {
      std::fill(m_inputs[c].begin(), m_inputs[c].end(), 0);
      std::fill(m_outputs[c].begin(), m_outputs[c].end(), 0);
    }
    std::memset(mixed + kRtpHeaderLength, 0, m_iParamSize);
    m_uIdle = 0;
    m_uLate = 0;
    return true;
  }

  const uint64_t now = Now();
  if (now >= m_uRefTick + kLatePeriodMs) {
    m_uRefTick = now;
    ++m_uLate;
  }
  lock.unlock();
  if (wait) WaitSignal(kWaitMs);
  // With the default interval of 100 and full waits of 20 ms, a silent frame goes out about every
  // 2 seconds.
  if (++m_uIdle >= m_options.silence_interval) {
    if (m_bHeaderFirst && m_bHeaderSecond) {
      m_bHeaderSecond = false;
      DeliverHeader(0);
    }
    StampHeader(m_silent.data());
    MOX_LOGT("AudioMixerDeal uRoomId:%d,dataLen:%d", static_cast<int>(m_uRoomId),
             static_cast<int>(m_iParamSize + kRtpHeaderLength));
    Deliver(m_silent.data(), m_iParamSize + kRtpHeaderLength, MOX_CLIENT_DATA_AUDIO);
    m_uIdle = 0;
  }
  return false;
}

// Mixed and silent frames draw on the same counters, so the consumer sees one continuous sequence.
// The first packet carries sequence 0 and timestamp 160; the sequence wraps from 65535 to 0.
void CMoxAudioMixer::StampHeader(uint8_t* header) {
  const uint16_t seq = htons(m_uSeq++);
  std::memcpy(header + 2, &seq, 2);
  m_uTimestamp += kTimestampStep;
  const uint32_t ts = htonl(m_uTimestamp);
  std::memcpy(header + 4, &ts, 4);
}

void CMoxAudioMixer::DeliverHeader(int flag) {
  MOX_LOGI("AudioMixerDeal MOX_CLIENT_DATA_STREAM_HEADER m_uRoomId:%d, bFlag:%d",
           static_cast<int>(m_uRoomId), flag);
  Deliver(nullptr, 0, MOX_CLIENT_DATA_STREAM_HEADER);
}

// Copies the sink under the lock and calls it outside, so the sink may call methods that take
// m_mutex. The data pointer refers to a buffer that later packets reuse, so the sink must copy
// what it wants to keep.
void CMoxAudioMixer::Deliver(uint8_t* data, uint32_t length, MOX_CLIENT_DATA_TYPE type) {
  MoxEventCallback sink;
  void* manager;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    sink = m_sink;
    manager = m_pManager;
  }
  if (sink == nullptr) return;
  MoxStreamDataEvent event;
  event.m_pData = data;
  event.m_uLength = length;
  event.m_uClientId = m_uRoomId;
  event.m_eDataType = type;
  event.m_uRoomId = m_uRoomId;
  sink(&event, manager);
}

void CMoxAudioMixer::Signal() {
  {
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    // One pending wake-up is enough: every round looks at all queues, and a
    // count of stale wake-ups would run idle rounds without waiting.
    m_uWakeCount = 1;
  }
  m_wakeCond.notify_one();
}

bool CMoxAudioMixer::WaitSignal(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  if (!m_wakeCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_uWakeCount > 0; })) {
    return false;
  }
  --m_uWakeCount;
  return true;
}

// The size must match exactly, header included: 972 bytes at 48 kHz, 332 at 16 kHz.
void CMoxAudioMixer::AddAudioData(uint32_t client_id, const uint8_t* data, uint16_t length) {
  if (data == nullptr || length != m_iParamSize + kRtpHeaderLength) {
    MOX_LOGE("AddAudioData failed, uClient:%u m_iParamSize:%d sAudioDataLen:%d", client_id,
             static_cast<int>(m_iParamSize), static_cast<int>(length));
    return;
  }
  auto frame = std::make_shared<CAudioData>();
  if (!frame->Memcpy(data + kRtpHeaderLength, length - kRtpHeaderLength)) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_isStopThread) {
      MOX_LOGI("AddAudioData m_isStopThread return");
      m_mapClientQueue.clear();
      return;
    }
    if (std::find(m_listClient.begin(), m_listClient.end(), client_id) != m_listClient.end()) {
      MOX_LOGI("AddAudioData m_listClient return");
      return;
    }
    auto it = m_mapClientQueue.find(client_id);
    if (it != m_mapClientQueue.end()) {
      // A stalled consumer or frames faster than the rounds: keep the newest.
      if (it->second.size() >= kMaxQueuedFrames) {
        it->second.pop_front();
        ++m_uDropped;
      }
      it->second.push_back(std::move(frame));
    } else {
      // A silent newcomer is turned away once twelve clients have queues; an audible one is let in
      // as the thirteenth.
      if (frame->IsSilent() && m_mapClientQueue.size() >= static_cast<size_t>(kChannels)) return;
      m_mapClientQueue[client_id].push_back(std::move(frame));
    }
  }
  Signal();
}

// The new queue is empty, which holds back mixing until a first frame arrives or the client is
// dropped as late. Adding a known client again discards its waiting frames.
void CMoxAudioMixer::AddClient(uint32_t client_id) {
  MOX_LOGI("AddClient m_uClientId:%d begin", static_cast<int>(client_id));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapClientQueue[client_id].clear();
  }
  MOX_LOGI("AddClient m_uClientId:%d end", static_cast<int>(client_id));
}

void CMoxAudioMixer::DeleteClient(uint32_t client_id) {
  MOX_LOGI("DeleteClient m_uClientId:%d begin", static_cast<int>(client_id));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapClientQueue.erase(client_id);
  }
  MOX_LOGI("DeleteClient m_uClientId:%d end", static_cast<int>(client_id));
}

// Muting also removes the queue, so waiting frames are not played and the others need not wait for
// this client. Muting twice stores the id twice, but remove takes out every copy, so one unmute is
// enough.
void CMoxAudioMixer::MoxRemoteAudio(uint32_t client_id, bool mute) {
  MOX_LOGI("MoxRemoteAudio m_uClientId:%d", static_cast<int>(client_id));
  std::lock_guard<std::mutex> lock(m_mutex);
  if (mute) {
    m_mapClientQueue.erase(client_id);
    m_listClient.push_front(client_id);
  } else {
    m_listClient.remove(client_id);
  }
}

// The flag is set before the signal so that a waiting thread wakes and sees it, and the join
// precedes the cleanup because a round may still use the buffers and the dump file. A repeated
// call finds nothing left to release, so the destructor may follow an explicit Finit. Mixing
// cannot resume afterwards, as only the constructor creates the handle.
void CMoxAudioMixer::Finit() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isStopThread = true;
  }
  Signal();
  if (m_bThread) {
    MoxThread_join(m_thread);
    m_bThread = false;
  }
  FreeResurce();
  if (m_dumpFd >= 0) {
    ::close(m_dumpFd);
    m_dumpFd = -1;
  }
}

uint64_t CMoxAudioMixer::DroppedFrames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_uDropped;
}

size_t CMoxAudioMixer::QueueCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mapClientQueue.size();
}

// Squares are summed over all frames, and the peak is the largest sum of a single frame. Such sums
// compare only between frames of equal length, so a new length starts the measurement over.
void AudioRmsLevel::analyze(const int16_t* samples, size_t length) {
  if (samples == nullptr || length == 0) return;
  if (length != m_uFrameLength) {
    m_fSumSquares = 0.0f;
    m_uCount = 0;
    m_fPeakEnergy = 0.0f;
    m_uFrameLength = length;
  }
  float sum = 0.0f;
  for (size_t i = 0; i < length; ++i) {
    const float s = static_cast<float>(samples[i]);
    sum += s * s;
  }
  m_fSumSquares += sum;
  m_uCount += length;
  m_fPeakEnergy = std::max(m_fPeakEnergy, sum);
}

namespace {

// Gives the dB below full scale, rounded to the nearest whole number: a constant 16384 has a
// quarter of the full-scale mean square, 6.02 dB, and yields 6. The floor also keeps zero away
// from the logarithm.
uint32_t LevelOf(float mean_square) {
  constexpr float kFloor = 0.00021423966f;  // 32768^2 x 10^-12.7
  if (mean_square <= kFloor) return 127;
  return static_cast<uint32_t>(
      static_cast<int>(-10.0f * std::log10(mean_square / 1073741824.0f) + 0.5f));
}

}  // namespace

// Without samples both halves stay 127. An average of 20 and a peak of 6 come back as
// 0x0000000600000014.
uint64_t AudioRmsLevel::average_and_peak() {
  uint32_t average = 127;
  uint32_t peak = 127;
  if (m_uCount != 0) {
    average = LevelOf(m_fSumSquares / static_cast<float>(m_uCount));
    peak = LevelOf(m_fPeakEnergy / static_cast<float>(m_uFrameLength));
  }
  *this = AudioRmsLevel();
  return static_cast<uint64_t>(average) | (static_cast<uint64_t>(peak) << 32);
}
