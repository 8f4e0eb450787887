/*
 * Plays PCM through an audio output unit by way of a byte ring. InitSound builds the unit and,
 * once per process, sets up the audio session; the first InputData sizes the ring and queues
 * StartUnit, after which the unit's I/O thread pulls bytes through SAudioUnitPlayCB. Three locks
 * split the state: unit_mutex_ covers the unit's life, buffer_mutex_ the ring and its counters,
 * callback_mutex_ the host's callback. ReleaseSound stops the unit and has to run before anything
 * the render callback uses goes away.
 */
#include "open_al.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "mp_types.h"
#include "pcm_dump.h"
#include "platform/audio_session.h"
#include "platform/c_audio_session.h"
#include "platform/dispatch_queue.h"
#include "playq7_log.h"

// The port API's view of the session: 1 once an output set it up, cleared when the port API
// deactivates it.
std::atomic<int> m_bInitSessionFlag{0};

namespace {

// Set by the first output that completes its set-up; never cleared in a process.
std::atomic<bool> g_session_set_up{false};

// Above this a first block would make a ring no PCM stream needs (24 blocks of ~2.8 MB).
constexpr uint64_t kMaxRingBytes = 64u << 20;

// In0 takes each block offered, In1 the blocks that fitted in the ring, and Out the bytes the unit
// took, without the silence added to them.
constexpr int kDumpIn0 = 0, kDumpIn1 = 1, kDumpOut = 2;
const char* const kDumpNames[3] = {"ZozoruDIV_AudioRender_InPCM_0_Channel%02d.pcm",
                                   "ZozoruDIV_AudioRender_InPCM_1_Channel%02d.pcm",
                                   "ZozoruDIV_AudioRender_OutPCM_Channel%02d.pcm"};

// The platform log of the output (the system log on the device).
template <typename... A>
void SystemLog(const char* format, A... args) {
  fprintf(stderr, format, args...);
  fputc('\n', stderr);
}

}  // namespace

COpenAL::COpenAL(int port) : port_(port) {
  for (int i = 0; i < 3; ++i) dump_path_[i] = PcmDumpPath(kDumpNames[i], port);
}

COpenAL::~COpenAL() {
  // Must come first: until the unit is stopped, the render callback may still be using the ring
  // and the output dump file closed below.
  ReleaseSound();
  {
    std::lock_guard<std::mutex> l(callback_mutex_);
    callback_ = nullptr;
  }
  // A write with the switch at 0 is what closes a dump file that is still open.
  for (FILE*& f : dump_file_) PcmDumpWrite(f, "", nullptr, 0, 0);
}

// Lets the next InitSound attempt the session set-up again; m_bInitSessionFlag keeps its value.
void COpenAL::ResetSessionFlagForTesting() { g_session_set_up = false; }

int COpenAL::AdjustWaveAudio(long) { return MP_E_SUPPORT; }

int COpenAL::InitSound(const WAVEFORMATEX_PCM* format) {
  if (format == nullptr) return MP_E_NO_PROXY;
  // A repeated call changes nothing, even with another format.
  if (initialised_) return MP_NOERROR;
  // The first format is copied and kept for the object's life, so an InitSound after ReleaseSound
  // builds the unit with that same format.
  if (first_format_) {
    first_format_ = false;
    sample_rate_ = format->nSamplesPerSec;
    format_ = *format;
  }
  const int ret = InitAudioUnit();
  if (ret != MP_NOERROR) return ret;
  // One attempt per process: g_session_set_up turns true even if this output was told to leave the
  // session alone or the set-up failed. m_bInitSessionFlag records actual success.
  if (!g_session_set_up) {
    if (init_session_ && InitAudioSesssionProperty() == MP_NOERROR) m_bInitSessionFlag = 1;
    g_session_set_up = true;
  }
  initialised_ = true;
  return MP_NOERROR;
}

// Builds the unit in a local variable and moves it into unit_ only after the required settings are
// accepted. Any earlier return destroys the half-made unit and leaves unit_ null, which StartUnit
// and RestartAudioUnit check for.
int COpenAL::InitAudioUnit() {
  std::lock_guard<std::mutex> l(unit_mutex_);
  if (unit_ != nullptr) {
    unit_->Stop();
    unit_->Uninitialize();
    unit_.reset();
    unit_created_ = false;
  }
  platform::AudioComponentDescription desc;
  desc.type = platform::kAudioUnitTypeOutput;
  desc.subtype = voice_processing_ ? platform::kAudioUnitSubTypeVoiceProcessingIO
                                   : platform::kAudioUnitSubTypeRemoteIO;
  desc.manufacturer = platform::kAudioUnitManufacturerApple;
  if (!platform::AudioUnit::HasComponent(desc)) {
    SystemLog("ZozoruDIV - AudioRender AudioComponentFindNext fail");
    return MP_E_ALLOC;
  }
  std::unique_ptr<platform::AudioUnit> unit;
  const int32_t status = platform::AudioUnit::New(desc, &unit);
  if (status != 0 || unit == nullptr) {
    SystemLog("new audiounit instance err :0x%0x", static_cast<unsigned>(status));
    return MP_E_ALLOC;
  }
  const uint32_t one = 1;
  // Element 0 is the bus that leads to the speaker.
  int32_t err = unit->SetProperty(platform::kAudioOutputUnitPropertyEnableIO,
                                  platform::kAudioUnitScopeOutput, 0, &one, sizeof one);
  if (err != 0) {
    SystemLog("could not AURemoteIO output err :0x%0x", static_cast<unsigned>(err));
    return MP_E_PARAMETER;
  }
  const uint32_t channels = format_.nChannels, bits = format_.wBitsPerSample;
  if (format_.nSamplesPerSec == 0 || channels == 0 || bits == 0) {
    SystemLog("InitAudioUnit stwaveinfo = null  error");
    return MP_E_PARAMETER;
  }
  platform::AudioStreamBasicDescription asbd{};
  asbd.sample_rate = static_cast<double>(format_.nSamplesPerSec);
  asbd.format_id = platform::kAudioFormatLinearPCM;
  asbd.format_flags = 12;  // signed integer, packed
  // Samples are interleaved and uncompressed, so one packet is one frame: 16-bit stereo gives 2 *
  // (16 / 8) = 4 bytes for both.
  asbd.bytes_per_packet = asbd.bytes_per_frame = channels * (bits / 8);
  asbd.frames_per_packet = 1;
  asbd.channels_per_frame = channels;
  asbd.bits_per_channel = bits;
  // The input scope of element 0 describes the data handed to the unit, not what the hardware
  // plays.
  err = unit->SetProperty(platform::kAudioUnitPropertyStreamFormat, platform::kAudioUnitScopeInput,
                          0, &asbd, sizeof asbd);
  if (err != 0) {
    // A format the unit cannot play would be played as another one: refuse it here.
    SystemLog("InitAudioUnit stream format err :0x%0x", static_cast<unsigned>(err));
    return MP_E_PARAMETER;
  }
  platform::AURenderCallbackStruct cb;
  cb.input_proc = &COpenAL::SAudioUnitPlayCB;
  // The unit holds a bare pointer to this object and no reference, so it must be stopped before
  // the object is freed.
  cb.input_proc_ref_con = this;
  unit->SetProperty(platform::kAudioUnitPropertySetRenderCallback, platform::kAudioUnitScopeGlobal,
                    0, &cb, sizeof cb);
  unit_ = std::move(unit);
  unit_created_ = true;
  // Allows StartUnit to act again after an earlier ReleaseSound.
  released_ = false;
  return MP_NOERROR;
}

// Fails only if the category or the speaker override is refused; the other failures are printed or
// passed over. That matters for AudioSessionInitialize, which reports an error when the process
// has already initialised the session, as on a repeated call from
// ResetExternalAudioSessionCategory.
int COpenAL::InitAudioSesssionProperty() {
  if (platform::AudioSessionInitialize(nullptr, nullptr, nullptr, nullptr) != 0) {
    printf("AudioSessionInitialize fail\n");
  }
  const uint32_t category =
      category_given_ ? category_ : platform::kAudioSessionCategory_PlayAndRecord;
  if (category == platform::kAudioSessionCategory_PlayAndRecord) {
    SystemLog("internal set category kAudioSessionCategory_PlayAndRecord");
  } else if (category == platform::kAudioSessionCategory_MediaPlayback) {
    SystemLog("internal set category kAudioSessionCategory_MediaPlayback");
  } else {
    SystemLog("internal set category kAudioSessionCategory--error");
  }
  int32_t err = platform::AudioSessionSetProperty(platform::kAudioSessionProperty_AudioCategory,
                                                  sizeof category, &category);
  if (err != 0) return err;
  const uint32_t one = 1;
  platform::AudioSessionSetProperty(
      platform::kAudioSessionProperty_OverrideCategoryEnableBluetoothInput, sizeof one, &one);
  // Play-and-record sends sound to the phone's receiver by default, hence the override; the
  // playback category already uses the speaker.
  if (category == platform::kAudioSessionCategory_PlayAndRecord) {
    err = platform::AudioSessionSetProperty(
        platform::kAudioSessionProperty_OverrideCategoryDefaultToSpeaker, sizeof one, &one);
    if (err != 0) return err;
  }
  if (platform::AudioSessionSetActive(true) != 0) printf("AudioSessionSetActive failed\n");
  return MP_NOERROR;
}

int COpenAL::PlaySound(const void* data, uint32_t length) {
  // This flag is shared by the whole process, so another output may have set it; InputData still
  // checks that this one is initialised.
  if (!g_session_set_up) return MP_E_NO_PROXY;
  if (data == nullptr) return MP_E_PARAMETER;
  return InputData(static_cast<const uint8_t*>(data), length);
}

// Runs later on a global queue, possibly after ReleaseSound, so released_ and unit_ are checked
// under the lock. The writer has moved on by then, so failures can only be logged.
void COpenAL::StartUnit() {
  std::lock_guard<std::mutex> l(unit_mutex_);
  if (released_ || unit_ == nullptr) return;
  int32_t status = unit_->Initialize();
  if (status != 0) SystemLog("ZozoruDIV - AudioUnitInitialize failed, status = %d", status);
  status = unit_->Start();
  if (status != 0) SystemLog("ZozoruDIV - AudioOutputUnitStart failed, status = %d", status);
}

// Blocks must come from one thread at a time: ring_ and start_dispatched_ are tested here without
// a lock.
int COpenAL::InputData(const uint8_t* data, unsigned long length) {
  if (!initialised_ || paused_) return MP_E_NO_PROXY;
  if (data == nullptr || length == 0) return MP_E_PARAMETER;
  // The capped value is for the dumps and the host's callback, which take an int; the ring
  // arithmetic uses length itself.
  const int len = static_cast<int>(std::min<unsigned long>(length, 0x7FFFFFFF));
  PcmDumpWrite(dump_file_[kDumpIn0], dump_path_[kDumpIn0], data, len, dump_on_);
  if (ring_ == nullptr) {
    // The first block fixes the ring size for good: 639 bytes give 5120, 640 bytes give 24 * 640 =
    // 15360. The product is taken in 64 bits before it is held against the limit. Either way the
    // first block fits.
    const uint64_t size = length < 640 ? 5120 : 24 * static_cast<uint64_t>(length);
    if (size > kMaxRingBytes) return MP_E_ALLOC;
    std::unique_ptr<uint8_t[]> ring(new (std::nothrow) uint8_t[size]);
    if (ring == nullptr) return MP_E_ALLOC;
    // The allocation is done before locking, so the I/O thread waits only for the pointer and
    // positions to change together.
    std::lock_guard<std::mutex> l(buffer_mutex_);
    ring_ = std::move(ring);
    ring_size_ = static_cast<uint32_t>(size);
    read_ = write_ = 0;
  }
  if (!start_dispatched_) {
    start_dispatched_ = true;
    // The task holds its own reference, so the output outlives its owner until StartUnit has run.
    // This needs the object to be held by a shared_ptr, as CAudioManager does.
    std::shared_ptr<COpenAL> self = shared_from_this();
    platform::DispatchQueue::Global()->Async([self] { self->StartUnit(); });
  }
  {
    std::lock_guard<std::mutex> l(buffer_mutex_);
    int64_t free_bytes = static_cast<int64_t>(read_) - write_;
    // Equal positions mean an empty ring, so the whole size is free.
    if (free_bytes <= 0) free_bytes += ring_size_;
    // A block that would exactly fill the ring is refused, as write_ would meet read_ and the ring
    // would look empty. With 5120 bytes, 320-byte blocks and nothing taken, 15 fit (4800); the
    // 16th finds 320 free and is refused. Nothing is copied, so the caller can offer the same
    // block again.
    if (static_cast<int64_t>(length) >= free_bytes) {
      PLAYQ7_LOG::Notify(port_, 2, 6, 0, "Zozorudiv audio render MP_E_AUDIOOVER");
      return MP_E_LIST_FULL_EX;
    }
    const uint32_t n = static_cast<uint32_t>(length);
    // Splits the copy at the ring's end. With size 5120, write_ at 5000 and 320 bytes, 120 go to
    // the end, 200 to the start, and write_ becomes 200.
    const uint32_t first = std::min(n, ring_size_ - write_);
    memcpy(ring_.get() + write_, data, first);
    memcpy(ring_.get(), data + first, n - first);
    write_ = (write_ + n) % ring_size_;
    // Counted when sound resumes, so a gap spanning several periods counts once and the silence
    // after the last block does not count.
    if (short_since_write_) {
      ++underruns_;
      short_since_write_ = false;
    }
  }
  PcmDumpWrite(dump_file_[kDumpIn1], dump_path_[kDumpIn1], data, len, dump_on_);
  // Called outside the lock: the host's callback may register another one, or none.
  AR_AUDIO_DATA_CB callback;
  void* user;
  void* play_handle;
  {
    std::lock_guard<std::mutex> l(callback_mutex_);
    callback = callback_;
    user = callback_user_;
    play_handle = play_handle_;
  }
  if (callback != nullptr) {
    callback(play_handle, reinterpret_cast<const char*>(data), len,
             static_cast<int>(format_.nSamplesPerSec), user, 1);
  }
  return MP_NOERROR;
}

int32_t COpenAL::SAudioUnitPlayCB(void* context, uint32_t*, const platform::AudioTimeStamp*,
                                  uint32_t, uint32_t, platform::AudioBufferList* data) {
  if (context == nullptr) return MP_E_HANDLE;
  if (data == nullptr) return MP_E_PARAMETER;
  return static_cast<COpenAL*>(context)->AudioUnitPlayDataProcess(data);
}

// On the audio I/O thread: copies and zero-fills only; waits for nothing but the buffer mutex.
int COpenAL::AudioUnitPlayDataProcess(platform::AudioBufferList* list) {
  // Only the first buffer is filled, which is enough for interleaved samples.
  if (list->number_buffers == 0 || list->buffers[0].data == nullptr) return MP_NOERROR;
  uint8_t* out = static_cast<uint8_t*>(list->buffers[0].data);
  const uint32_t wanted = list->buffers[0].data_byte_size;
  uint32_t copied = 0;
  {
    std::lock_guard<std::mutex> l(buffer_mutex_);
    if (ring_ != nullptr) {
      // Here equal positions give 0 bytes, the reverse of the writer's view. With size 5120, read_
      // at 5000 and write_ at 200, the sum is -4800 + 5120 = 320.
      int64_t available = static_cast<int64_t>(write_) - read_;
      if (available < 0) available += ring_size_;
      copied = static_cast<uint32_t>(std::min<int64_t>(available, wanted));
      const uint32_t first = std::min(copied, ring_size_ - read_);
      memcpy(out, ring_.get() + read_, first);
      memcpy(out + first, ring_.get(), copied - first);
      read_ = (read_ + copied) % ring_size_;
      played_bytes_ += copied;
      // Silence before the first byte has been played is not a gap, hence the test on
      // played_bytes_.
      if (copied < wanted && played_bytes_ > 0) short_since_write_ = true;
    }
  }
  // Also covers the time before the ring exists, when copied is 0 and the whole period is silence.
  if (copied < wanted) memset(out + copied, 0, wanted - copied);
  // Read once, so the test and the write agree. An open file gets one more call after the switch
  // goes off, which closes it.
  const int on = dump_on_;
  if (on != 0 || dump_file_[kDumpOut] != nullptr) {
    PcmDumpWrite(dump_file_[kDumpOut], dump_path_[kDumpOut], out, static_cast<int>(copied), on);
  }
  return MP_NOERROR;
}

int COpenAL::Clear() {
  std::lock_guard<std::mutex> l(buffer_mutex_);
  // Equal positions empty the ring without freeing it; the lock keeps the I/O thread from seeing
  // one position moved and the other not.
  read_ = write_ = 0;
  return MP_NOERROR;
}

int COpenAL::PauseSound(int paused) {
  // Tested by InputData alone; the render callback does not look at it.
  paused_ = paused != 0;
  return MP_NOERROR;
}

int COpenAL::SetVolume(uint16_t volume) {
  volume_ = volume;
  return MP_NOERROR;
}

int COpenAL::GetVolume(uint16_t* volume) {
  if (volume == nullptr) return MP_E_PARAMETER;
  *volume = volume_;
  return MP_NOERROR;
}

int COpenAL::RegisterAudioDataCallBack(void* play_handle, AR_AUDIO_DATA_CB callback, void* user) {
  // The three fields change together, so a writer cannot pair one callback with another's user
  // pointer. A null callback unregisters. A writer that copied the old set just before may still
  // call it after this returns, so the old user pointer must stay valid that long.
  std::lock_guard<std::mutex> l(callback_mutex_);
  callback_ = callback;
  callback_user_ = user;
  play_handle_ = play_handle;
  return MP_NOERROR;
}

int COpenAL::SwitchToWriteData(int on, int kind) {
  dump_on_ = on;
  dump_kind_ = kind;
  return MP_NOERROR;
}

int COpenAL::SetInitAudiounitMode(int voice_processing) {
  voice_processing_ = voice_processing != 0;
  return MP_NOERROR;
}

int COpenAL::SetInitAudioSession(int on) {
  init_session_ = on != 0;
  return MP_NOERROR;
}

int COpenAL::SetAudioSessionCategory(int category) {
  // Only remembered here; it reaches the session at the next InitAudioSesssionProperty.
  category_ = category != 0 ? platform::kAudioSessionCategory_PlayAndRecord
                            : platform::kAudioSessionCategory_MediaPlayback;
  category_given_ = true;
  return MP_NOERROR;
}

int COpenAL::ResetExternalAudioSessionCategory() {
  uint32_t current = 0;
  switch (platform::AudioSession::Shared().category()) {
    case platform::AudioSessionCategory::kPlayAndRecord:
      current = platform::kAudioSessionCategory_PlayAndRecord;
      break;
    case platform::AudioSessionCategory::kPlayback:
      current = platform::kAudioSessionCategory_MediaPlayback;
      break;
    default:
      break;
  }
  // Categories other than the two above count as 0, and so does having none given. A session in
  // play-and-record with none given therefore differs and is set again, while two zeros leave the
  // session alone.
  const uint32_t remembered = category_given_ ? category_ : 0;
  if (current != remembered) {
    SystemLog("current session category not same with extern set category ");
    InitAudioSesssionProperty();
  }
  return MP_NOERROR;
}

// Reuses the same unit, so its stream format stays and only the callback is set again. The lock
// keeps this sequence from mixing with StartUnit or ReleaseSound.
int COpenAL::RestartAudioUnit() {
  std::lock_guard<std::mutex> l(unit_mutex_);
  if (unit_ == nullptr) return MP_NOERROR;
  unit_->Stop();
  unit_->Uninitialize();
  platform::AURenderCallbackStruct cb;
  cb.input_proc = &COpenAL::SAudioUnitPlayCB;
  cb.input_proc_ref_con = this;
  unit_->SetProperty(platform::kAudioUnitPropertySetRenderCallback, platform::kAudioUnitScopeGlobal,
                     0, &cb, sizeof cb);
  int32_t status = unit_->Initialize();
  if (status != 0) SystemLog("ZozoruDIV - AudioUnitInitialize failed, status = %d", status);
  status = unit_->Start();
  if (status != 0) SystemLog("ZozoruDIV - AudioOutputUnitStart failed, status = %d", status);
  return MP_NOERROR;
}

void COpenAL::ReleaseSound() {
  // Held while Stop() waits for the I/O thread, so the render callback must never take
  // unit_mutex_, or both would wait forever.
  std::lock_guard<std::mutex> l(unit_mutex_);
  // Set even when there is no unit, so that a StartUnit still queued does nothing. A second call
  // finds unit_ null and is harmless, which the destructor relies on after the manager has already
  // released the output.
  released_ = true;
  if (unit_ != nullptr) {
    // Stop() returns only once the I/O thread has left the render callback.
    unit_->Stop();
    unit_->Uninitialize();
    unit_.reset();
  }
  unit_created_ = false;
  initialised_ = false;
}

void COpenAL::Statistics(uint64_t* played_bytes, uint64_t* underruns) {
  // One lock for both values, so they belong to the same moment; either pointer may be null.
  std::lock_guard<std::mutex> l(buffer_mutex_);
  if (played_bytes != nullptr) *played_bytes = played_bytes_;
  if (underruns != nullptr) *underruns = underruns_;
}

uint32_t COpenAL::ring_size() {
  std::lock_guard<std::mutex> l(buffer_mutex_);
  return ring_size_;
}

uint32_t COpenAL::queued_bytes() {
  std::lock_guard<std::mutex> l(buffer_mutex_);
  int64_t available = static_cast<int64_t>(write_) - read_;
  // A negative difference means the writer has wrapped past the ring's end and the reader has not.
  if (available < 0) available += ring_size_;
  return static_cast<uint32_t>(available);
}
