// File-mode runs of the demux handle over MP4 and AVI files, shared by the
// unit and oracle tests of those containers.
#ifndef QV_DEMUX_TESTS_FILE_DEMUX_UTIL_H_
#define QV_DEMUX_TESTS_FILE_DEMUX_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diza_api.h"
#include "diza_harness.h"

namespace qv::demux::testing {

struct FileRun {
  int32_t create_result = 0;
  std::vector<DemuxedFrame> frames;
  std::vector<int32_t> errors;
  bool reached_end = false;
};

// Pulls frames until the end of the file; `after` runs after each frame and
// may seek (returning false stops the run).
template <typename After>
FileRun RunFile(uint32_t system_format, const std::string& path, After after,
                size_t max_frames = 100000) {
  FileRun run;
  DIZA_PARAM p{};
  p.system_format = system_format;
  p.file_path = path.c_str();
  void* h = nullptr;
  run.create_result = DIZA_CreateHandle(&p, &h);
  if (run.create_result != 0) return run;
  for (size_t i = 0; i < max_frames + 64 && run.frames.size() < max_frames; ++i) {
    _DIZA_FRMAE_INFO f{};
    const int32_t r = DIZA_OutputData(h, &f);
    if (f.end_of_file) {
      run.reached_end = true;
      break;
    }
    if (r != 0) {
      run.errors.push_back(r);
      continue;
    }
    run.frames.push_back(Capture(f, FrameTypeOf(f)));
    if (!after(h, run)) break;
  }
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
  return run;
}

inline FileRun RunFile(uint32_t system_format, const std::string& path) {
  return RunFile(system_format, path, [](void*, FileRun&) { return true; });
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_FILE_DEMUX_UTIL_H_
