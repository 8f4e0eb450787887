// Runs one of the audio-processing libraries over WAV files:
//   vek_wav agc  [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav alc  [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav anr  [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav hs   [--frame-ms N] [--key K=V ...] in.wav out.wav
//   vek_wav amer [--frame-ms N] [--key K=V ...] in1.wav [in2.wav ...] out.wav
// Keys are the library's SetConfig keys (for example --key 0=9 sets the gain
// control's target to -24 dBFS; --key 0=5 the noise reducer's deepest floor).
// The mixer takes one mono file per channel and writes the mix. The noise
// reducer's output lags its input by about 32 ms plus a frame; the howling
// suppressor's by a few milliseconds (keys in hex work too: --key 0x1002=4).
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

namespace {

using qv_tools::Wav;

struct Options {
  std::string library;
  int frame_ms = 10;
  std::vector<std::pair<int32_t, int32_t>> keys;
  std::vector<std::string> files;
};

int Usage() {
  std::fprintf(
      stderr,
      "usage: vek_wav agc|alc|anr|hs|amer [--frame-ms N] [--key K=V ...] in.wav [in2.wav ...] "
      "out.wav\n");
  return 2;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <typename GetMemSize, typename Create>
void* Build(GetMemSize get, Create create, const _APA_AUDIO_INFO_& info,
            std::unique_ptr<void, FreeDeleter>* block, int32_t* status) {
  _APA_MEM_TAB_ mem{};
  if ((*status = get(&info, &mem)) != 1) return nullptr;
  const size_t align = static_cast<size_t>(mem.alignment);
  block->reset(std::aligned_alloc(align, (mem.size + align - 1) / align * align));
  mem.base = block->get();
  void* h = nullptr;
  *status = create(&info, &mem, &h);
  return *status == 1 ? h : nullptr;
}

int Fail(const char* what, int32_t status) {
  std::fprintf(stderr, "vek_wav: %s failed with 0x%08X\n", what, static_cast<unsigned>(status));
  return 1;
}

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

int RunSingle(const Options& o) {
  Wav in;
  if (!ReadMono(o.files[0], &in)) return 1;
  const bool agc = o.library == "agc", anr = o.library == "anr", hs = o.library == "hs";
  _APA_AUDIO_INFO_ info{1, in.rate, 16, in.rate * static_cast<uint32_t>(o.frame_ms) / 1000, {}};
  std::unique_ptr<void, FreeDeleter> block;
  int32_t status;
  void* h = agc   ? Build(VEK_AGC_GetMemSize, VEK_AGC_Create, info, &block, &status)
            : anr ? Build(VEK_ANR_GetMemSize, VEK_ANR_Create, info, &block, &status)
            : hs  ? Build(VEK_HS_GetMemSize, VEK_HS_Create, info, &block, &status)
                  : Build(VEK_ALC_GetMemSize, VEK_ALC_Create, info, &block, &status);
  if (h == nullptr) return Fail("create", status);
  for (const auto& [key, value] : o.keys) {
    _APA_KEY_PARAM_ p{key, value};
    status = agc   ? VEK_AGC_SetConfig(h, 1, &p, sizeof(p))
             : anr ? VEK_ANR_SetConfig(h, 1, &p, sizeof(p))
             : hs  ? VEK_HS_SetConfig(h, 1, &p, sizeof(p))
                   : VEK_ALC_SetConfig(h, 1, &p, sizeof(p));
    if (status != 1) return Fail("set config", status);
  }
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
      status = VEK_ALC_Process(h, in.samples.data() + pos, int32_t(n * 2), out.samples.data() + pos,
                               int32_t(n * 2));
    }
    if (status != 1) return Fail("process", status);
  }
  return qv_tools::WriteWav(o.files.back(), out) ? 0 : Fail("write", 0);
}

int RunMixer(const Options& o) {
  std::vector<Wav> ins(o.files.size() - 1);
  size_t length = 0;
  for (size_t i = 0; i < ins.size(); ++i) {
    if (!ReadMono(o.files[i], &ins[i])) return 1;
    if (ins[i].rate != ins[0].rate) {
      std::fprintf(stderr, "vek_wav: all inputs need the same rate\n");
      return 1;
    }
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
  for (Wav& w : ins) w.samples.resize(length);
  std::vector<std::vector<int16_t>> own(ins.size(), std::vector<int16_t>(n));
  Wav mix{ins[0].rate, 1, std::vector<int16_t>(length)};
  for (size_t pos = 0; pos + n <= length; pos += n) {
    const int16_t* in_ptrs[VEK_AMER_MAX_CHANNELS] = {};
    VEK_AMER_PROC_OUT rout{};
    for (size_t c = 0; c < ins.size(); ++c) {
      in_ptrs[c] = ins[c].samples.data() + pos;
      rout.data[c] = own[c].data();
    }
    rout.data[ins.size()] = mix.samples.data() + pos;
    status = VEK_AMER_Process(h, in_ptrs, sizeof(in_ptrs), &rout, sizeof(rout));
    if (status != 1) return Fail("process", status);
  }
  return qv_tools::WriteWav(o.files.back(), mix) ? 0 : Fail("write", 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  Options o;
  o.library = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frame-ms" && i + 1 < argc) {
      o.frame_ms = std::atoi(argv[++i]);
    } else if (a == "--key" && i + 1 < argc) {
      int k, v;
      if (std::sscanf(argv[++i], "%i=%i", &k, &v) != 2) return Usage();
      o.keys.emplace_back(k, v);
    } else {
      o.files.push_back(a);
    }
  }
  if (o.frame_ms <= 0 || o.files.size() < 2) return Usage();
  if (o.library == "agc" || o.library == "alc" || o.library == "anr" || o.library == "hs") {
    return o.files.size() == 2 ? RunSingle(o) : Usage();
  }
  if (o.library == "amer") return RunMixer(o);
  return Usage();
}
