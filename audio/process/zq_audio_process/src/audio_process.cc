/*
 * Runs the record and play ends: bytes fed in are queued, cut into frames, passed through the
 * switched-on modules and then given to a callback or an output buffer. Init sets an end up, after
 * which Open and SetParam switch and tune its modules; the input buffer, the frame and the worker
 * come into being with the first data. Without a worker the whole path runs inside the feeding
 * call; with one, that call only queues and wakes. Each end has a mutex of its own around its
 * processing, while both ends share the four module objects and the debug settings.
 */
#include "audio_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

namespace ZQ_APM {

namespace {

bool AcceptedRate(int32_t rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 22050:
    case 32000:
    case 44100:
    case 48000:
    case 192000:
    case 352000:
      return true;
    default:
      return false;
  }
}

bool ValidFormat(const AUDIO_FORMAT* f) {
  return f != nullptr && f->channels == 1 && AcceptedRate(f->sample_rate);
}

// 16 ms of 16-bit mono, or 10 ms where the rate is not a multiple of 16.
int FrameBytes(int32_t rate) {
  // 8000 Hz gives 8000 * 16 * 2 / 1000 = 256 bytes; 44100 is not divisible by 16, so it takes 10
  // ms and gives 882 bytes.
  const int ms = rate % 16 == 0 ? 16 : 10;
  return static_cast<int>(static_cast<int64_t>(rate) * ms * 2 / 1000);
}

// The ends an END_TYPE names: bit 0 record, bit 1 play.
int EndMask(int end_type) {
  // An unknown value gives 0, which both initialisation checks turn into APM_ERR_STATE, so code
  // after such a check has at least one bit set.
  return end_type == RECORD_END ? 1 : end_type == PLAY_END ? 2 : end_type == BOTH_END ? 3 : 0;
}

// The order has to match the modules array in RunChain, which uses one index for both.
constexpr const char* kModuleNames[3] = {"Anr", "Agc", "Alc"};

}  // namespace

AudioProcess::AudioProcess() {
  ends_[0].tag = "Rec";
  ends_[0].quit_line = "RecEndProcess Thread quit   ";
  ends_[0].type = RECORD_END;
  ends_[1].tag = "Play";
  ends_[1].quit_line = "PlayEndProcess Thread quit  ";
  ends_[1].type = PLAY_END;
  for (End& e : ends_) {
    ZQ_InitializeMutex(&e.mutex);
    ZQ_InitializeMutex(&e.cb_mutex);
  }
}

AudioProcess::~AudioProcess() {
  // The workers must be gone first, because they use the dump files, the modules and the buffers
  // that the next two calls release; the mutexes go last for the same reason.
  ExitThread(BOTH_END);
  CloseFile();
  DeInit();
  for (End& e : ends_) {
    ZQ_DeleteMutex(&e.cb_mutex);
    ZQ_DeleteMutex(&e.mutex);
  }
}

uint32_t AudioProcess::CheckIsInited(int end_type) const {
  const int mask = EndMask(end_type);
  if (mask == 0) return APM_ERR_STATE;
  const bool ok = (!(mask & 1) || ends_[0].inited) && (!(mask & 2) || ends_[1].inited);
  return ok ? APM_OK : APM_ERR_STATE;
}

// Fails for a valid end type only when every named end is already set up. BOTH_END therefore
// passes with one end running, and Init then sets up just the other.
uint32_t AudioProcess::CheckIsNotInited(int end_type) const {
  const int mask = EndMask(end_type);
  if (mask == 0) return APM_ERR_STATE;
  const bool all = (!(mask & 1) || ends_[0].inited) && (!(mask & 2) || ends_[1].inited);
  return all ? APM_ERR_STATE : APM_OK;
}

// Indexes 0 to 3 follow the flag arrays in Open and IsOpen, so a change of order here has to be
// made there too.
IWrapper* AudioProcess::Module(int index) {
  switch (index) {
    case 0:
      return anr_.get();
    case 1:
      return agc_.get();
    case 2:
      return alc_.get();
    default:
      return speed_.get();
  }
}

uint32_t AudioProcess::Init(int end_type, const AUDIO_FORMAT* input, const AUDIO_FORMAT* output,
                            int threaded) {
  if (const uint32_t r = CheckIsNotInited(end_type); r != APM_OK) return r;
  if (!ValidFormat(input) || (output != nullptr && !ValidFormat(output))) return APM_ERR_PARAM;
  const int mask = EndMask(end_type);
  // A null mutex makes the lock a no-op, so only the named ends are locked. Methods that take both
  // lock record before play; the opposite order in one of them could deadlock two BOTH_END calls.
  CVekLock rec_lock(mask & 1 ? &ends_[0].mutex : nullptr);
  CVekLock play_lock(mask & 2 ? &ends_[1].mutex : nullptr);
  // The module objects serve both ends, so they are made only while neither end is set up. Making
  // them anew for the second end would destroy the state the first one is using.
  if (!ends_[0].inited && !ends_[1].inited) {
    anr_.reset(new (std::nothrow) VekAnrWrapper);
    agc_.reset(new (std::nothrow) VekAgcWrapper);
    alc_.reset(new (std::nothrow) VekAlcWrapper);
    speed_.reset(new (std::nothrow) VekAudioSpeedWrapper);
    // All four or none: once an end is set up, the other methods use these pointers without a null
    // check.
    if (!anr_ || !agc_ || !alc_ || !speed_) {
      anr_.reset();
      agc_.reset();
      alc_.reset();
      speed_.reset();
      return APM_ERR_RESOURCE;
    }
  }
  for (int i = 0; i < 2; ++i) {
    End& e = ends_[i];
    // Both ends at once leave an end that already runs as it is: its buffers,
    // frame and worker were made for its formats.
    if (!(mask & (1 << i)) || e.inited) continue;
    e.in_fmt = *input;
    e.out_fmt = output != nullptr ? *output : *input;
    e.module_fmt = e.out_fmt;
    e.frame_len = FrameBytes(e.in_fmt.sample_rate);
    e.threaded = threaded != 0;
    e.inited = true;
  }
  return APM_OK;
}

uint32_t AudioProcess::Open(int end_type, MODULE_SWITCH modules) {
  if (const uint32_t r = CheckIsInited(end_type); r != APM_OK) return r;
  const int mask = EndMask(end_type);
  CVekLock rec_lock(mask & 1 ? &ends_[0].mutex : nullptr);
  CVekLock play_lock(mask & 2 ? &ends_[1].mutex : nullptr);
  const uint8_t flags[4] = {modules.anr, modules.agc, modules.alc, modules.speed};
  // Init of a module takes a single format, so BOTH_END passes the record end's.
  const AUDIO_FORMAT* format = end_type == PLAY_END ? &ends_[1].module_fmt : &ends_[0].module_fmt;
  for (int m = 0; m < 4; ++m) {
    IWrapper* w = Module(m);
    const int32_t on = flags[m] & 1;
    if (mask & 1) w->rec_switch = on;
    if (mask & 2) w->play_switch = on;
    // Init runs only when a module being switched on reports that it is not set up for this end.
    // Switching off just clears the flag and releases nothing here.
    if (on && w->CheckIsNotInited(end_type) == APM_OK) {
      if (const uint32_t r = w->Init(end_type, format); r != APM_OK) return r;
    }
  }
  return APM_OK;
}

uint32_t AudioProcess::IsOpen(int end_type, MODULE_SWITCH* modules) {
  if (modules == nullptr) return APM_ERR_PARAM;
  if (const uint32_t r = CheckIsInited(end_type); r != APM_OK) return r;
  const int mask = EndMask(end_type);
  CVekLock rec_lock(mask & 1 ? &ends_[0].mutex : nullptr);
  CVekLock play_lock(mask & 2 ? &ends_[1].mutex : nullptr);
  uint8_t* bytes[4] = {&modules->anr, &modules->agc, &modules->alc, &modules->speed};
  for (int m = 0; m < 4; ++m) {
    const IWrapper* w = Module(m);
    // With BOTH_END a module counts as on only if it is on at both ends: rec_switch 1 with
    // play_switch 0 reports 0.
    const bool on = (!(mask & 1) || w->rec_switch) && (!(mask & 2) || w->play_switch);
    *bytes[m] = on ? 1 : 0;
  }
  return APM_OK;
}

uint32_t AudioProcess::SetParam(int end_type, int type, const _MODULE_PARAM* param) {
  if (param == nullptr) return APM_ERR_PARAM;
  if (const uint32_t r = CheckIsInited(end_type); r != APM_OK) return r;
  const int mask = EndMask(end_type);
  CVekLock rec_lock(mask & 1 ? &ends_[0].mutex : nullptr);
  CVekLock play_lock(mask & 2 ? &ends_[1].mutex : nullptr);
  // Only the module's own record is read: callers may pass just that.
  switch (type) {
    case ANR_CONFIG: {
      ANR_CONFIG_PARAM cfg;
      std::memcpy(&cfg, param, sizeof(cfg));
      return anr_->SetParam(end_type, &cfg);
    }
    case AGC_CONFIG: {
      AGC_CONFIG_PARAM cfg;
      std::memcpy(&cfg, param, sizeof(cfg));
      return agc_->SetParam(end_type, &cfg);
    }
    case ALC_CONFIG: {
      ALC_CONFIG_PARAM cfg;
      std::memcpy(&cfg, param, sizeof(cfg));
      return alc_->SetParam(end_type, &cfg);
    }
    case AUDIOSPEED_CONFIG: {
      AUDIOSPEED_CONFIG_PARAM cfg;
      std::memcpy(&cfg, param, sizeof(cfg));
      return speed_->SetParam(end_type, &cfg);
    }
    case AEC_CONFIG:
    case EQ_CONFIG:
      return APM_ERR_UNAVAILABLE;
    default:
      return APM_ERR_PARAM;
  }
}

uint32_t AudioProcess::GetParam(int end_type, int type, _MODULE_PARAM* param) {
  if (param == nullptr) return APM_ERR_PARAM;
  if (const uint32_t r = CheckIsInited(end_type); r != APM_OK) return r;
  const int mask = EndMask(end_type);
  CVekLock rec_lock(mask & 1 ? &ends_[0].mutex : nullptr);
  CVekLock play_lock(mask & 2 ? &ends_[1].mutex : nullptr);
  // cfg comes in by reference, so the body sees what the module stored while the first argument
  // was evaluated. On failure the caller's block stays untouched.
  auto fill = [param](uint32_t r, const auto& cfg) {
    if (r == APM_OK) std::memcpy(param, &cfg, sizeof(cfg));
    return r;
  };
  switch (type) {
    case ANR_CONFIG: {
      ANR_CONFIG_PARAM cfg{};
      return fill(anr_->GetParam(end_type, &cfg), cfg);
    }
    case AGC_CONFIG: {
      AGC_CONFIG_PARAM cfg{};
      return fill(agc_->GetParam(end_type, &cfg), cfg);
    }
    case ALC_CONFIG: {
      ALC_CONFIG_PARAM cfg{};
      return fill(alc_->GetParam(end_type, &cfg), cfg);
    }
    case AUDIOSPEED_CONFIG: {
      AUDIOSPEED_CONFIG_PARAM cfg{};
      return fill(speed_->GetParam(end_type, &cfg), cfg);
    }
    case AEC_CONFIG:
      return APM_ERR_UNAVAILABLE;
    default:
      return APM_ERR_PARAM;
  }
}

uint32_t AudioProcess::ProcessEndData(int i, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return APM_ERR_PARAM;
  End& e = ends_[i];
  if (!e.inited) return APM_ERR_STATE;
  CVekLock lock(&e.mutex);
  // Both objects are made at the first data. If either allocation fails both are dropped, so the
  // next call tries again from the start.
  if (!e.frame || !e.input) {
    e.frame.reset(new (std::nothrow) AudioFrame(static_cast<uint32_t>(e.in_fmt.sample_rate), 1,
                                                static_cast<uint32_t>(e.frame_len)));
    e.input.reset(new (std::nothrow) CycleBuf(kInputCapacity));
    if (!e.frame || !e.input) {
      e.frame.reset();
      e.input.reset();
      return APM_ERR_RESOURCE;
    }
  }
  APM_WriteFile(&e.dump[0], e.tag, "In", data, static_cast<uint32_t>(length));
  if (i == 1) last_play_len_ = length;
  if (const uint32_t r = e.input->InputData(data, static_cast<uint32_t>(length)); r != APM_OK) {
    return r;
  }
  if (!e.threaded) return EndProcess(i);
  // The worker starts only after input, frame and frame_copy exist, because WorkerLoop uses them
  // without checking.
  if (e.thread == nullptr) {
    e.frame_copy.assign(static_cast<size_t>(e.frame_len), 0);
    e.thread = ZQ_CreateThread(nullptr, i == 0 ? RecEndProcessThread : PlayEndProcessThread, this);
    if (e.thread == nullptr) return APM_ERR_RESOURCE;
  }
  { std::lock_guard<std::mutex> wake(e.wake_mutex); }  // the worker is waiting or will see the data
  e.wake.notify_one();
  // For a threaded end success means only that the data was queued; the result of the chain is not
  // reported to the caller.
  return APM_OK;
}

uint32_t AudioProcess::EndProcess(int i) {
  End& e = ends_[i];
  // This result stands if not even one frame is complete; otherwise the caller gets the chain
  // result of the last frame. With 512-byte frames, 1200 bytes run two frames and leave 176 queued
  // for the next call.
  uint32_t result = APM_ERR_NO_DATA;
  const auto len = static_cast<uint32_t>(e.frame_len);
  while (e.input->GetDataLen() >= len) {
    if (const uint32_t r = e.input->GetData(e.frame.get(), len); r != APM_OK) return r;
    result = RunChain(i, e.frame.get());
    // A frame whose chain failed is handed over all the same.
    if (EndDataReturn(i, e.frame.get()) != APM_OK) return EndDataReturn(i, e.frame.get());
  }
  return result;
}

void* AudioProcess::RecEndProcessThread(void* self) {
  static_cast<AudioProcess*>(self)->WorkerLoop(0);
  return nullptr;
}

void* AudioProcess::PlayEndProcessThread(void* self) {
  static_cast<AudioProcess*>(self)->WorkerLoop(1);
  return nullptr;
}

void AudioProcess::WorkerLoop(int i) {
  End& e = ends_[i];
  const auto len = static_cast<uint32_t>(e.frame_len);
  for (;;) {
    {
      std::unique_lock<std::mutex> wake(e.wake_mutex);
      // The condition is tested before sleeping and after each wake-up, so frames queued before
      // the worker got here, or several queued behind one notify, are still taken one by one.
      e.wake.wait(wake, [&] { return e.exit_flag || e.input->GetDataLen() >= len; });
      // Tested ahead of the data, so a stop request wins and frames still queued are not
      // processed.
      if (e.exit_flag) {
        std::printf("%s\n", e.quit_line);
        std::fflush(stdout);
        return;
      }
    }
    // The frame is copied out under the buffer's mutex (an append may move
    // the buffer's bytes), and its chain runs under the end's mutex, against
    // which switches and parameters change.
    CVekLock lock(&e.mutex);
    if (e.input->GetData(e.frame_copy.data(), len) != APM_OK) continue;
    // The rate of 0 keeps the frame's rate. The frame now refers to frame_copy, which stays in
    // place while callers append to the input.
    e.frame->UpdataFrame(e.frame_copy.data(), len, 0, 0);
    RunChain(i, e.frame.get());
    if (EndDataReturn(i, e.frame.get()) != APM_OK) EndDataReturn(i, e.frame.get());
  }
}

// Each module works on the frame as the one before left it, and the first failure ends the chain.
// The speed stage is not part of it; GetPlayEndSonicProcessedData applies that on request.
uint32_t AudioProcess::RunChain(int i, AudioFrame* frame) {
  End& e = ends_[i];
  IWrapper* modules[3] = {anr_.get(), agc_.get(), alc_.get()};
  for (int m = 0; m < 3; ++m) {
    IWrapper* w = modules[m];
    if (!(i == 0 ? w->rec_switch : w->play_switch)) continue;
    const uint32_t r = i == 0 ? w->ProcessRecordEndData(frame) : w->ProcessPlayEndData(frame);
    // Written before the result is examined, so the stage of a failed module is dumped too. Slot 0
    // holds the raw input, hence m + 1.
    APM_WriteFile(&e.dump[m + 1], e.tag, kModuleNames[m], frame->GetData(), frame->GetFrameLen());
    if (r != APM_OK) return r;
  }
  return APM_OK;
}

// Both callers hold the end's mutex, which is what guards the output buffer; cb_mutex is then
// taken inside it. The callback runs with both held, so a slow one holds up whoever feeds this
// end.
uint32_t AudioProcess::EndDataReturn(int i, AudioFrame* frame) {
  End& e = ends_[i];
  if (!e.output) {
    e.output.reset(new (std::nothrow) CycleBuf(kOutputCapacity));
    if (!e.output) return APM_ERR_RESOURCE;
  }
  CVekLock lock(&e.cb_mutex);
  if (e.callback == nullptr) return e.output->InputData(frame);
  const int len = static_cast<int>(frame->GetFrameLen());
  const int rate = static_cast<int>(frame->GetSamplerate());
  if (e.deliver_len == 0 || e.deliver_len == len) {
    e.callback(frame->GetData(), len, rate, 1, e.user);
    return APM_OK;
  }
  // A delivery length of its own: deliver from what is buffered, then keep
  // this frame for a later delivery.
  const auto want = static_cast<uint32_t>(e.deliver_len);
  // At most one block goes out per frame. With 512-byte frames and a delivery length of 1024, the
  // first two frames are only stored, the third call delivers those two and stores its own, and so
  // on every second frame.
  if (const uint8_t* ready = e.output->GetData(want); ready != nullptr) {
    e.callback(ready, e.deliver_len, rate, 1, e.user);
    e.output->CommitRead(want);
  }
  return e.output->InputData(frame);
}

uint32_t AudioProcess::RegisterDataCB(int end_type, APM_DATA_CB callback, void* user, int length) {
  if (end_type != RECORD_END && end_type != PLAY_END) return APM_ERR_MODE;
  End& e = ends_[end_type == RECORD_END ? 0 : 1];
  if (!e.inited) return APM_ERR_STATE;
  if (length != 0) {
    const int rate = e.out_fmt.sample_rate;
    // The lower limit is 16 ms of 16-bit mono, such as 512 bytes at 16000 Hz; at 44100 Hz it is
    // two 10-ms frames, 2 * 882 = 1764. EndDataReturn delivers once per frame at most, so blocks
    // shorter than a frame would let the output buffer grow.
    if (length < 0 || length > static_cast<int>(kOutputCapacity) ||
        length < static_cast<int>(static_cast<int64_t>(rate) * 32 / 1000) ||
        (rate == 44100 && length < 1764)) {
      return APM_ERR_MODE;
    }
  }
  CVekLock lock(&e.mutex);
  // Same nesting as in processing, the end's mutex first. Holding both means no callback of this
  // end is under way while the function and its user pointer are exchanged as a pair.
  CVekLock cb_lock(&e.cb_mutex);
  // A null callback is accepted and sends later frames to the output buffer again.
  e.callback = callback;
  e.user = user;
  if (length != 0) e.deliver_len = length;
  return APM_OK;
}

uint32_t AudioProcess::GetProcessed(int i, uint8_t** data, int* length) {
  if (data == nullptr || length == nullptr) return APM_ERR_PARAM;
  End& e = ends_[i];
  CVekLock lock(&e.mutex);
  // A worker could append while the caller still reads through the returned pointer, and an append
  // may move the bytes, so a threaded end is refused.
  if (e.threaded) return APM_ERR_MODE;
  if (!e.output) return APM_ERR_UNAVAILABLE;
  const uint32_t n = e.output->GetDataLen();
  *length = static_cast<int>(n);
  // The length has been set to 0 by now, while the data pointer keeps the caller's value.
  if (n == 0) return APM_ERR_NO_DATA;
  *data = e.output->GetData(n);
  return APM_OK;
}

uint32_t AudioProcess::ReturnProcessed(int i, int length) {
  End& e = ends_[i];
  CVekLock lock(&e.mutex);
  if (e.threaded) return APM_ERR_MODE;
  if (length < 0) return APM_ERR_PARAM;
  // Asking for more than is held consumes nothing, rather than taking what there is.
  if (!e.output || e.output->GetDataLen() < static_cast<uint32_t>(length)) {
    return APM_ERR_UNAVAILABLE;
  }
  return e.output->CommitRead(static_cast<uint32_t>(length));
}

uint32_t AudioProcess::GetPlayEndSonicProcessedData(uint8_t** data, int* length) {
  if (data == nullptr || length == nullptr) return APM_ERR_PARAM;
  End& e = ends_[1];
  CVekLock lock(&e.mutex);
  if (e.threaded) return APM_ERR_MODE;
  if (!e.output) return APM_ERR_UNAVAILABLE;
  // Output grows by whole frames, so the first block can be incomplete. At 16000 Hz with 1000-byte
  // inputs and unchanged frame lengths, 512 bytes are ready after the first input, which gives
  // APM_ERR_NO_DATA, and 1536 after the second, which is enough.
  const int n = last_play_len_;
  uint8_t* first = n > 0 ? e.output->GetData(static_cast<uint32_t>(n)) : nullptr;
  if (first == nullptr) return APM_ERR_NO_DATA;
  *data = first;
  if (const uint32_t r = speed_->Init(n); r != APM_OK) return r;
  // The frame exists whenever the output does, since only EndDataReturn creates the output and it
  // needs a frame to get there. Reusing it is possible because no worker runs on this end.
  e.output->GetData_Ex(e.frame.get(), static_cast<uint32_t>(n));
  // The stage's result matters in two cases: a block it cannot stretch
  // without overrunning its buffer is refused, and a block that gave nothing
  // yet leaves nothing to play (not the unstretched block). With the stage
  // off the block comes back as it is.
  const uint32_t r = speed_->ProcessPlayEndData(e.frame.get());
  if (r == APM_ERR_PARAM) return r;
  *data = const_cast<uint8_t*>(e.frame->GetData());
  *length = r == APM_ERR_NO_DATA ? 0 : static_cast<int>(e.frame->GetFrameLen());
  return APM_OK;
}

uint32_t AudioProcess::SetDebugSwitch(int on, const char* directory) {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  // The switch changes even if the directory is refused below. Open dumps are not closed here but
  // at their next APM_WriteFile call.
  debug_ = on != 0;
  if (directory == nullptr) return APM_OK;
  if (!debug_dir_) {
    debug_dir_.reset(new (std::nothrow) char[kDirBytes]());
    if (!debug_dir_) return APM_ERR_RESOURCE;
  }
  const size_t len = std::strlen(directory);
  // Text that is too long leaves the stored directory as it was. The longest accepted one takes
  // 217 of the 256 bytes with its terminator.
  if (len > kMaxDirChars) return APM_ERR_PARAM;
  std::memcpy(debug_dir_.get(), directory, len + 1);
  return APM_OK;
}

void AudioProcess::APM_WriteFile(FILE** file, const char* tag, const char* stage,
                                 const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  if (!debug_) {
    if (*file != nullptr) std::fclose(*file);
    *file = nullptr;
    return;
  }
  if (*file == nullptr) {
    // The directory text is a prefix of the name; the dumps hold the
    // microphone's and the far end's audio, so only the owner may read them.
    std::string path = debug_dir_ ? debug_dir_.get() : "";
    path += std::string("APM_") + tag + "_" + stage + ".data";
    // Truncation makes a dump start empty whenever it is opened again, for instance after the
    // switch went off and on. A new directory affects only files opened from then on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;  // tried again at the next dump
    // The mode given to open applies only to a file it creates, so one that already existed needs
    // its permissions set here. If either step fails the descriptor is closed and the slot stays
    // null.
    if (::fchmod(fd, 0600) != 0 || (*file = ::fdopen(fd, "wb")) == nullptr) {
      ::close(fd);
      return;
    }
  }
  if (data != nullptr && length > 0) {
    std::fwrite(data, 1, length, *file);
    std::fflush(*file);  // a dump is read while the call goes on
  }
}

void AudioProcess::CloseFile() {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  for (End& e : ends_) {
    // Taken by reference so that the end's own slot is cleared. Files can still be open after
    // switch-off if no further data came through their stage.
    for (FILE*& f : e.dump) {
      if (f != nullptr) std::fclose(f);
      f = nullptr;
    }
  }
  debug_dir_.reset();
}

// Must not be called with the end's mutex held, as the worker may need it to finish its current
// frame, nor from the worker's own callback, which would wait for itself. An end that never
// started a worker is skipped.
uint32_t AudioProcess::ExitThread(int end_type) {
  const int mask = EndMask(end_type);
  for (int i = 0; i < 2; ++i) {
    End& e = ends_[i];
    if (!(mask & (1 << i)) || e.thread == nullptr) continue;
    {
      // Setting the flag under wake_mutex keeps it from falling between the worker's test of the
      // condition and its sleep, where the notify would be lost and the wait below would not end.
      std::lock_guard<std::mutex> wake(e.wake_mutex);
      e.exit_flag = true;
    }
    e.wake.notify_one();
    ZQ_WaitForThreadEnd(e.thread);
    ZQ_DestroyThread(e.thread);
    e.thread = nullptr;
  }
  return APM_OK;
}

// Needs the workers to have ended, since they use these objects through plain pointers. The inited
// flags stay set, so this belongs to destruction and not to a restart.
void AudioProcess::DeInit() {
  anr_.reset();
  agc_.reset();
  alc_.reset();
  speed_.reset();
  for (End& e : ends_) {
    e.frame.reset();
    e.input.reset();
    e.output.reset();
  }
}

}  // namespace ZQ_APM
