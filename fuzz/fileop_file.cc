// File analysis of any bytes written to a temporary file: detection, the
// source's analysis, a whole index pass, the lookups, every packet, and a
// merge of the file with a range of itself (the rewrites of program streams
// and legacy groups). The API answers only with its own codes, and every
// index pass and merge ends.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "fileop.h"
#include "scratch_file.h"

namespace {

void Check(int result) {
  if (result != 0 && (static_cast<uint32_t>(result) < FILEOP_E_FAIL ||
                      static_cast<uint32_t>(result) > FILEOP_E_HANDLE)) {
    abort();
  }
}

struct Done {
  explicit Done(const char* awaited) : message(awaited) {}
  const std::string message;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  static void Callback(void*, void* message, void* user) {
    auto* self = static_cast<Done*>(user);
    if (static_cast<const char*>(message) != self->message) return;
    std::lock_guard<std::mutex> hold(self->lock);
    self->done = true;
    self->changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock);
    if (!changed.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
      abort();  // a pass or a merge that never ends
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x400000) return 0;
  const char* path = qv::fuzz::WriteScratch(data, size);
  if (path == nullptr) return 0;

  void* h = nullptr;
  if (FILEOP_Create(&h) != 0) return 0;
  FILEANA_INFO info{};
  const int analysed = FILEOP_AnalzyeFile(h, path, &info);
  Check(analysed);
  if (analysed == 0) {
    Done done(FILEOP_MESSAGE_INDEX_DONE);
    Check(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &Done::Callback, &done));
    done.Wait();
    FILEANA_KEYFRAME_NODE node{};
    uint32_t count = 0;
    Check(FILEOP_GetFileIndex(h, &node, &count));
    float percent = 0;
    Check(FILEOP_GetProgress(h, FILEOP_PROGRESS_INDEX, &percent));
    for (uint32_t t : {0u, 1000u, 0xFFFFFFFFu}) {
      Check(FILEOP_GetFilePosBy(h, FILEOP_LOOKUP_TIME_STAMP, nullptr, 0, 0, 0, t, &node));
      Check(FILEOP_GetFilePosBy(h, FILEOP_LOOKUP_FRAME_NUMBER, nullptr, 0, t, 0, 0, &node));
    }
    uint32_t a, b, c, d;
    Check(FILEOP_GetFrameNum(h, &a, &b, &c, &d));
    PACKET_INFO_EX packet{};
    Check(FILEOP_AnalzyeFile(h, path, &info));
    for (int i = 0; i < 100000 && FILEOP_GetPacket(h, &packet) == 0; ++i) {
      if (packet.length > 0 && packet.data == nullptr) abort();
    }
    // The file was analysed, so its merge runs to the end and reports it.
    if (FILEOP_AddToFilePool(h, path, nullptr) == 0) {
      const CLIP_INFO range{0, 0, 2000, 0};
      Check(FILEOP_AddToFilePool(h, path, &range));
      const std::string target = std::string(path) + ".merged";
      Done merged(FILEOP_MESSAGE_MERGE_DONE);
      Check(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_MERGE, &Done::Callback, nullptr));
      Check(FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, nullptr, &merged));
      Check(FILEOP_MergeFiles(h, target.c_str()));
      merged.Wait();
      Check(FILEOP_Stop(h));
      remove(target.c_str());
    }
  }
  FILEOP_Release(h);
  return 0;
}
