// Whole access units through AVC_*: the first byte picks the output mode
// (bit 0: decode into the caller's buffers), B deblocking (bit 1) and
// watermark extraction (bit 2, the block read back after every picture),
// the concealment mode (bits 3-5, modulo 5) and two frame threads (bit 6);
// the rest is an H.264 byte stream, split into access units as a player
// would.
// The decoder is sized from the stream's SPS (at most 256x256).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "avc_access_unit.h"
#include "avc_decoder.h"

namespace {

// Decodes a byte stream unit by unit into buffers from a pool that the feeding loop and the
// picture callback share. The loop takes a buffer, marks it held and hands it to the decoder; the
// callback clears the mark when the picture no longer needs it, or supplies a replacement when
// asked. Both touch the pool only under the mutex. Run must outlive the decoder, since the
// callback gets its address.
struct Run {
  int width = 64, height = 64;
  bool in_place = true;
  void* handle = nullptr;
  bool watermark = false;
  uint32_t watermark_sum = 0;
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::map<const uint8_t*, bool> held;
  std::mutex mu;  // callbacks run on the frame threads

  // Returns the first free buffer or adds a zeroed one, 6160 bytes for 64x64: three planes and 16
  // spare. The caller holds mu and marks the buffer held, otherwise the next call would return it
  // again.
  uint8_t* Take() {
    for (auto& b : buffers)
      if (!held[b.get()]) return b.get();
    const size_t n = static_cast<size_t>(width) * height * 3 / 2 + 16;
    buffers.emplace_back(new uint8_t[n]);
    std::memset(buffers.back().get(), 0, n);
    held[buffers.back().get()] = false;
    return buffers.back().get();
  }
};

void OnPicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
  auto* run = static_cast<Run*>(user);
  std::lock_guard<std::mutex> l(run->mu);
  if (run->in_place) {
    // Releases come first, so a buffer freed here can already serve the request below.
    for (int i = 0; i < rec->released->count && i < 25; ++i) run->held[rec->released->luma[i]] = false;
  }
  if (rec->status->buffer_request == 1) {
    uint8_t* b = run->Take();
    run->held[b] = true;
    const size_t luma = static_cast<size_t>(run->width) * run->height;
    rec->replacement_luma = b;
    rec->replacement_cb = b + luma;
    rec->replacement_cr = b + luma + luma / 4;
    return;
  }
  if (rec->status->buffer_request == 2) return;
  if (run->watermark) {
    uint8_t* block = nullptr;
    const int32_t n = AVC_GetDecoderWatermark(run->handle, nullptr, &block);
    for (int32_t i = 0; block != nullptr && i < n; ++i) run->watermark_sum += block[i];
  }
  // In-place pictures with either of these results stay held until a released list names them;
  // with other results the buffer is free at once.
  if (result != 1 && result != static_cast<int32_t>(0x80000005)) run->held[rec->luma] = false;
  if (!run->in_place) run->held[rec->luma] = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  Run run;
  run.in_place = mode & 1;
  AVC_SPS_PARAMS params{};
  AVC_SPS_INFO info{0, 0, &params};
  // A stream without a usable SPS still runs, at the default 64x64.
  if (AVC_InterpretSPS(data + 1, static_cast<int32_t>(size - 1), &info) == 1 && info.width >= 64 &&
      info.height >= 64 && info.width <= 256 && info.height <= 256) {
    run.width = info.width;
    run.height = info.height;
  }
  int32_t ability[2] = {params.max_num_ref_frames, run.in_place ? 1 : 0};
  uint32_t sizes[2] = {};
  AVC_DECODER_PARAM p{};
  p.width = run.width;
  p.height = run.height;
  p.ability = ability;
  p.sizes = sizes;
  p.thread_count = (mode & 0x40) ? 2 : 1;
  p.conceal_mode = (mode >> 3) % 5;
  if (AVC_GetDecoderMemSize(&p) != 1) return 0;
  // The extra byte keeps the second request above zero, where malloc may return null.
  void* blocks[2] = {std::malloc(sizes[0]), std::malloc(sizes[1] + 1)};
  p.blocks = blocks;
  void* handle = nullptr;
  if (AVC_CreateDecoder(&p, &handle) == 1) {
    AVC_SetPostDecodeCallBack(handle, OnPicture, &run);
    AVC_SetDecoderBDeblock(handle, (mode >> 1) & 1);
    run.handle = handle;
    run.watermark = (mode >> 2) & 1;
    AVC_SetDecWatermark(handle, run.watermark ? 1 : 0);
    qv::AvcAccessUnitSplitter splitter;
    splitter.Push(data + 1, size - 1);
    splitter.Finish();
    qv::AvcAccessUnit au;
    // Each unit's records and bytes stay until its callback (frame threads).
    struct Slot {
      std::vector<uint8_t> bytes, map;
      AVC_DECODE_FRAME_PARAM rec{};
      AVC_DECODE_STATUS status{};
      AVC_RELEASED_BUFFERS released{};
    };
    // Slots sit behind pointers because growing the vector would otherwise move records the
    // decoder may still use.
    std::vector<std::unique_ptr<Slot>> slots;
    while (splitter.Next(&au)) {
      slots.push_back(std::make_unique<Slot>());
      Slot& slot = *slots.back();
      slot.bytes = au.bytes;
      slot.map.resize(static_cast<size_t>(run.width) * run.height / 256 + 1024);
      uint8_t* buf;
      {
        // The lock ends before the decode call, because the callback takes the same mutex and it
        // is not recursive.
        std::lock_guard<std::mutex> l(run.mu);
        buf = run.Take();
        run.held[buf] = true;
      }
      const size_t luma = static_cast<size_t>(run.width) * run.height;
      AVC_DECODE_FRAME_PARAM& rec = slot.rec;
      rec.luma = buf;
      rec.cb = buf + luma;
      rec.cr = buf + luma + luma / 4;
      rec.stream = slot.bytes.data();
      rec.stream_length = static_cast<int32_t>(slot.bytes.size());
      rec.status = &slot.status;
      rec.released = &slot.released;
      rec.conceal_map = p.conceal_mode != 0 ? slot.map.data() : nullptr;
      rec.conceal_map_length = static_cast<int64_t>(slot.map.size());
      // A refused unit gives its buffer back here, or the pool would grow with each refusal.
      if (AVC_DecodeOneFrame(handle, &rec) != 1) {
        std::lock_guard<std::mutex> l(run.mu);
        run.held[buf] = false;
      }
    }
    // Must come before the slots go out of scope and the blocks are freed, since frame threads may
    // still use them.
    AVC_WaitThreadsAndDestroy(handle);
  }
  std::free(blocks[0]);
  std::free(blocks[1]);
  return 0;
}
