#include "audio_play.h"

#include <string.h>

#include <algorithm>

#include "data_ctrl.h"
#include "pcm_dump.h"
#include "playq7_log.h"
#include "vek_agc_lib.h"
#include "vek_alc_lib.h"
#include "vek_anr_lib.h"
#include "vek_hs_lib.h"
#include "zq_osal.h"

namespace {

constexpr int kSetupFailed = static_cast<int>(0x8000000C);
constexpr int kLibOk = 1;
// Shorter stalls are a live stream's jitter: the pictures stall with the sound and the clock
// plays the held blocks once both come again.
constexpr std::chrono::microseconds kLeastStallHold = std::chrono::milliseconds(500);

enum Stage { kBeforeAnr, kAfterAnr, kBeforeAlc, kAfterAlc };
const char* const kDumpNames[4] = {"ZozoruDIV_AudioPlay_PCM_BeforeANR_Channel%02d.pcm",
                                   "ZozoruDIV_AudioPlay_PCM_AfterANR_Channel%02d.pcm",
                                   "ZozoruDIV_AudioPlay_PCM_BerforeALC_Channel%02d.pcm",
                                   "ZozoruDIV_AudioPlay_PCM_AfterALC_Channel%02d.pcm"};

enum Kind { kHs = 0, kAnr = 1, kAlc = 2, kAgc = 3 };

struct Library {
  int32_t (*get_mem_size)(const _APA_AUDIO_INFO_*, _APA_MEM_TAB_*);
  int32_t (*create)(const _APA_AUDIO_INFO_*, _APA_MEM_TAB_*, void**);
  int32_t (*set_config)(void*, int32_t, const _APA_KEY_PARAM_*, int32_t);
};
const Library kLibraries[4] = {
    {VEK_HS_GetMemSize, VEK_HS_Create, VEK_HS_SetConfig},
    {VEK_ANR_GetMemSize, VEK_ANR_Create, VEK_ANR_SetConfig},
    {VEK_ALC_GetMemSize, VEK_ALC_Create, VEK_ALC_SetConfig},
    {VEK_AGC_GetMemSize, VEK_AGC_Create, VEK_AGC_SetConfig},
};

// The time stamp's low 32 bits, from a format record or a node's copy of it.
uint32_t StampOf(const void* record) {
  uint64_t t;
  memcpy(&t, static_cast<const uint8_t*>(record) + offsetof(WAVEFORMATEX_PCM, nTimeStamp),
         sizeof t);
  return static_cast<uint32_t>(t);
}

// The format a list node's block came with (its copy of the block's format record).
WAVEFORMATEX_PCM FormatOf(const DATA_NODE* node) {
  WAVEFORMATEX_PCM f;
  memcpy(&f, &node->stRenderPara, sizeof f);
  return f;
}

// Tells a block offered again from another one of the same stamp and length.
uint64_t Fnv1a(const uint8_t* p, uint32_t n) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint64_t Stamp64(const WAVEFORMATEX_PCM& f) {
  uint64_t t;
  memcpy(&t, reinterpret_cast<const uint8_t*>(&f) + offsetof(WAVEFORMATEX_PCM, nTimeStamp),
         sizeof t);
  return t;
}

}  // namespace

struct CAudioPlay::Instance {
  void* handle = nullptr;
  void* memory = nullptr;
  int16_t* out = nullptr;
  VEK_HS_PROC_OUT hs_out{};  // the suppressor keeps its counters here between blocks

  bool Build(int kind, const _APA_AUDIO_INFO_& info, uint32_t extra_memory,
             const std::vector<_APA_KEY_PARAM_>& keys, uint32_t out_bytes) {
    const Library& lib = kLibraries[kind];
    _APA_MEM_TAB_ tab{};
    if (lib.get_mem_size(&info, &tab) != kLibOk) return false;
    uint64_t align = static_cast<uint64_t>(tab.alignment);
    if (align < 8 || (align & (align - 1)) != 0) align = 64;
    memory = ZQ_Aligned_Malloc(static_cast<uint64_t>(tab.size) + extra_memory, align);
    if (memory == nullptr) return Release();
    tab.base = memory;
    if (lib.create(&info, &tab, &handle) != kLibOk || handle == nullptr) return Release();
    for (const _APA_KEY_PARAM_& k : keys) {
      if (lib.set_config(handle, VEK_APA_CONFIG_KEY, &k, sizeof k) != kLibOk) return Release();
    }
    out = static_cast<int16_t*>(ZQ_Aligned_Malloc(out_bytes, 64));
    if (out == nullptr) return Release();
    return true;
  }
  bool Release() {
    ZQ_Aligned_Free(out);
    ZQ_Aligned_Free(memory);
    out = nullptr;
    memory = nullptr;
    handle = nullptr;
    hs_out = VEK_HS_PROC_OUT{};
    return false;
  }
  bool ready() const { return handle != nullptr; }
  bool Set(int kind, int32_t key, int32_t value) {
    if (handle == nullptr) return false;
    const _APA_KEY_PARAM_ k{key, value};
    return kLibraries[kind].set_config(handle, VEK_APA_CONFIG_KEY, &k, sizeof k) == kLibOk;
  }
};

namespace {
bool AllReady(const std::vector<CAudioPlay::Instance>& set) {
  if (set.empty()) return false;
  for (const auto& i : set)
    if (!i.ready()) return false;
  return true;
}
}  // namespace

CAudioPlay::CAudioPlay(CRenderer* renderer, int, void* view, int port)
    : renderer_(renderer), port_(port), view_(view) {
  for (int i = 0; i < 4; ++i) dump_path_[i] = PcmDumpPath(kDumpNames[i], port);
}

CAudioPlay::~CAudioPlay() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (output_ != nullptr) AR_DestroyHandle(&output_);
  delete list_;
  list_ = nullptr;
  ReleaseAlgorithmResource();
  for (FILE*& f : dump_file_) PcmDumpWrite(f, "", nullptr, 0, 0);
}

void CAudioPlay::ReleaseAlgorithmResource() {
  for (auto* set : {&hs_, &anr_, &alc_, &agc_}) {
    for (Instance& i : *set) i.Release();
    set->clear();
  }
}

void CAudioPlay::Dump(int stage, const void* data, uint32_t length) {
  if (dump_on_ == 0 && dump_file_[stage] == nullptr) return;
  PcmDumpWrite(dump_file_[stage], dump_path_[stage], data, static_cast<int>(length), dump_on_);
}

void CAudioPlay::PcmTrampoline(void* play, const char* pcm, int length, int rate, const void* user,
                               int flag) {
  auto* self = static_cast<CAudioPlay*>(const_cast<void*>(user));
  if (self == nullptr) return;
  // The pair is read together: a registration on another thread must not pair a new callback
  // with the old user pointer.
  MP_AUDIO_DATA_CB callback;
  void* callback_user;
  {
    std::lock_guard<std::recursive_mutex> l(self->mutex_);
    callback = self->pcm_cb_;
    callback_user = self->pcm_user_;
  }
  if (callback == nullptr) return;
  callback(play, reinterpret_cast<uint8_t*>(const_cast<char*>(pcm)), static_cast<uint32_t>(length),
           static_cast<uint32_t>(rate), callback_user, flag);
}

namespace {
uint64_t BytesPerSecond(const _WAVE_INFO_TAG& f) {
  return uint64_t{f.nSamplesPerSec} * f.nChannels * (f.wBitsPerSample / 8);
}

uint64_t PlayedMs(uint64_t bytes, const _WAVE_INFO_TAG& f) {
  const uint64_t per_second = BytesPerSecond(f);
  return per_second != 0 ? bytes * 1000 / per_second : 0;
}
}  // namespace

void CAudioPlay::Drop(uint64_t bytes, const _WAVE_INFO_TAG& f) {
  const uint64_t per_second = BytesPerSecond(f);
  if (per_second != 0) dropped_us_ += bytes * 1000000 / per_second;
}

// Under the lock, before the output's ring is emptied or the output goes.
void CAudioPlay::DropRing() {
  uint32_t ring = 0;
  if (output_ != nullptr && format_stored_ && AR_GetQueuedBytes(output_, &ring) == 0) {
    Drop(ring, format_);
  }
}

// Under the lock, before the list is emptied.
void CAudioPlay::DropList() {
  if (list_ == nullptr) return;
  const uint32_t count = list_->GetDataNodeCount();
  DATA_NODE* n = list_->GetHeadDataNode();
  for (uint32_t i = 0; n != nullptr && i < count; ++i, n = list_->GetNextDataNode()) {
    Drop(n->nDataLength, FormatOf(n));
  }
}

// A block the full list refused counts as dropped once a different block comes instead of it.
void CAudioPlay::SettleRefusal(const uint8_t* pcm, uint32_t length, const _WAVE_INFO_TAG& f) {
  if (!refused_.pending) return;
  refused_.pending = false;
  if (!SameAsRefused(pcm, length, f)) Drop(refused_.length, refused_.format);
}

bool CAudioPlay::SameAsRefused(const uint8_t* pcm, uint32_t length, const _WAVE_INFO_TAG& f) const {
  return length == refused_.length && Stamp64(f) == refused_.stamp &&
         Fnv1a(pcm, length) == refused_.hash;
}

// Under the lock: the output's statistics join the renderer's before it goes.
void CAudioPlay::RetireOutput() {
  if (output_ == nullptr) return;
  DropRing();  // what it still held is never played
  uint64_t bytes = 0, underruns = 0;
  if (AR_GetPlayStatistics(output_, &bytes, &underruns) == 0 && format_stored_) {
    retired_played_ms_ += PlayedMs(bytes, format_);
    retired_underruns_ += underruns;
  }
  AR_DestroyHandle(&output_);
}

int CAudioPlay::GetPlayStatistics(uint64_t* played_ms, uint64_t* underruns, uint32_t* queued_blocks,
                                  uint32_t* queued_bytes, uint64_t* dropped_ms) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  uint64_t bytes = 0, short_times = 0;
  uint32_t ring = 0;
  if (output_ != nullptr) {
    AR_GetPlayStatistics(output_, &bytes, &short_times);
    AR_GetQueuedBytes(output_, &ring);
  }
  if (played_ms != nullptr) {
    *played_ms = retired_played_ms_ + (format_stored_ ? PlayedMs(bytes, format_) : 0);
  }
  if (underruns != nullptr) *underruns = retired_underruns_ + short_times;
  if (queued_blocks != nullptr) *queued_blocks = list_ != nullptr ? list_->GetDataNodeCount() : 0;
  if (queued_bytes != nullptr) *queued_bytes = ring;
  if (dropped_ms != nullptr) *dropped_ms = dropped_us_ / 1000;
  return MP_NOERROR;
}

// Under the lock: a block to the output; the end of what the output was given is noted.
int CAudioPlay::Write(DATA_NODE* node) {
  const int ret = AR_InputData(output_, node->pData, static_cast<int>(node->nDataLength));
  if (ret == MP_NOERROR) {
    const uint64_t per_second = BytesPerSecond(FormatOf(node));
    written_stamp_ = StampOf(&node->stRenderPara);
    written_us_ = per_second != 0 ? node->nDataLength * 1000000ull / per_second : 0;
    written_any_ = true;
  }
  return ret;
}

int CAudioPlay::GetOutputState(uint32_t* heard_stamp, uint32_t* queued_ms, uint64_t* played_ms) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (output_ == nullptr || !format_stored_ || !written_any_) return MP_E_ORDER;
  const uint64_t per_second = BytesPerSecond(format_);
  uint32_t ring = 0;
  uint64_t bytes = 0, underruns = 0;
  if (per_second == 0 || AR_GetQueuedBytes(output_, &ring) != 0 ||
      AR_GetPlayStatistics(output_, &bytes, &underruns) != 0) {
    return MP_E_ORDER;
  }
  // The sound heard now: the end of the last block written, less what the ring still holds.
  const uint64_t ring_us = uint64_t{ring} * 1000000 / per_second;
  const int64_t ahead_us = static_cast<int64_t>(written_us_) - static_cast<int64_t>(ring_us);
  if (queued_ms != nullptr) *queued_ms = static_cast<uint32_t>(ring_us / 1000);
  if (heard_stamp != nullptr) {
    *heard_stamp = written_stamp_ + static_cast<uint32_t>(static_cast<int32_t>(ahead_us / 1000));
  }
  if (played_ms != nullptr) *played_ms = retired_played_ms_ + PlayedMs(bytes, format_);
  return MP_NOERROR;
}

int CAudioPlay::InitAudioRenderer(const _WAVE_INFO_TAG& format) {
  RetireOutput();
  output_set_up_ = false;
  int out_engine;
  switch (engine_) {
    case 1:
    case 5:
      out_engine = 0;
      break;
    case 2:
      out_engine = 1;
      break;
    case 3:
      out_engine = 2;
      break;
    case 4:
      out_engine = 3;
      break;
    default:
      return MP_E_PARAMETER;
  }
  if (AR_CreateHandle(&output_, out_engine == 1 ? view_ : nullptr, port_, out_engine) != 0 ||
      output_ == nullptr) {
    output_ = nullptr;
    return MP_E_ALLOC;
  }
  _SOUNDCARDINFO_* devices = nullptr;
  uint32_t count = 0;
  if (AR_QueryDevice(&output_, &devices, &count) != 0 || count == 0) {
    AR_DestroyHandle(&output_);
    return kSetupFailed;
  }
  format_ = format;
  format_stored_ = true;
  bool ok = AR_SetInitAudiounitMode(output_, unit_mode_) == 0 &&
            AR_SetInitAudioSession(output_, init_session_) == 0;
  if (ok && category_set_) ok = AR_SetAudioSessionCategory(output_, category_) == 0;
  ok = ok && AR_SetParam(output_, &format_, 0) == 0 && AR_Play(output_) == 0 &&
       AR_SetVolume(output_, volume_) == 0 &&
       AR_RegisterAudioDataCallBack(output_, play_handle_, PcmTrampoline, this) == 0;
  if (!ok) {
    // A half-made output would refuse every block: the next block sets up again.
    AR_DestroyHandle(&output_);
    return kSetupFailed;
  }
  if (dump_on_ != 0) AR_SwitchToWriteData(output_, dump_on_, dump_kind_);
  ReleaseAlgorithmResource();
  ++setups_;
  return MP_NOERROR;
}

void CAudioPlay::CreateInstances(const _WAVE_INFO_TAG& f, uint32_t length) {
  const uint32_t channels = f.nChannels;
  const uint32_t per_channel = channels != 0 ? length / (2 * channels) : 0;
  auto make_whole = [&](std::vector<Instance>& set, int kind, uint32_t extra,
                        std::vector<_APA_KEY_PARAM_> keys) {
    if (AllReady(set)) return;
    set.assign(1, Instance{});
    _APA_AUDIO_INFO_ info{channels, f.nSamplesPerSec, f.wBitsPerSample, length / 2, {}};
    if (!set[0].Build(kind, info, extra, keys, length + 2112)) set.clear();
    if (kind == kHs && !set.empty()) {
      hs_created_[0] = hs_on_, hs_created_[1] = hs_notch_, hs_created_[2] = hs_time_;
    }
  };
  auto make_per_channel = [&](std::vector<Instance>& set, int kind,
                              std::vector<_APA_KEY_PARAM_> keys) {
    if (AllReady(set) || channels == 0) return;
    set.assign(channels, Instance{});
    const uint32_t samples = channels == 1 ? length / 2 : per_channel;
    _APA_AUDIO_INFO_ info{1, f.nSamplesPerSec, 16, samples, {}};
    for (Instance& i : set) {
      if (!i.Build(kind, info, 0, keys, length + 2048)) {
        for (Instance& j : set) j.Release();
        set.clear();
        return;
      }
    }
  };
  // In the steady state every instance is ready: nothing is built or allocated.
  if (!AllReady(hs_)) {
    make_whole(hs_, kHs, 32,
               {{VEK_HS_SWITCH, hs_on_},
                {VEK_HS_PERSISTENCE, 12288},
                {VEK_HS_DEPTH, hs_notch_},
                {VEK_HS_HOLD_TIME, hs_time_},
                {VEK_HS_PEAKS, 12}});
  }
  if (!AllReady(anr_)) {
    make_per_channel(anr_, kAnr, {{VEK_ANR_LEVEL, anr_level_}, {VEK_ANR_ENABLE, anr_on_}});
  }
  if (!AllReady(alc_)) make_whole(alc_, kAlc, 2048, {});
  if (!AllReady(agc_)) {
    make_per_channel(
        agc_, kAgc,
        {{VEK_AGC_GAIN_LEVEL, agc_level_}, {VEK_AGC_NOISE_LEVEL, -90}, {VEK_AGC_LIMIT_FLAG, 1}});
  }
}

// One channel at a time through its own instance; false (data untouched) when any fails.
bool CAudioPlay::ProcessPerChannel(std::vector<Instance>& set, int kind, const uint8_t* in,
                                   uint32_t length, uint32_t channels, uint8_t* out) {
  const uint32_t n = length / (2 * channels);
  split_in_.resize(n);
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < n; ++i) {
      memcpy(&split_in_[i], in + 2 * (static_cast<size_t>(i) * channels + c), 2);
    }
    Instance& inst = set[c];
    uint32_t produced;
    if (kind == kAnr) {
      VEK_ANR_PROC_IN pin{split_in_.data()};
      VEK_ANR_PROC_OUT pout{inst.out, 0, {}};
      if (VEK_ANR_Process(inst.handle, &pin, sizeof pin, &pout, sizeof pout) != kLibOk) {
        return false;
      }
      produced = static_cast<uint32_t>(pout.data_len);
    } else {
      VEK_AGC_PROC_IN pin{split_in_.data()};
      VEK_AGC_PROC_OUT pout{};
      pout.data = inst.out;
      if (VEK_AGC_Process(inst.handle, &pin, sizeof pin, &pout, sizeof pout) != kLibOk) {
        return false;
      }
      produced = static_cast<uint32_t>(pout.data_len) / 2;
    }
    if (produced != n) return false;
    for (uint32_t i = 0; i < n; ++i) {
      memcpy(out + 2 * (static_cast<size_t>(i) * channels + c), &inst.out[i], 2);
    }
  }
  return true;
}

void CAudioPlay::Process(uint8_t*& data, uint32_t& length, uint32_t channels) {
  auto run_agc = [&](const char* note) {
    PLAYQ7_LOG::Notify(port_, 1, 6, 0, note);
    if (channels == 1) {
      VEK_AGC_PROC_IN pin{reinterpret_cast<const int16_t*>(data)};
      VEK_AGC_PROC_OUT pout{};
      pout.data = agc_[0].out;
      if (VEK_AGC_Process(agc_[0].handle, &pin, sizeof pin, &pout, sizeof pout) == kLibOk) {
        data = reinterpret_cast<uint8_t*>(agc_[0].out);
        length = static_cast<uint32_t>(pout.data_len);
      }
      return;
    }
    joined_[1].resize(length);
    if (ProcessPerChannel(agc_, kAgc, data, length, channels, joined_[1].data())) {
      data = joined_[1].data();
    }
  };
  if (AllReady(anr_) && anr_on_ != 0) {
    Dump(kBeforeAnr, data, length);
    bool ok;
    if (channels == 1) {
      VEK_ANR_PROC_IN pin{reinterpret_cast<const int16_t*>(data)};
      VEK_ANR_PROC_OUT pout{anr_[0].out, 0, {}};
      ok = VEK_ANR_Process(anr_[0].handle, &pin, sizeof pin, &pout, sizeof pout) == kLibOk;
      if (ok) {
        data = reinterpret_cast<uint8_t*>(anr_[0].out);
        length = static_cast<uint32_t>(pout.data_len) * 2;
      }
    } else {
      joined_[0].resize(length);
      ok = ProcessPerChannel(anr_, kAnr, data, length, channels, joined_[0].data());
      if (ok) data = joined_[0].data();
    }
    if (ok) {
      Dump(kAfterAnr, data, length);
    } else {
      PLAYQ7_LOG::Notify(port_, 1, 6, 0, "Zozorudiv audio play anr process err");
    }
  }
  const bool agc_on = AllReady(agc_) && agc_on_ != 0;
  if (AllReady(hs_) && AllReady(alc_)) {
    if (hs_on_ != 0) {
      PLAYQ7_LOG::Notify(port_, 1, 6, 0, "Zozorudiv audio play process 1...");
      VEK_HS_PROC_IN pin{reinterpret_cast<const int16_t*>(data)};
      hs_[0].hs_out.data = hs_[0].out;
      if (VEK_HS_Process(hs_[0].handle, &pin, sizeof pin, &hs_[0].hs_out, sizeof hs_[0].hs_out) ==
          kLibOk) {
        data = reinterpret_cast<uint8_t*>(hs_[0].out);
        length = static_cast<uint32_t>(hs_[0].hs_out.data_len) * 2;
      }
    }
    if (agc_on) run_agc("Zozorudiv audio play process 2...");
    Dump(kBeforeAlc, data, length);
    if (VEK_ALC_Process(alc_[0].handle, reinterpret_cast<const int16_t*>(data),
                        static_cast<int32_t>(length), alc_[0].out,
                        static_cast<int32_t>(instance_length_)) == kLibOk) {
      data = reinterpret_cast<uint8_t*>(alc_[0].out);
      length = instance_length_;
      Dump(kAfterAlc, data, length);
    } else {
      PLAYQ7_LOG::Notify(port_, 1, 6, 0, "Zozorudiv audio play alc process err");
    }
    return;
  }
  if (agc_on) run_agc("Zozorudiv audio play process 3...");
  if (AllReady(alc_)) {
    PLAYQ7_LOG::Notify(port_, 1, 6, 0, "Zozorudiv audio play process 4...");
    if (VEK_ALC_Process(alc_[0].handle, reinterpret_cast<const int16_t*>(data),
                        static_cast<int32_t>(length), alc_[0].out,
                        static_cast<int32_t>(length)) == kLibOk) {
      data = reinterpret_cast<uint8_t*>(alc_[0].out);
    }
  }
}

int CAudioPlay::InputData(uint8_t* pcm, uint32_t length, void* format_record) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (pcm == nullptr || format_record == nullptr || length == 0) return MP_E_PARAMETER;
  _WAVE_INFO_TAG f;
  memcpy(&f, format_record, sizeof f);
  // A zero rate cannot be played or timed.
  if (f.nSamplesPerSec == 0) return MP_E_PARAMETER;
  if (!need_init_ && (!format_stored_ || f.nChannels != format_.nChannels ||
                      f.nSamplesPerSec != format_.nSamplesPerSec ||
                      f.nAvgBytesPerSec != format_.nAvgBytesPerSec)) {
    need_init_ = true;
  }
  if (need_init_) {
    const int ret = InitAudioRenderer(f);
    if (ret != MP_NOERROR) return ret;
    need_init_ = false;
    output_set_up_ = true;
  }
  if (length != instance_length_ || f.nChannels != instance_channels_) {
    ReleaseAlgorithmResource();
    instance_length_ = length;
    instance_channels_ = f.nChannels;
  }
  CreateInstances(f, length);
  if (AllReady(alc_)) alc_[0].Set(kAlc, VEK_ALC_VOLUME, alc_level_);
  for (Instance& i : agc_) i.Set(kAgc, VEK_AGC_GAIN_LEVEL, agc_level_);
  if (list_ == nullptr) {
    const uint64_t ms = static_cast<uint64_t>(length) * 1000 / (2ull * f.nSamplesPerSec);
    const int count = ms <= 50 ? 15 : 5;
    list_ = new (std::nothrow) CDataCtrl(count, length, 0, 0, DATA_LIST_AUDIO);
    if (list_ == nullptr || list_->InitRecordList(0) != MP_NOERROR) {
      delete list_;
      list_ = nullptr;
      return MP_E_ALLOC;
    }
    const uint64_t per_second = uint64_t{f.nSamplesPerSec} * f.nChannels * (f.wBitsPerSample / 8);
    stall_hold_ = kLeastStallHold;
    if (per_second != 0) {
      stall_hold_ = std::max<std::chrono::microseconds>(
          std::chrono::microseconds(uint64_t{length} * count * 1000000 / per_second), stall_hold_);
    }
  }
  // The block the full list refused, offered again, is no sign of a stream going on: a player
  // whose clock stands still would offer it for ever.
  if (!refused_.pending || !SameAsRefused(pcm, length, f)) {
    last_input_ = std::chrono::steady_clock::now();
  }
  SettleRefusal(pcm, length, f);
  if (paused_ != 0) {
    Drop(length, f);
    return MP_NOERROR;
  }
  int ret = MP_NOERROR;
  if (list_->GetSpareNodeCount() == 0) {
    PLAYQ7_LOG::Notify(port_, 1, 3, 4, "Zozorudiv audio data list is full, might block video");
    ret = MP_E_BUF_FULL;
    refused_ = Refused{true, Stamp64(f), length, Fnv1a(pcm, length), f};
  } else {
    uint8_t* data = pcm;
    uint32_t len = length;
    Process(data, len, f.nChannels != 0 ? f.nChannels : 1);
    ret = list_->InputMainData(data, len, nullptr, 0, DATA_NODE_COPY,
                               reinterpret_cast<const RENDER_PARA*>(&f));
    if (ret != MP_NOERROR) {
      Drop(length, f);
      PLAYQ7_LOG::Notify(port_, 2, 3, 0,
                         "Zozorudiv audio play m_pcDataList add data fail mpRet=", ret);
    }
  }
  if ((display_mode_ == 1 || sync_audio_ == 0) && paused_ == 0) RenderData(0);
  return ret;
}

int CAudioPlay::RenderData(int) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (list_ == nullptr) return MP_E_ORDER;
  DATA_NODE* node = list_->GetDataNode();
  if (node == nullptr) return MP_NOERROR;
  if (output_ == nullptr) {
    Drop(node->nDataLength, FormatOf(node));
    list_->CommitRead();
    return MP_NOERROR;
  }
  const int ret = Write(node);
  if (ret == MP_NOERROR) {
    list_->CommitRead();
  } else if (ret == MP_E_LIST_FULL_EX) {
    PLAYQ7_LOG::Notify(port_, 2, 6, 0, "Zozorudiv audio play AR_InputData MP_E_AUDIOOVER");
    if (stream_mode_ == 0) {
      DropRing();
      AR_EmptyBuffer(output_);
      if (Write(node) != MP_NOERROR) {
        Drop(node->nDataLength, FormatOf(node));
      }
      list_->CommitRead();
    }
  } else if (stream_mode_ == 0) {
    const uint32_t stamp = StampOf(&node->stRenderPara);
    Drop(node->nDataLength, FormatOf(node));
    list_->CommitRead();
    PLAYQ7_LOG::Notify(port_, 2, 6, 0, "Zozorudiv audio play throw frame time:", stamp,
                       ",nRet:", ret);
  }
  return MP_NOERROR;
}

int CAudioPlay::PushRemainData() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (list_ == nullptr) return MP_E_ORDER;
  DATA_NODE* node = list_->GetDataNode();
  if (node == nullptr || output_ == nullptr) return MP_NOERROR;
  if (Write(node) == MP_NOERROR) {
    list_->CommitRead();
  }
  return MP_E_FILE_END;
}

// Under the lock, from the player's clock poll. Only a stream that was playing: before its first
// sound the player may still wait for its first picture. The blocks go in order and no faster than
// the output plays them (two blocks ahead), so that the stream, should it come back, finds the
// output as the clock left it.
void CAudioPlay::ReleaseHeldAfterStall() {
  if (list_ == nullptr || output_ == nullptr || paused_ != 0 || sound_closed_ != 0) return;
  if (std::chrono::steady_clock::now() - last_input_ < stall_hold_) return;
  uint64_t played = 0, underruns = 0;
  if (retired_played_ms_ == 0 &&
      (AR_GetPlayStatistics(output_, &played, &underruns) != 0 || played == 0)) {
    return;
  }
  while (DATA_NODE* node = list_->GetDataNode()) {
    uint32_t queued = 0;
    if (AR_GetQueuedBytes(output_, &queued) != 0 || queued >= 2 * node->nDataLength) return;
    if (Write(node) != MP_NOERROR) return;
    list_->CommitRead();
  }
}

int CAudioPlay::GetTimeStamp(uint32_t& time, float&) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (list_ == nullptr) return MP_E_NO_PROXY;
  ReleaseHeldAfterStall();
  DATA_NODE* node = list_->GetDataNode();
  if (node == nullptr) return MP_E_BUF_FULL;
  time = StampOf(&node->stRenderPara);
  return MP_NOERROR;
}

int CAudioPlay::GetNodeCount(uint32_t* used, uint32_t* free_nodes) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (list_ == nullptr) return MP_E_NO_PROXY;
  if (used != nullptr) *used = list_->GetDataNodeCount();
  if (free_nodes != nullptr) *free_nodes = list_->GetSpareNodeCount();
  return MP_NOERROR;
}

void CAudioPlay::ThrowOneFrameData() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (list_ == nullptr) return;
  if (const DATA_NODE* node = list_->GetDataNode()) {
    Drop(node->nDataLength, FormatOf(node));
    list_->CommitRead();
  }
}

int CAudioPlay::GetBufferValue(_MP_BUFFER_ kind, uint32_t* value) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (value == nullptr || list_ == nullptr) return MP_E_PARAMETER;
  if (kind == MP_BUFFER_AUDIO_DISPLAY) {
    *value = list_->GetEleCount();
  } else if (kind == MP_BUFFER_AUDIO_WAITING) {
    *value = list_->GetDataNodeCount();
  } else {
    return MP_E_PARAMETER;
  }
  return MP_NOERROR;
}

// The list's size follows the block duration; kind 4 is accepted without effect.
int CAudioPlay::SetBufferValue(_MP_BUFFER_ kind, uint32_t) {
  return kind == MP_BUFFER_AUDIO_DISPLAY ? MP_NOERROR : MP_E_PARAMETER;
}

int CAudioPlay::ClearBuffer(_MP_BUFFER_ kind) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (kind != MP_BUFFER_AUDIO_DISPLAY) return MP_E_PARAMETER;
  DropList();
  if (list_ != nullptr) list_->ClearBufferList();
  DropRing();
  if (output_ != nullptr) AR_EmptyBuffer(output_);
  return MP_NOERROR;
}

int CAudioPlay::ResetModual() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (list_ != nullptr) {
    DropList();
    list_->ClearBufferList();
    list_->ClearHandNode();
    delete list_;
    list_ = nullptr;
  }
  return MP_NOERROR;
}

int CAudioPlay::OpenSound() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (output_set_up_ && output_ != nullptr) {
    AR_RestartAudioUnit(output_);
  } else {
    need_init_ = true;
  }
  if (sound_closed_ != 0 && category_set_ && output_ != nullptr) {
    AR_ResetAudioSessionCategory(output_);
  }
  paused_ = 0;
  sound_closed_ = 0;
  return MP_NOERROR;
}

int CAudioPlay::CloseSound() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  paused_ = 1;
  sound_closed_ = 1;
  return MP_NOERROR;
}

int CAudioPlay::PauseSound(int flag) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  paused_ = flag;
  if (output_ == nullptr) return MP_E_ORDER;
  const int ret = flag == 1 ? AR_Stop(output_) : AR_Play(output_);
  return ret == 0 ? MP_NOERROR : kSetupFailed;
}

int CAudioPlay::SetVolume(uint16_t volume) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  volume_ = volume;
  if (output_ == nullptr || AR_SetVolume(output_, volume) != 0) return MP_E_ORDER;
  return MP_NOERROR;
}

int CAudioPlay::GetVolume(uint16_t* volume) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  if (output_ == nullptr || AR_GetVolume(output_, volume) != 0) return MP_E_ORDER;
  return MP_NOERROR;
}

int CAudioPlay::SetInitAudioSession(int flag) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  init_session_ = flag;
  if (output_ == nullptr || AR_SetInitAudioSession(output_, flag) != 0) return MP_E_ORDER;
  return MP_NOERROR;
}

int CAudioPlay::SetInitAudiounitMode(int flag) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  unit_mode_ = flag;
  if (output_ == nullptr || AR_SetInitAudiounitMode(output_, flag) != 0) return MP_E_ORDER;
  return MP_NOERROR;
}

int CAudioPlay::SetAudioSessionCategory(int category) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  category_ = category;
  category_set_ = true;
  if (output_ == nullptr || AR_SetAudioSessionCategory(output_, category) != 0) {
    return MP_E_ORDER;
  }
  return MP_NOERROR;
}

int CAudioPlay::AdjustWaveAudio(long wave) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  alc_level_ = static_cast<int>(std::clamp<long>(wave / 2 + 50, 1, 100));
  return MP_NOERROR;
}

int CAudioPlay::SetAudioEngine(int) {
  if (output_ != nullptr) return MP_E_ORDER;
  engine_ = 3;
  return MP_NOERROR;
}

int CAudioPlay::GetAudioEngine(int* engine) {
  if (engine == nullptr) return MP_E_PARAMETER;
  *engine = engine_;
  return MP_NOERROR;
}

int CAudioPlay::SetStreamMode(int mode) {
  if (mode > 1) return MP_E_PARAMETER;
  stream_mode_ = mode;
  return MP_NOERROR;
}

int CAudioPlay::SetDisplayMode(int mode) {
  display_mode_ = mode;
  return MP_NOERROR;
}

int CAudioPlay::SyncToAudio(int flag) {
  sync_audio_ = flag;
  return MP_NOERROR;
}

int CAudioPlay::RegisterAudioDataCallBack(MP_AUDIO_DATA_CB callback, void* user) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  pcm_cb_ = callback;
  pcm_user_ = user;
  if (output_ == nullptr) return MP_E_ORDER;
  return AR_RegisterAudioDataCallBack(output_, play_handle_, PcmTrampoline, this);
}

int CAudioPlay::SetHSuppressParam(int on, int notch, int time) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  hs_on_ = on;
  if (on == 0) return MP_NOERROR;
  hs_notch_ = notch;
  hs_time_ = time;
  Instance* hs = AllReady(hs_) ? &hs_[0] : nullptr;
  const struct {
    int32_t key;
    int value;
    const char* failed;
  } kKeys[] = {{VEK_HS_SWITCH, on, "HS switch set failed"},
               {VEK_HS_DEPTH, notch, "HS notch set failed"},
               {VEK_HS_HOLD_TIME, time, "HS time set failed"}};
  for (const auto& k : kKeys) {
    if (hs == nullptr || !hs->Set(kHs, k.key, k.value)) {
      printf("%s\n", k.failed);
      return MP_E_PARAMETER;
    }
  }
  return MP_NOERROR;
}

int CAudioPlay::SetAGCParam(int on, int level) {
  agc_on_ = on;
  agc_level_ = level;
  return MP_NOERROR;
}

int CAudioPlay::SetANRParam(int on, int level) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  anr_on_ = on;
  anr_level_ = level;
  if (!AllReady(anr_)) return MP_NOERROR;
  for (Instance& i : anr_) {
    const bool ok = on != 0 ? i.Set(kAnr, VEK_ANR_LEVEL, level) && i.Set(kAnr, VEK_ANR_ENABLE, on)
                            : i.Set(kAnr, VEK_ANR_ENABLE, 0);
    if (!ok) return MP_E_NO_PROXY;
  }
  return MP_NOERROR;
}

int CAudioPlay::SwitchToWriteData(int on, int kind) {
  dump_on_ = on;
  dump_kind_ = kind;
  return MP_NOERROR;
}

uint32_t CAudioPlay::list_nodes() {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return list_ != nullptr ? list_->GetEleCount() : 0;
}

int CAudioPlay::ready_instances(int kind) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  const std::vector<Instance>* sets[4] = {&hs_, &anr_, &alc_, &agc_};
  int n = 0;
  for (const Instance& i : *sets[kind]) n += i.ready() ? 1 : 0;
  return n;
}

void CAudioPlay::hs_created_with(int out[3]) const {
  for (int i = 0; i < 3; ++i) out[i] = hs_created_[i];
}
