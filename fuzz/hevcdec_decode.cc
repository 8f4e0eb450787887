// Whole access units through HEVCDEC_*: the input is an H.265 byte stream,
// split into access units as a player would; the decoder is sized from the
// stream's SPS (at most 512x512) and decodes into caller-provided pictures
// that it hands back through the released lists. A first byte other than 0
// (a byte stream starts with one) picks the mode and is not decoded: bit 0
// two frame threads, bit 1 two tile threads a frame, the rest (modulo 5)
// the concealment mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hevc_access_unit.h"
#include "hevc_decoder.h"

namespace {

struct Run {
  int width = 208, height = 120;
  std::mutex mu;  // frame workers call back on their threads
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::map<const uint8_t*, bool> held;

  uint8_t* Take() {
    for (auto& b : buffers)
      if (!held[Align(b.get())]) return Align(b.get());
    const size_t n = static_cast<size_t>(width) * height * 3 / 2 + 64;
    buffers.emplace_back(new uint8_t[n]);
    std::memset(buffers.back().get(), 0, n);
    return Align(buffers.back().get());
  }
  static uint8_t* Align(uint8_t* p) {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t{15});
  }
};

int OnPicture(int32_t status, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec, void*, int32_t,
              void* user) {
  auto* run = static_cast<Run*>(user);
  std::lock_guard<std::mutex> l(run->mu);
  for (int i = 0; i < rec->released->count && i < 25; ++i)
    run->held[rec->released->luma[i]] = false;
  if (status != 1 && status != static_cast<int32_t>(0x80000005)) run->held[rec->luma] = false;
  return 0;
}

}  // namespace

// One access unit and what the decoder keeps pointers to until its callback.
struct Job {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> map;
  AVC_DECODE_STATUS status{};
  AVC_RELEASED_BUFFERS released{};
  HEVC_DECODE_FRAME_PARAM rec{};
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  int threads = 1, tiles = 1, conceal = 0;
  if (data[0] != 0) {
    tiles = 1 + ((data[0] >> 1) & 1);
    threads = (1 + (data[0] & 1)) * tiles;
    conceal = (data[0] >> 2) % 5;
    ++data;
    --size;
  }
  Run run;
  HEVC_STREAM_DETAIL detail{};
  HEVC_STREAM_INFO info{0, 0, &detail};
  int log2_ctb = 4, refs = 4;
  if (HEVCDEC_InterpretSPS(data, static_cast<int32_t>(size), &info) == 1 && info.width >= 80 &&
      info.height >= 96 && info.width <= 512 && info.height <= 512 && info.width % 8 == 0 &&
      info.height % 8 == 0) {
    run.width = info.width;
    run.height = info.height;
    log2_ctb = detail.log2_ctb_size;
    refs = detail.max_ref_frames;
  }
  HEVC_DECODER_ABILITY ability{};
  ability.max_ref_frames = refs;
  ability.log2_ctb_size = log2_ctb;
  ability.external_pic = 1;
  ability.tiles_per_frame = tiles;
  uint32_t sizes[2] = {};
  HEVC_DECODER_PARAM p{};
  p.width = run.width;
  p.height = run.height;
  p.ability = &ability;
  p.sizes = sizes;
  p.thread_count = threads;
  p.conceal_mode = conceal;
  if (HEVCDEC_GetDecoderMemSize(&p) != 1) return 0;
  std::unique_ptr<uint8_t[]> b0(new uint8_t[sizes[0]]), b1(new uint8_t[sizes[1] + 1]);
  void* blocks[2] = {b0.get(), b1.get()};
  p.blocks = blocks;
  void* h = nullptr;
  if (HEVCDEC_CreateDecoder(&p, &h) != 1) return 0;
  HEVCDEC_SetPostDecodeCallBack(h, OnPicture, &run);
  qv::HevcAccessUnitSplitter splitter;
  splitter.Push(data, size);
  splitter.Finish();
  qv::HevcAccessUnit au;
  std::vector<std::unique_ptr<Job>> jobs;
  while (splitter.Next(&au)) {
    if (!au.has_picture) {
      // Parameter sets go in while no access unit is being decoded.
      HEVCDEC_WaitAllThreadsDone(h);
      HEVCDEC_DecodeParamSet(h, au.bytes.data(), static_cast<int32_t>(au.bytes.size()));
      continue;
    }
    jobs.push_back(std::make_unique<Job>());
    Job& j = *jobs.back();
    j.bytes = au.bytes;
    uint8_t* mem;
    {
      std::lock_guard<std::mutex> l(run.mu);
      mem = run.Take();
      run.held[mem] = true;
    }
    const size_t luma = static_cast<size_t>(run.width) * run.height;
    j.rec.luma = mem;
    j.rec.cb = mem + luma;
    j.rec.cr = mem + luma + luma / 4;
    j.rec.stream = j.bytes.data();
    j.rec.stream_length = static_cast<int32_t>(j.bytes.size());
    j.rec.status = &j.status;
    j.rec.released = &j.released;
    if (conceal != 0) {
      // A byte per CTB of the picture rounded up to 16.
      const int c = 1 << log2_ctb;
      j.map.assign(static_cast<size_t>(((run.width + 15) / 16 * 16 + c - 1) / c) *
                       (((run.height + 15) / 16 * 16 + c - 1) / c),
                   0);
      j.rec.conceal_map = j.map.data();
      j.rec.conceal_map_length = static_cast<int64_t>(j.map.size());
    }
    if (HEVCDEC_DecodeOneFrame(h, &j.rec) != 1) {
      std::lock_guard<std::mutex> l(run.mu);
      run.held[mem] = false;
    }
  }
  HEVCDEC_WaitThreadsAndDestroy(h);
  return 0;
}
