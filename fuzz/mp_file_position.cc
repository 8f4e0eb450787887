// A player handle positioning a hostile file: the first 16 bytes are a
// script of operations (seek by ratio, time or frame, step forward or
// backward, back play, play, pause, decode type), the rest is the file
// (a program stream, MP4 or AVI, told apart by its bytes). Every call
// answers with one of the player's codes; nothing is read outside the file
// or the pipeline's buffers.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mp_api.h"

namespace {

constexpr size_t kScript = 16;

void Check(int r) {
  const uint32_t u = static_cast<uint32_t>(r);
  if (r != 0 && (u < 0x80000001u || u > 0x80000019u)) abort();
}

void OnIndex(void*, int, void* user) { static_cast<std::atomic<int>*>(user)->store(1); }

void OnDisplay(void*, _MP_FRAME_INFO_*, void* user, int) {
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

// Waits (bounded) for the index thread's report, so that positioning takes
// the index when the file gives one, and then for a first picture, before
// which the demultiplexer is not there to be positioned.
void WaitFor(const std::atomic<int>& flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (flag.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Run(void* h, const uint8_t* script) {
  for (size_t i = 0; i + 1 < kScript; i += 2) {
    const uint8_t op = script[i], arg = script[i + 1];
    _MP_POS_INFO_ v{};
    switch (op % 10) {
      case 0:
        v.fRelative = arg / 255.0f;
        Check(MP_SetPlayPosition(h, 0, v));
        break;
      case 1:
        v.nValue = arg * 40u;
        Check(MP_SetPlayPosition(h, 1, v));
        break;
      case 2:
        v.nValue = arg;
        Check(MP_SetPlayPosition(h, 2, v));
        break;
      case 3:
        Check(MP_FrameBackward(h));
        break;
      case 4:
        Check(MP_FrameForward(h));
        break;
      case 5:
        Check(MP_BackPlay(h, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(arg % 16));
        break;
      case 6:
        Check(MP_Play(h));
        std::this_thread::sleep_for(std::chrono::milliseconds(arg % 16));
        break;
      case 7:
        Check(MP_Pause(h, arg & 1));
        break;
      case 8: {
        // Key frames only, or B pictures thrown away.
        static const int kTypes[] = {0, 6, 7, 8};
        Check(MP_SetDecodeType(h, static_cast<uint32_t>(kTypes[arg % 4]), 0));
        break;
      }
      default: {
        _MP_FRAME_INFO_ info{};
        Check(MP_GetPlayPosition(h, static_cast<_MP_POS_TYPE_>(arg % 3), &v));
        Check(MP_GetCurrentFrameInfo(h, &info, 0));
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kScript + 40 || size > 0x100000) return 0;
  const std::string path = "/tmp/fuzz_mp_file_position." + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const size_t wrote = fwrite(data + kScript, 1, size - kScript, f);
  fclose(f);
  if (wrote != size - kScript) {
    unlink(path.c_str());
    return 0;
  }
  void* h = nullptr;
  if (MP_CreateHandle(&h, 1, 0) != 0) abort();
  std::atomic<int> indexed{0}, shown{0};
  Check(MP_RegisterFileIndexCB(h, OnIndex, &indexed));
  Check(MP_RegisterDisplayCB(h, OnDisplay, &shown, 0, 0));
  if (MP_OpenFile(h, path.c_str()) == 0) {
    WaitFor(indexed);
    Check(MP_Play(h));
    WaitFor(shown);
    Run(h, data);
  }
  Check(MP_Stop(h));
  Check(MP_Close(h));
  if (MP_DestroyHandle(h) != 0) abort();
  unlink(path.c_str());
  return 0;
}
