// Codes 2 and 3 of the software decode manager beside the decoders they
// wrap, in paired rounds of one program (CPU time of the process, the order
// alternating): ffmpeg-made 1080p MPEG-2 and MPEG-4 part 2 clips with two
// B-frames per anchor, each four times over, through SWD_* (one thread, a
// handle made each pass, every picture given back at once, frame types and
// display-order stamps as a player passes them) beside MP2DEC_* or
// MP4DEC_* alone (an instance made each pass, one frame a call into one
// picture): target 0.95x; then once more with one handle reset between
// passes beside one instance kept, which parts the cost of making a handle
// (its decoder block and pool pictures first touched) from the cost per
// frame. Between the two, the minor page faults and system time of a pass
// on each side: what the kernel charges for memory the allocator gave back.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired_rounds.h"
#include "bench/swd_decode_loop.h"
#include "mp2dec.h"
#include "mp4dec.h"
#include "swd_api.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;
const std::string kDir = "/tmp/qv_swd_mpeg_bench";

struct Clip {
  Units units;  // the pictures, each with the headers before it
  std::vector<int32_t> types, stamps;
  int width = 1920, height = 1080;
};

// Frames of an elementary stream: each picture with the headers before it.
Clip MakeClip(const std::string& codec, uint8_t picture_code, int times) {
  Clip c;
  std::system(("mkdir -p " + kDir).c_str());
  const std::string src = kDir + "/src1080.y4m", out = kDir + "/" + codec + ".es";
  if (!std::ifstream(src)) {
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                 "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 30 "
                 "-pix_fmt yuv420p " +
                 src)
                    .c_str());
  }
  std::system(("ffmpeg -nostdin -v error -y -i " + src + " -c:v " + codec +
               " -bf 2 -g 12 -q:v 4 -f " + (codec == "mpeg4" ? "m4v " : "mpeg2video ") + out)
                  .c_str());
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> s(std::istreambuf_iterator<char>(f), {});
  std::vector<size_t> pictures;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == picture_code) {
      pictures.push_back(i);
    }
  }
  Units once;
  std::vector<int32_t> types;
  size_t begin = 0;
  for (size_t k = 0; k < pictures.size(); ++k) {
    // Sequence-level headers between this picture and the next belong to
    // the next one (a picture's own extensions stay with it).
    size_t end = k + 1 < pictures.size() ? pictures[k + 1] : s.size();
    for (size_t i = pictures[k] + 4; i + 3 < end; ++i) {
      if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
      const uint8_t code = s[i + 3];
      const bool header = picture_code == 0x00
                              ? code == 0xB3 || code == 0xB8
                              : code == 0xB0 || code == 0xB3 || code == 0xB5 || code <= 0x2F;
      if (header) {
        end = i;
        break;
      }
    }
    once.emplace_back(s.begin() + long(begin), s.begin() + long(end));
    const int kind =
        picture_code == 0x00 ? ((s[pictures[k] + 5] >> 3) & 7) - 1 : s[pictures[k] + 4] >> 6;
    types.push_back(kind == 0 ? SWD_FRAME_I : kind == 1 ? SWD_FRAME_P : SWD_FRAME_B);
    begin = end;
  }
  int32_t anchor = 0, b = 0;
  for (int t = 0; t < times; ++t) {
    for (size_t k = 0; k < once.size(); ++k) {
      c.units.push_back(once[k]);
      c.types.push_back(types[k]);
      // Display-order stamps, as a container with presentation times gives.
      if (types[k] != SWD_FRAME_B) {
        ++anchor;
        b = 0;
        c.stamps.push_back(anchor * 1024);
      } else {
        c.stamps.push_back(anchor * 1024 - 512 + ++b);
      }
    }
  }
  return c;
}

// One picture buffer laid out as the manager's (Y, V, U).
struct Picture {
  explicit Picture(const Clip& c)
      : length(size_t(c.width) * c.height * 3 / 2),
        mem(static_cast<uint8_t*>(aligned_alloc(128, (length + 127) / 128 * 128))) {}
  ~Picture() { free(mem); }
  uint8_t* cb() const { return mem + length * 5 / 6; }
  uint8_t* cr() const { return mem + length * 2 / 3; }
  size_t length;
  uint8_t* mem;
};

// An instance and its picture, made per pass or kept.
struct Mpeg2Instance {
  explicit Mpeg2Instance(const Clip& c) : pic(c) {
    MP2DEC_PARAM p{nullptr, 0, uint32_t(c.width), uint32_t(c.height)};
    MP2DEC_GetMemSize(&p);
    block.resize(p.size + 128);
    p.buffer = block.data() + (128 - reinterpret_cast<uintptr_t>(block.data()) % 128) % 128;
    if (MP2DEC_Create(&p, &h) != MP2DEC_OK) h = nullptr;
  }
  std::vector<uint8_t> block;
  void* h = nullptr;
  Picture pic;
};

struct Mpeg4Instance {
  explicit Mpeg4Instance(const Clip& c) : pic(c) {
    MP4DEC_CREATE_PARAM p{nullptr, 0, c.width, c.height};
    MP4DEC_GetMemSize(&p);
    block.resize(size_t(p.size) + 128);
    p.buffer = block.data() + (128 - reinterpret_cast<uintptr_t>(block.data()) % 128) % 128;
    if (MP4DEC_Create(&p, &h) != MP4DEC_OK) h = nullptr;
    if (h != nullptr) MP4DEC_SetDetectWatermark(h, 1);
  }
  std::vector<uint8_t> block;
  void* h = nullptr;
  Picture pic;
};

int DecodeMpeg2Alone(const Clip& c, Units* work, Mpeg2Instance* kept) {
  std::unique_ptr<Mpeg2Instance> own;
  if (kept == nullptr) own = std::make_unique<Mpeg2Instance>(c);
  Mpeg2Instance& in = kept != nullptr ? *kept : *own;
  void* h = in.h;
  if (h == nullptr) return -1;
  Picture& pic = in.pic;
  int pictures = 0;
  for (size_t i = 0; i < work->size(); ++i) {
    (*work)[i] = c.units[i];
    MP2DEC_FRAME f{};
    f.y = pic.mem;
    f.cb = pic.cb();
    f.cr = pic.cr();
    f.stream = (*work)[i].data();
    f.stream_length = uint32_t((*work)[i].size());
    if (MP2DEC_DecodeOneFrame(h, &f) == MP2DEC_OK) ++pictures;
    benchmark::DoNotOptimize(pic.mem[0]);
  }
  return pictures;
}

int DecodeMpeg4Alone(const Clip& c, Units* work, Mpeg4Instance* kept) {
  std::unique_ptr<Mpeg4Instance> own;
  if (kept == nullptr) own = std::make_unique<Mpeg4Instance>(c);
  Mpeg4Instance& in = kept != nullptr ? *kept : *own;
  void* h = in.h;
  if (h == nullptr) return -1;
  Picture& pic = in.pic;
  int pictures = 0;
  for (size_t i = 0; i < work->size(); ++i) {
    (*work)[i] = c.units[i];
    MP4DEC_FRAME f{};
    f.image[0] = {pic.mem, pic.cb(), pic.cr()};
    f.stream = (*work)[i].data();
    f.length = int32_t((*work)[i].size());
    if (MP4DEC_DecodeOneFrame(h, &f) == MP4DEC_OK) ++pictures;
    uint8_t* payload = nullptr;
    benchmark::DoNotOptimize(MP4DEC_GetWatermark(h, &payload));
    benchmark::DoNotOptimize(pic.mem[0]);
  }
  return pictures;
}

// Minor page faults and system CPU time of one call: the memory a pass
// touches for the first time (or again, after the allocator gave it back to
// the system) and what the kernel spent mapping it.
struct KernelCost {
  long faults = 0;
  double system_seconds = 0;
};

template <class F>
KernelCost KernelCostOf(F&& f) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  f();
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec * 1e-6; };
  return {after.ru_minflt - before.ru_minflt, seconds(after.ru_stime) - seconds(before.ru_stime)};
}

}  // namespace

int main() {
  const int pairs = 8;
  for (const bool mpeg4 : {false, true}) {
    const char* codec = mpeg4 ? "mpeg4" : "mpeg2video";
    const Clip c = MakeClip(codec, mpeg4 ? 0xB6 : 0x00, 4);
    if (c.units.empty()) {
      fprintf(stderr, "no %s clip (ffmpeg missing?)\n", codec);
      return 1;
    }
    const int32_t swd = mpeg4 ? SWD_CODEC_MPEG4 : SWD_CODEC_MPEG2;
    const std::string name =
        mpeg4 ? "SWD code 3 vs MP4DEC_* alone, 1080p x4" : "SWD code 2 vs MP2DEC_* alone, 1080p x4";
    auto alone = [&](Units* work, void* kept) {
      return mpeg4 ? DecodeMpeg4Alone(c, work, static_cast<Mpeg4Instance*>(kept))
                   : DecodeMpeg2Alone(c, work, static_cast<Mpeg2Instance*>(kept));
    };
    Units work(c.units.size());
    int ours = 0, theirs = 0;
    qv_bench::PairedRounds(
        name.c_str(), pairs, 0.95, [&] { ours = qv_bench::DecodeSwd(c, swd, &work); },
        [&] { theirs = alone(&work, nullptr); });
    if (ours != theirs || ours != static_cast<int>(c.units.size())) {
      fprintf(stderr, "%s pictures: SWD %d, alone %d, frames %zu\n", codec, ours, theirs,
              c.units.size());
      return 1;
    }
    // Pairs again, for what the kernel adds to each side's pass.
    const int kernel_pairs = 6;
    KernelCost swd_kernel, alone_kernel;
    for (int i = 0; i < kernel_pairs; ++i) {
      const KernelCost s = KernelCostOf([&] { qv_bench::DecodeSwd(c, swd, &work); });
      const KernelCost a = KernelCostOf([&] { alone(&work, nullptr); });
      swd_kernel.faults += s.faults;
      swd_kernel.system_seconds += s.system_seconds;
      alone_kernel.faults += a.faults;
      alone_kernel.system_seconds += a.system_seconds;
    }
    printf("%-44s a pass: SWD %ld minor faults, %.1f ms system; alone %ld, %.1f ms\n", name.c_str(),
           swd_kernel.faults / kernel_pairs, swd_kernel.system_seconds * 1e3 / kernel_pairs,
           alone_kernel.faults / kernel_pairs, alone_kernel.system_seconds * 1e3 / kernel_pairs);
    void* handle = nullptr;
    Mpeg2Instance two(c);
    Mpeg4Instance four(c);
    qv_bench::PairedRounds(
        (name + ", one handle").c_str(), pairs, 0.95,
        [&] { ours = qv_bench::DecodeSwd(c, swd, &work, &handle); },
        [&] {
          theirs = alone(&work, mpeg4 ? static_cast<void*>(&four) : static_cast<void*>(&two));
        });
    if (handle != nullptr) SWD_DestroyHandle(handle);
    if (ours != theirs || ours != static_cast<int>(c.units.size())) {
      fprintf(stderr, "%s one handle, pictures: SWD %d, alone %d\n", codec, ours, theirs);
      return 1;
    }
  }
  return 0;
}
