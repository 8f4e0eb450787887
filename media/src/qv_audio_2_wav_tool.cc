/*
 * Writes raw PCM blocks to a dump file and, when the recording ends, turns that file into a WAV; a
 * separate C function runs a WAV through gain control. Blocks and the end marker pass through one
 * serial queue, so a tool's file handle and its opened and ended flags need no lock. Ending closes
 * the PCM file on that queue, then hands the conversion to a global queue. A mutex-guarded
 * counter, shared by all tools, lets a caller wait until the conversions are finished.
 */
#include "media/qv_audio_2_wav_tool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "aligned_block.h"
#include "media/qv_media_session_utility.h"
#include "media/qv_video_talk_log.h"
#include "platform/app_home.h"
#include "platform/dispatch_queue.h"
#include "platform/host_clock.h"
#include "vek_agc_lib.h"

namespace {

// Least significant byte first whatever the host's byte order, as WAV requires: 48000 (0xBB80)
// becomes 80 BB 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Owner-only: dumps hold what the microphone heard.
FILE* CreatePrivate(const char* path) {
  // The mode given to open applies only to a file it creates, so an old file is removed first;
  // otherwise its wider permissions would survive.
  unlink(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only on failure must
  // it be closed here.
  if (f == nullptr) close(fd);
  return f;
}

const std::shared_ptr<platform::DispatchQueue>& DumpQueue() {
  // Allocated once and never deleted, so the queue stays valid even while other statics are being
  // destroyed at exit.
  static auto* q = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::CreateSerial("qvmedia.audio-dump"));
  return *q;
}

std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
// Calls of end() whose background job has not finished; guarded by g_pending_mutex.
int g_pending = 0;

}  // namespace

// Overwrites the first 44 bytes, so the caller must have reserved them before writing samples.
// Sizes come from the current file length: 2092 bytes give a RIFF size of 2084 and a data size of
// 2048. At 48000 Hz, 16 bits, mono, the block align is 2 and the byte rate 96000.
extern "C" int write_wav_header(FILE* file, int sample_rate, int bits_per_sample, int channels) {
  fseeko(file, 0, SEEK_END);
  const off_t size = ftello(file);
  const uint32_t s = size < 0 ? 0 : static_cast<uint32_t>(size);
  const uint16_t align = static_cast<uint16_t>(channels * (bits_per_sample / 8));
  uint8_t h[44];
  memcpy(h, "RIFF", 4);
  PutLe32(h + 4, s - 8);
  memcpy(h + 8, "WAVEfmt ", 8);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);
  PutLe16(h + 22, static_cast<uint16_t>(channels));
  PutLe32(h + 24, static_cast<uint32_t>(sample_rate));
  PutLe32(h + 28, static_cast<uint32_t>(sample_rate) * align);
  PutLe16(h + 32, align);
  PutLe16(h + 34, static_cast<uint16_t>(bits_per_sample));
  memcpy(h + 36, "data", 4);
  PutLe32(h + 40, s - 44);
  rewind(file);
  fwrite(h, 1, sizeof h, file);
  return 0;
}

extern "C" void transformPcm2Wav(const char* pcm_path, const char* wav_path, int sample_rate) {
  FILE* in = fopen(pcm_path, "rb");
  if (in == nullptr) {
    printf("infile open error.\n");
    return;
  }
  FILE* out = CreatePrivate(wav_path);
  if (out == nullptr) {
    printf("outfile open error.\n");
    fclose(in);
    return;
  }
  uint8_t block[1024] = {0};
  fseeko(in, 44, SEEK_SET);
  // Zeros hold the header's place until the final length is known.
  fwrite(block, 1, 44, out);
  while (fread(block, 1, sizeof block, in) == sizeof block) fwrite(block, 1, sizeof block, out);
  write_wav_header(out, sample_rate, 16, 1);
  fclose(in);
  fclose(out);
}

// The input's header is skipped, not parsed, so the samples must already be 48 kHz, 16-bit mono.
// Returns 0, or -1 when a file, the memory or the library setup fails.
extern "C" int startAgc(const char* in_wav_path, const char* out_path) {
  FILE* in = fopen(in_wav_path, "rb");
  if (in == nullptr) {
    printf("infile open error.\n");
    return -1;
  }
  FILE* out = CreatePrivate(out_path);
  if (out == nullptr) {
    printf("outfile open error.\n");
    fclose(in);
    return -1;
  }
  _APA_AUDIO_INFO_ info{};
  info.channel_num = 1;
  info.sample_rate = 48000;
  info.bits_per_sample = 16;
  info.data_len = 1024;
  _APA_MEM_TAB_ mem{};
  // The library reports the size and alignment it needs, and the block allocated here is passed to
  // the create call. It stays owned by this function and must outlive the last use of the handle.
  int32_t ret = VEK_AGC_GetMemSize(&info, &mem);
  void* base = ret == 1
                   ? qvmedia_internal::AllocAligned(mem.size, static_cast<size_t>(mem.alignment))
                   : nullptr;
  if (base == nullptr) {
    // A result of 1 means success, so a null base with ret at 1 can only be a failed allocation;
    // otherwise the library's code is printed.
    printf(ret == 1 ? "memory calloc failed!\n" : "%x \n", ret);
    fclose(in);
    fclose(out);
    return -1;
  }
  mem.base = base;
  void* handle = nullptr;
  ret = VEK_AGC_Create(&info, &mem, &handle);
  const _APA_KEY_PARAM_ keys[] = {{VEK_AGC_GAIN_LEVEL, 30},
                                  {VEK_AGC_NOISE_LEVEL, -90},
                                  {VEK_AGC_LIMIT_FLAG, 0},
                                  {VEK_AGC_MAX_GAIN, 90}};
  for (const auto& k : keys) {
    // The first failure stops further settings and keeps its code in ret for the check below.
    if (ret == 1) ret = VEK_AGC_SetConfig(handle, 1, &k, sizeof k);
  }
  if (ret != 1) {
    printf("%x \n", ret);
    qvmedia_internal::FreeAligned(base);
    fclose(in);
    fclose(out);
    return -1;
  }
  int16_t frame[1024], processed[1024];
  fseeko(in, 44, SEEK_SET);
  memset(frame, 0, 44);
  fwrite(frame, 1, 44, out);
  while (fread(frame, 2, 1024, in) == 1024) {
    VEK_AGC_PROC_IN pin{frame};
    VEK_AGC_PROC_OUT pout{processed, 0, 0};
    if (VEK_AGC_Process(handle, &pin, 8, &pout, sizeof pout) != 1) break;
    fwrite(processed, 2, 1024, out);
  }
  write_wav_header(out, 48000, 16, 1);
  fclose(in);
  fclose(out);
  qvmedia_internal::FreeAligned(base);
  return 0;
}

std::string QVAudio2WavTool::dumpFolder() {
  return platform::AppDocuments() + "/audio_capture_save";
}

std::shared_ptr<QVAudio2WavTool> QVAudio2WavTool::createtWithFileName(const std::string& name) {
  return std::shared_ptr<QVAudio2WavTool>(new QVAudio2WavTool(name));
}

// Closes a dump that end() never finished; no WAV is made then. Queued blocks hold a reference to
// the tool, so this cannot run while one is waiting.
QVAudio2WavTool::~QVAudio2WavTool() {
  if (file_handle_ != nullptr) fclose(file_handle_);
}

void QVAudio2WavTool::OpenOnQueue() {
  // Set before the switch is tested, so opening is tried once per tool: turning the switch on
  // after the first block does not start this dump.
  opened_ = true;
  // Dumps are made only while the audio debug switch is on.
  if (!QVAudioDebugOn()) return;
  const std::string folder = dumpFolder();
  const bool made = platform::MakeFolders(folder);
  QV_FLOG(0, "-[QVAudio2WavTool recordAudioData:]", "create folder %d", made ? 1 : 0);
  pcm_path_ = folder + "/" + file_name_ + ".pcm";
  QV_FLOG(0, "-[QVAudio2WavTool recordAudioData:]", "PCM file path: %s", pcm_path_.c_str());
  file_handle_ = CreatePrivate(pcm_path_.c_str());
}

void QVAudio2WavTool::recordAudioData(const void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  // The write happens later on the queue, when the caller may have reused its buffer, so the bytes
  // are copied now.
  auto copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                     static_cast<const uint8_t*>(data) + size);
  // The queue keeps the tool until its writes are done.
  DumpQueue()->Async([this, self = shared_from_this(), copy] {
    if (is_ended_) return;
    if (!opened_) OpenOnQueue();
    if (file_handle_ != nullptr) fwrite(copy->data(), 1, copy->size(), file_handle_);
  });
}

void QVAudio2WavTool::end() {
  {
    // Counted before anything is queued, so a wait begun right after end() returns already sees
    // this conversion.
    std::lock_guard<std::mutex> g(g_pending_mutex);
    ++g_pending;
  }
  DumpQueue()->Async([this, self = shared_from_this()] {
    std::string pcm;
    // The queue is serial, so blocks recorded before end() are in the file by now. The path stays
    // empty if no file was opened or end() ran before, and the job below then only lowers the
    // count.
    if (!is_ended_ && file_handle_ != nullptr) {
      fflush(file_handle_);
      fclose(file_handle_);
      file_handle_ = nullptr;
      pcm = pcm_path_;
    }
    is_ended_ = true;
    const std::string name = file_name_;
    const int rate = static_cast<int>(QVMediaSessionUtility::sampleRate());
    // Conversion leaves the serial queue so that it does not hold up other tools' writes. Only
    // copies are captured, so the tool may be gone by then.
    platform::DispatchQueue::Global()->Async([pcm, name, rate] {
      if (!pcm.empty()) {
        // Drops the four characters of ".pcm": "mic.pcm" becomes "mic.wav".
        const std::string wav = pcm.substr(0, pcm.size() - 4) + ".wav";
        transformPcm2Wav(pcm.c_str(), wav.c_str(), rate);
      }
      // Reached with or without a conversion, so each end() is balanced, and only after the WAV
      // has been closed.
      std::lock_guard<std::mutex> g(g_pending_mutex);
      --g_pending;
      g_pending_cv.notify_all();
    });
  });
}

void QVAudio2WavTool::transformPCM2Wav(const std::string& pcm_path, const std::string& wav_path) {
  transformPcm2Wav(pcm_path.c_str(), wav_path.c_str(),
                   static_cast<int>(QVMediaSessionUtility::sampleRate()));
}

int QVAudio2WavTool::pendingConversions() {
  std::lock_guard<std::mutex> g(g_pending_mutex);
  return g_pending;
}

bool QVAudio2WavTool::waitForConversions(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(g_pending_mutex);
  // The deadline is an absolute host time in nanoseconds: a timeout of 250 ms adds 250,000,000.
  return platform::WaitUntilHostTime(g_pending_cv, lock,
                                     platform::HostTimeNs() + timeout_ms * 1'000'000,
                                     [] { return g_pending == 0; });
}
