// The software decode manager beside the decoders it wraps, in paired
// rounds of one program (CPU time of the process, the order alternating):
//  - code 256 (one thread, every picture given back at once, presentation
//    stamps and frame types as a player passes them, drained after each
//    frame as the player's decoder module does; the pictures must come out
//    in presentation order) beside AVC_* alone, set up as
//    the manager sets it up, on the H.264 bench's 1080p clips (x264 medium
//    with B pyramid, veryfast CAVLC), each four times over: target 0.95x;
//    once with a handle made each pass, once with one handle reset between
//    passes beside one decoder kept (the per-frame cost alone);
//  - code 7 on the libavcodec back end (NV12 into the pool) beside
//    libavcodec's h264 decoder alone (one thread, low delay), on a 1080p
//    clip without B-frames: reported.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "avc_decoder.h"
#include "bench/avc_picture_units.h"
#include "bench/avc_swd_clip.h"
#include "bench/paired_rounds.h"
#include "bench/swd_decode_loop.h"
#include "bench/video_decode_paired.h"
#include "platform/video_decoder.h"
#include "swd_api.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;
const std::string kDir = "/tmp/qv_swd_bench";

struct Clip {
  Units units;
  std::vector<int32_t> types;
  // Presentation stamps (ms) from the picture order counts, as a container
  // gives them: numbering the frames in decoding order instead makes the
  // pool sort B pictures after their anchor and hold each group back until
  // two later anchors are in (9 pictures in flight where 6 serve).
  std::vector<int32_t> stamps;
  int width = 0, height = 0, refs = 1;
};

Clip MakeClip(const std::string& name, const std::string& x264_args, int times) {
  Clip c;
  std::system(("mkdir -p " + kDir).c_str());
  const std::string src = kDir + "/src1080.y4m", out = kDir + "/" + name + ".264";
  if (!std::ifstream(src)) {
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                 "\"testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t\" -frames:v 30 "
                 "-pix_fmt yuv420p " +
                 src)
                    .c_str());
  }
  std::system(("x264 --quiet " + x264_args + " -o " + out + " " + src + " 2>/dev/null").c_str());
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  const Units once = bench::AvcPictureUnits(bytes);
  if (once.empty()) return c;
  for (int t = 0; t < times; ++t) c.units.insert(c.units.end(), once.begin(), once.end());
  c.refs = bench::DescribeAvcSwdClip(&c);
  return c;
}

// ---- AVC_* alone, as the manager's wrapper sets it up ----

struct Buffers {
  std::vector<uint8_t*> free_list, all;
  size_t bytes = 0;
  uint8_t* Take() {
    if (!free_list.empty()) {
      uint8_t* b = free_list.back();
      free_list.pop_back();
      return b;
    }
    auto* b = static_cast<uint8_t*>(aligned_alloc(64, bytes));
    memset(b, 0, bytes);
    all.push_back(b);
    return b;
  }
  ~Buffers() {
    for (uint8_t* b : all) free(b);
  }
};

struct AloneRun {
  Buffers* buffers;
  int pictures = 0;
};

void OnAlonePicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<AloneRun*>(user);
  for (int i = 0; i < rec->released->count; ++i) {
    run->buffers->free_list.push_back(rec->released->luma[i]);
  }
  if (result == 1) run->pictures++;
}

// A decoder with its blocks and picture buffers, as the manager's wrapper
// sets it up.
struct AloneDecoder {
  Buffers buffers;
  AloneRun run{&buffers};
  void* blocks[50] = {};
  void* handle = nullptr;
  explicit AloneDecoder(const Clip& c) {
    buffers.bytes = static_cast<size_t>((c.width + 15) & ~15) * c.height * 3 / 2;
    int32_t ability[4] = {c.refs > 16 ? 16 : c.refs, 1, 0, 0};
    uint32_t sizes[50] = {};
    AVC_DECODER_PARAM p{};
    p.width = (c.width + 15) & ~15;
    p.height = c.height;
    p.ability = ability;
    p.blocks = blocks;
    p.sizes = sizes;
    p.thread_count = 1;
    AVC_GetDecoderMemSize(&p);
    for (int i = 0; i < 50; ++i) {
      if (sizes[i] == 0) continue;
      blocks[i] = aligned_alloc(64, (sizes[i] + 63) & ~size_t{63});
      memset(blocks[i], 0xC9, sizes[i]);
    }
    AVC_CreateDecoder(&p, &handle);
    AVC_SetDecWatermark(handle, 1);
    AVC_SetPostDecodeCallBack(handle, OnAlonePicture, &run);
  }
  ~AloneDecoder() {
    AVC_WaitThreadsAndDestroy(handle);
    for (void* b : blocks) free(b);
  }
};

// One pass of the clip; with `kept` null everything is made anew, as the
// manager's pass makes its handle, pool and decoder.
int DecodeAlone(const Clip& c, Units* work, AloneDecoder* kept = nullptr) {
  std::unique_ptr<AloneDecoder> own;
  if (kept == nullptr) own = std::make_unique<AloneDecoder>(c);
  AloneDecoder& d = kept != nullptr ? *kept : *own;
  Buffers* buffers = &d.buffers;
  void* handle = d.handle;
  d.run.pictures = 0;
  const size_t luma = static_cast<size_t>((c.width + 15) & ~15) * c.height;
  for (size_t i = 0; i < work->size(); ++i) {
    (*work)[i] = c.units[i];  // decoded in place
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
    AVC_DECODE_FRAME_PARAM rec{};
    uint8_t* buf = buffers->Take();
    rec.luma = buf;
    rec.cr = buf + luma;
    rec.cb = buf + luma + luma / 4;
    rec.stream = (*work)[i].data();
    rec.stream_length = static_cast<int32_t>((*work)[i].size());
    rec.status = &status;
    rec.released = &released;
    AVC_DecodeOneFrame(handle, &rec);
  }
  AVC_WaitAllThreadsDone(handle);
  return d.run.pictures;
}

}  // namespace

using qv_bench::DecodeSwd;

int main() {
  const int pairs = 8;
  for (const auto& [name, args] :
       {std::pair<std::string, std::string>{"medium", "--preset medium --crf 23"},
        {"veryfast_cavlc", "--preset veryfast --crf 23 --no-cabac"}}) {
    const Clip c = MakeClip(name, args, 4);
    if (c.units.empty()) {
      fprintf(stderr, "no clip %s (x264 or ffmpeg missing?)\n", name.c_str());
      return 1;
    }
    Units work(c.units.size());
    int ours = 0, alone = 0;
    qv_bench::PairedRounds(("SWD code 256 vs AVC_* alone, " + name + " x4").c_str(), pairs, 0.95,
                           [&] { ours = DecodeSwd(c, SWD_CODEC_H264, &work); },
                           [&] { alone = DecodeAlone(c, &work); });
    if (ours != alone || ours != static_cast<int>(c.units.size())) {
      fprintf(stderr, "pictures: SWD %d (-1: out of order), alone %d, units %zu\n", ours, alone,
              c.units.size());
      return 1;
    }
    // The per-frame cost alone: one handle reset between passes beside one
    // decoder fed pass after pass (each pass opens with an IDR picture).
    void* kept = nullptr;
    AloneDecoder decoder(c);
    qv_bench::PairedRounds(("SWD code 256 vs AVC_* alone, " + name + " x4, one handle").c_str(),
                           pairs, 0.95, [&] { ours = DecodeSwd(c, SWD_CODEC_H264, &work, &kept); },
                           [&] { alone = DecodeAlone(c, &work, &decoder); });
    if (kept != nullptr) SWD_DestroyHandle(kept);
    if (ours != alone || ours != static_cast<int>(c.units.size())) {
      fprintf(stderr, "one handle, pictures: SWD %d, alone %d, units %zu\n", ours, alone,
              c.units.size());
      return 1;
    }
  }
  setenv("QV_HW_VIDEO_DECODER", "libavcodec", 1);
  const Clip c = MakeClip("veryfast_nob", "--preset veryfast --crf 23 --bframes 0", 2);
  Units work(c.units.size());
  int ours = 0, peer = 0;
  qv_bench::PairedRounds(
      "SWD code 7 (libavcodec back end) vs libavcodec", pairs, 0.0,
      [&] { ours = DecodeSwd(c, SWD_CODEC_HW_H264, &work); },
      [&] { peer = qv_bench::LavcDecodeAll(AV_CODEC_ID_H264, c.units, AV_CODEC_FLAG_LOW_DELAY); });
  if (ours != peer) {
    fprintf(stderr, "pictures: code 7 %d, libavcodec %d\n", ours, peer);
    return 1;
  }
  return 0;
}
