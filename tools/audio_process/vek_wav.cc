// Runs one of the audio-processing libraries over WAV files:
//   vek_wav agc  [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav alc  [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav anr  [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav hs   [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav apm  [--nr L,A,S] [--agc T,M,G] [--alc V] [--speed S] [--frame-ms N] in.wav out.wav
//   vek_wav amer [--frame-ms N] [--key K=V ...] in1.wav [in2.wav ...] out.wav
// Keys are the library's SetConfig keys (for example --key 0=9 sets the gain
// control's target to -24 dBFS; --key 0=5 the noise reducer's deepest floor).
// The mixer takes one mono file per channel and writes the mix. The noise
// reducer's output lags its input by about 32 ms plus a frame; the howling
// suppressor's by a few milliseconds (keys in hex work too: --key 0x1002=4).
// `apm` runs the audio-process manager: the record end with the noise
// reduction, gain control and level control blocks given (--nr 3,1,0 is the
// capture recorder's), or with --speed (2, 3, 4, -2, -4) the play end with its
// speed stage after them; blocks of --frame-ms (default 32) go in at a time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vek_agc_lib.h"
#include "vek_alc_lib.h"
#include "vek_amer_lib.h"
#include "vek_anr_lib.h"
#include "vek_hs_lib.h"
#include "wav_file.h"
#include "zq_audio_process.h"

namespace {

using qv_tools::Wav;

// The parsed command line. The last entry of `files` is the output and those before it are inputs.
// `keys` serves RunSingle and RunMixer, `blocks` serves RunApm, and `frame_given` lets RunApm tell
// an explicit --frame-ms 10 from the default of 10, since it has a default of its own.
struct Options {
  std::string library;
  int frame_ms = 10;
  bool frame_given = false;
  std::vector<std::pair<MODULE_TYPE, std::vector<int32_t>>> blocks;  // apm parameter blocks
  std::vector<std::pair<int32_t, int32_t>> keys;
  std::vector<std::string> files;
};

// Exit code 2 marks a bad command line; failures while running return 1.
int Usage() {
  std::fprintf(
      stderr,
      "usage: vek_wav agc|alc|anr|hs|amer [--frame-ms N] [--key K=V ...] in.wav [in2.wav ...] "
      "out.wav\n");
  return 2;
}

// The blocks come from aligned_alloc, so they have to go back through free; delete on a void
// pointer is no alternative.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Shared creation for the five libraries: ask for size and alignment, allocate, then let `create`
// set up the handle with that memory. The caller owns `block` and must keep it as long as it uses
// the handle. A status of 1 means success; otherwise the result is null and `*status` holds the
// code of the step that failed.
template <typename GetMemSize, typename Create>
void* Build(GetMemSize get, Create create, const _APA_AUDIO_INFO_& info,
            std::unique_ptr<void, FreeDeleter>* block, int32_t* status) {
  _APA_MEM_TAB_ mem{};
  if ((*status = get(&info, &mem)) != 1) return nullptr;
  const size_t align = static_cast<size_t>(mem.alignment);
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 1000
  // bytes at alignment 16 become 1015 / 16 * 16 = 1008.
  block->reset(std::aligned_alloc(align, (mem.size + align - 1) / align * align));
  mem.base = block->get();
  void* h = nullptr;
  *status = create(&info, &mem, &h);
  return *status == 1 ? h : nullptr;
}

// The cast to unsigned prints a negative status as its 32-bit pattern, so -1 shows as 0xFFFFFFFF.
int Fail(const char* what, int32_t status) {
  std::fprintf(stderr, "vek_wav: %s failed with 0x%08X\n", what, static_cast<unsigned>(status));
  return 1;
}

// Reports the problem itself, so callers just return 1. More than one channel is refused because
// the run functions treat the samples as one stream and would take interleaved channels for
// consecutive samples.
bool ReadMono(const std::string& path, Wav* wav) {
  std::string error;
  if (!qv_tools::ReadWav(path, wav, &error)) {
    std::fprintf(stderr, "vek_wav: %s\n", error.c_str());
    return false;
  }
  if (wav->channels != 1) {
    std::fprintf(stderr, "vek_wav: %s must be mono\n", path.c_str());
    return false;
  }
  return true;
}

// Drives the four libraries that share the create, configure, process sequence. Whatever is not
// agc, anr or hs is handled as alc, which relies on main letting only those four names through.
int RunSingle(const Options& o) {
  Wav in;
  if (!ReadMono(o.files[0], &in)) return 1;
  const bool agc = o.library == "agc", anr = o.library == "anr", hs = o.library == "hs";
  // The frame length is in samples and rounds down: 16000 Hz at 10 ms gives 160, 22050 Hz gives
  // 220.
  _APA_AUDIO_INFO_ info{1, in.rate, 16, in.rate * static_cast<uint32_t>(o.frame_ms) / 1000, {}};
  std::unique_ptr<void, FreeDeleter> block;
  int32_t status;
  void* h = agc   ? Build(VEK_AGC_GetMemSize, VEK_AGC_Create, info, &block, &status)
            : anr ? Build(VEK_ANR_GetMemSize, VEK_ANR_Create, info, &block, &status)
            : hs  ? Build(VEK_HS_GetMemSize, VEK_HS_Create, info, &block, &status)
                  : Build(VEK_ALC_GetMemSize, VEK_ALC_Create, info, &block, &status);
  if (h == nullptr) return Fail("create", status);
  // Keys are applied in command-line order before the first frame, so a repeated key is set again
  // with its later value. The first one refused ends the run before any output is written.
  for (const auto& [key, value] : o.keys) {
    _APA_KEY_PARAM_ p{key, value};
    status = agc   ? VEK_AGC_SetConfig(h, 1, &p, sizeof(p))
             : anr ? VEK_ANR_SetConfig(h, 1, &p, sizeof(p))
             : hs  ? VEK_HS_SetConfig(h, 1, &p, sizeof(p))
                   : VEK_ALC_SetConfig(h, 1, &p, sizeof(p));
    if (status != 1) return Fail("set config", status);
  }
  // Starting from a copy gives the output its rate, channel count and length. It also decides the
  // tail: of 1000 samples in frames of 160, six frames cover 960 and the last 40 stay as they were
  // in the input.
  Wav out = in;
  const size_t n = info.data_len;
  VEK_HS_PROC_OUT hs_out{};  // keeps the suppressor's counter and indicator
  for (size_t pos = 0; pos + n <= in.samples.size(); pos += n) {
    if (agc) {
      VEK_AGC_PROC_IN rin{in.samples.data() + pos};
      VEK_AGC_PROC_OUT rout{out.samples.data() + pos, 0, 0};
      status = VEK_AGC_Process(h, &rin, sizeof(rin), &rout, sizeof(rout));
    } else if (anr) {
      VEK_ANR_PROC_IN rin{in.samples.data() + pos};
      VEK_ANR_PROC_OUT rout{out.samples.data() + pos, 0, {}};
      status = VEK_ANR_Process(h, &rin, sizeof(rin), &rout, sizeof(rout));
    } else if (hs) {
      VEK_HS_PROC_IN rin{in.samples.data() + pos};
      hs_out.data = out.samples.data() + pos;
      status = VEK_HS_Process(h, &rin, sizeof(rin), &hs_out, sizeof(hs_out));
    } else {
      // This call takes lengths in bytes, two per sample, so a frame of 160 samples is passed as
      // 320.
      status = VEK_ALC_Process(h, in.samples.data() + pos, int32_t(n * 2), out.samples.data() + pos,
                               int32_t(n * 2));
    }
    if (status != 1) return Fail("process", status);
  }
  // The file is written only after all whole frames went through. A failed write has no library
  // status, so 0 is printed in its place.
  return qv_tools::WriteWav(o.files.back(), out) ? 0 : Fail("write", 0);
}

// Each input file becomes one channel of the mixer. All files are read before the library is
// created, because the channel count and rate are part of its setup.
int RunMixer(const Options& o) {
  std::vector<Wav> ins(o.files.size() - 1);
  size_t length = 0;
  for (size_t i = 0; i < ins.size(); ++i) {
    if (!ReadMono(o.files[i], &ins[i])) return 1;
    if (ins[i].rate != ins[0].rate) {
      std::fprintf(stderr, "vek_wav: all inputs need the same rate\n");
      return 1;
    }
    // The mix is as long as the longest input.
    length = std::max(length, ins[i].samples.size());
  }
  const uint32_t n = ins[0].rate * static_cast<uint32_t>(o.frame_ms) / 1000;
  _APA_AUDIO_INFO_ info{static_cast<uint32_t>(ins.size()), ins[0].rate, 16, n, {}};
  std::unique_ptr<void, FreeDeleter> block;
  int32_t status;
  void* h = Build(VEK_AMER_GetMemSize, VEK_AMER_Create, info, &block, &status);
  if (h == nullptr) return Fail("create", status);
  for (const auto& [key, value] : o.keys) {
    _APA_KEY_PARAM_ p{key, value};
    if ((status = VEK_AMER_SetConfig(h, 1, &p, sizeof(p))) != 1) return Fail("set config", status);
  }
  // Shorter inputs are filled up with zeros, that is silence, so that `pos` is a valid offset in
  // each of them until the longest one ends.
  for (Wav& w : ins) w.samples.resize(length);
  // One output buffer per channel, reused for every frame. Their content is not kept; only the mix
  // reaches the file.
  std::vector<std::vector<int16_t>> own(ins.size(), std::vector<int16_t>(n));
  // The mix starts as zeros, so a remainder shorter than a frame ends in silence, where RunSingle
  // would leave the input samples.
  Wav mix{ins[0].rate, 1, std::vector<int16_t>(length)};
  for (size_t pos = 0; pos + n <= length; pos += n) {
    const int16_t* in_ptrs[VEK_AMER_MAX_CHANNELS] = {};
    VEK_AMER_PROC_OUT rout{};
    for (size_t c = 0; c < ins.size(); ++c) {
      in_ptrs[c] = ins[c].samples.data() + pos;
      rout.data[c] = own[c].data();
    }
    // The mix takes the slot after the channels: with three inputs, data[0] to data[2] are the
    // channels' own buffers and data[3] is the mix.
    rout.data[ins.size()] = mix.samples.data() + pos;
    status = VEK_AMER_Process(h, in_ptrs, sizeof(in_ptrs), &rout, sizeof(rout));
    if (status != 1) return Fail("process", status);
  }
  return qv_tools::WriteWav(o.files.back(), mix) ? 0 : Fail("write", 0);
}

// Counterpart of Fail for the manager's status codes, which are already unsigned.
int FailApm(const char* what, uint32_t status) {
  std::fprintf(stderr, "vek_wav: %s failed with 0x%08X\n", what, status);
  return 1;
}

// Sets up one end of the manager, then alternates between pushing a block in and fetching what is
// ready. The output is collected by appending, since its length need not match the input's.
int RunApm(const Options& o) {
  Wav in;
  if (!ReadMono(o.files[0], &in)) return 1;
  bool speed = false;
  // A single speed block moves the whole run to the play end; the other blocks given are then set
  // and switched on there as well.
  for (const auto& [type, values] : o.blocks) speed |= type == AUDIOSPEED_CONFIG;
  const END_TYPE end = speed ? PLAY_END : RECORD_END;
  void* h = nullptr;
  if (const uint32_t r = AUDIOPROCESS_CreateHandle(&h); r != APM_OK) return FailApm("create", r);
  // From here on each return releases the handle, including the error returns below.
  std::unique_ptr<void, uint32_t (*)(void*)> release(h, AUDIOPROCESS_ReleaseHandle);
  const AUDIO_FORMAT fmt{static_cast<int32_t>(in.rate), 1};
  if (const uint32_t r = AUDIOPROCESS_Init(h, end, &fmt, nullptr, 0); r != APM_OK) {
    return FailApm("init", r);
  }
  MODULE_SWITCH on{};
  for (const auto& [type, values] : o.blocks) {
    // Values that were not given stay zero, so --alc 5 is passed as {5, 0, 0}.
    _MODULE_PARAM p{};
    for (size_t i = 0; i < values.size() && i < 3; ++i) p.data[i] = values[i];
    // The speed block needs more than the number typed: --speed 2 on a 16000 Hz file becomes {1,
    // 16000, 2}. Reading values[0] relies on ParseList having accepted exactly one number.
    if (type == AUDIOSPEED_CONFIG) p = _MODULE_PARAM{{1, static_cast<int32_t>(in.rate), values[0]}};
    if (const uint32_t r = AUDIOPROCESS_SetParam(h, end, type, &p); r != APM_OK) {
      return FailApm("set parameters", r);
    }
    (type == ANR_CONFIG   ? on.anr
     : type == AGC_CONFIG ? on.agc
     : type == ALC_CONFIG ? on.alc
                          : on.speed) = 1;
  }
  // The switches are set in one call after all parameters, so no module is turned on before its
  // block has been accepted. Modules without a block stay off.
  if (const uint32_t r = AUDIOPROCESS_SetModuleSwitch(h, end, on); r != APM_OK) {
    return FailApm("switch on", r);
  }
  const int ms = o.frame_given ? o.frame_ms : 32;
  // Block size in bytes. Doubling after the division keeps it a whole number of samples: 22050 Hz
  // at 32 ms gives 705 samples, so 1410 bytes.
  const int block = static_cast<int>(in.rate) * ms / 1000 * 2;
  const auto* pcm = reinterpret_cast<const unsigned char*>(in.samples.data());
  Wav out{in.rate, 1, {}};
  // Position and limit are in bytes. A block size of zero would never advance, so the loop is
  // skipped then and the output has no samples. A remainder shorter than a block is not processed
  // and does not appear in the output.
  for (size_t pos = 0; block > 0 && pos + block <= in.samples.size() * 2; pos += block) {
    const uint32_t r = speed ? AUDIOPROCESS_ProcessPlayEndData(h, pcm + pos, block)
                             : AUDIOPROCESS_ProcessRecordEndData(h, pcm + pos, block);
    // APM_ERR_NO_DATA from the processing call does not end the run; the fetch below decides
    // whether there is something to append.
    if (r != APM_OK && r != APM_ERR_NO_DATA) return FailApm("process", r);
    unsigned char* data = nullptr;
    int len = 0;
    uint32_t got;
    if (speed) {
      got = AUDIOPROCESS_GetPlayEndSonicProcessedData(h, &data, &len);
    } else {
      got = AUDIOPROCESS_GetRecordEndProcessedData(h, &data, &len);
    }
    // Any other result of the fetch adds nothing for this block, and the loop goes on with the
    // next one.
    if (got == APM_OK) {
      const auto* samples = reinterpret_cast<const int16_t*>(data);
      // `len` is in bytes. The samples are copied out before the buffer is handed back below,
      // because `data` points into memory the manager provides.
      out.samples.insert(out.samples.end(), samples, samples + len / 2);
      if (speed) {
        AUDIOPROCESS_ReturnPlayEndDataBuf(h, block);
      } else {
        AUDIOPROCESS_ReturnRecordEndDataBuf(h, len);
      }
    }
  }
  return qv_tools::WriteWav(o.files.back(), out) ? 0 : Fail("write", 0);
}

// "3,1,0" into numbers.
bool ParseList(const char* text, size_t count, std::vector<int32_t>* values) {
  // Exactly `count` numbers are required. "3,1" for three stops at the end of the text with two
  // values and fails; "3,1,0,5" leaves text after the third and fails too.
  values->clear();
  const std::string s = text;
  size_t at = 0;
  while (values->size() < count) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str() + at, &end, 10);
    // strtol leaves `end` where it began when it finds no number, which refuses an empty text or
    // "3,,0".
    if (end == s.c_str() + at) return false;
    values->push_back(static_cast<int32_t>(v));
    at = static_cast<size_t>(end - s.c_str());
    if (at >= s.size()) break;
    if (s[at++] != ',') return false;
  }
  return values->size() == count && at >= s.size();
}

}  // namespace

// Options and files may be mixed in any order. Whatever is not a known option followed by a value
// is taken as a file name, so a mistyped option ends up in `files`.
int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  Options o;
  o.library = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frame-ms" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and the check after the loop refuses that.
      o.frame_ms = std::atoi(argv[++i]);
      o.frame_given = true;
    } else if ((a == "--nr" || a == "--agc" || a == "--alc" || a == "--speed") && i + 1 < argc) {
      const MODULE_TYPE type = a == "--nr"    ? ANR_CONFIG
                               : a == "--agc" ? AGC_CONFIG
                               : a == "--alc" ? ALC_CONFIG
                                              : AUDIOSPEED_CONFIG;
      std::vector<int32_t> values;
      if (!ParseList(argv[++i], a == "--nr" || a == "--agc" ? 3 : 1, &values)) return Usage();
      o.blocks.emplace_back(type, values);
    } else if (a == "--key" && i + 1 < argc) {
      int k, v;
      // %i takes decimal, hex with 0x and octal with a leading 0: 0x1002=4 sets key 4098, while
      // 010=1 sets key 8.
      if (std::sscanf(argv[++i], "%i=%i", &k, &v) != 2) return Usage();
      o.keys.emplace_back(k, v);
    } else {
      o.files.push_back(a);
    }
  }
  // One input and one output are the least any mode needs. The mixer accepts more inputs; the
  // others insist on exactly two files.
  if (o.frame_ms <= 0 || o.files.size() < 2) return Usage();
  if (o.library == "agc" || o.library == "alc" || o.library == "anr" || o.library == "hs") {
    return o.files.size() == 2 ? RunSingle(o) : Usage();
  }
  if (o.library == "amer") return RunMixer(o);
  if (o.library == "apm") return o.files.size() == 2 ? RunApm(o) : Usage();
  return Usage();
}
