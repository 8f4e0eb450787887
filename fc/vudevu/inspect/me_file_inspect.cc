// Stream and file inspection through the demux library, and the frame scan
// that finds the first I frame and the last video frame of a stream file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "diza_api.h"
#include "me_inspect.h"
#include "media_inspect.h"
#include "vudevu_log.h"
#include "vudevu_result.h"

namespace VudevU {

namespace {

// One read step. ScanFile sizes its buffer as three of these blocks and stops reading once more
// than two would be filled.
constexpr uint32_t kScanBlock = 2 * 1024 * 1024;
// The search for the last frame begins at most this far before the end, so its cost does not grow
// with the file.
constexpr uint64_t kTailScan = 8ull * 1024 * 1024;

// Folds the demux library's system codes into the ones the media information uses: 10 joins 2, 11
// becomes 6, 12 becomes 5. An unknown code becomes 0, which IsValidMediaInfo refuses.
uint32_t MappedSystem(uint32_t code) {
  switch (code) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 7:
    case 0x8001:
      return code;
    case 2:
    case 10:
      return 2;
    case 11:
      return 6;
    case 12:
      return 5;
    default:
      return 0;
  }
}

bool IsVideo(uint32_t codec) { return (codec >= 1 && codec <= 6) || codec == 0x100; }

// unique_ptr calls its deleter only for a pointer that is not null, so fclose gets an open file
// here.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct HandleCloser {
  void operator()(void* h) const { DIZA_DestoryHandle(h); }
};

// Feeds a file from `start` through a handle and calls `frame` for every
// frame delivered with the bytes consumed before it; stops when `frame`
// returns true. With `flush` the last frame is released at the end.
template <typename OnFrame>
int ScanFile(void* handle, FILE* file, uint64_t start, bool flush, OnFrame frame) {
  if (fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0) return MX_E_NODATA;
  // Unread bytes are [at, end): a frame's bytes are passed over, and the
  // used ones dropped only when a block is read in behind them, straight
  // into the one buffer (unread bytes stay below two blocks until the end).
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[3 * size_t{kScanBlock}]);
  if (!buffer) return MX_E_MEMORY;
  uint8_t* const pending = buffer.get();
  size_t at = 0, end = 0;
  // Counts from `start`, not from the beginning of the file, so offsets handed to `frame` are file
  // offsets only when `start` is 0.
  uint64_t consumed = 0;
  bool eof = false;
  // Each input either consumes bytes or asks for more, so the bound only
  // guards against a library that does neither.
  for (uint32_t rounds = 0; rounds < 100000000; ++rounds) {
    const uint32_t unread = static_cast<uint32_t>(end - at);
    _DIZA_INPUT_DATA_ input{pending + at, unread, 0};
    // With nothing unread the library is not called; the code goes straight to the read step as if
    // more data had been asked for.
    int32_t result = unread == 0 ? DIZA_E_NEED_DATA : DIZA_InputData(handle, &input);
    // With 1000 bytes given and 200 remaining, 800 were used. A remainder larger than the input
    // counts as nothing used, so `at` cannot move backwards.
    const uint32_t used =
        unread == 0 ? 0 : unread - (input.remain <= unread ? input.remain : unread);
    // A frame is reported with the count from before its input: if 4000 bytes were consumed and
    // this input uses 800 more, `frame` gets 4000.
    const uint64_t before = consumed;
    consumed += used;
    at += used;
    if (result == 0) {
      _DIZA_FRMAE_INFO f{};
      if (DIZA_OutputData(handle, &f) == 0 && frame(f, before)) return MX_OK;
      continue;
    }
    if (result != DIZA_E_NEED_DATA && used > 0) continue;  // a damaged unit, dropped
    // No further block will come, so a library that still wants data ends the loop here.
    if (eof) break;
    // Moves the unread bytes to the front to make room for the block behind them. The two ranges
    // may overlap, hence memmove and not memcpy.
    memmove(pending, pending + at, end - at);
    end -= at;
    at = 0;
    const size_t got = fread(pending + end, 1, kScanBlock, file);
    // At most two blocks are held before a read, so one more fits the three-block buffer. With 1.5
    // blocks unread and a full read the total is 2.5: the bytes are kept, but this was the last
    // read.
    if (got == 0 || end + got > 2 * kScanBlock) {
      eof = true;
      if (got == 0) {
        // Without `flush` the caller was searching for a frame, and the end of the file means it
        // was not found. With `flush` the leftover bytes get one more round.
        if (!flush) return MX_E_INPUT;
        continue;
      }
    }
    end += got;
  }
  // A null input with the flush length asks for frames still held back. The answer of `frame` is
  // ignored here, and 64 rounds bound the loop.
  if (flush) {
    for (int i = 0; i < 64; ++i) {
      _DIZA_INPUT_DATA_ input{nullptr, DIZA_FLUSH_LENGTH, 0};
      if (DIZA_InputData(handle, &input) != 0) break;
      _DIZA_FRMAE_INFO f{};
      if (DIZA_OutputData(handle, &f) == 0) frame(f, consumed);
    }
  }
  return MX_OK;
}

}  // namespace

CMEInspect::CMEInspect() = default;
CMEInspect::~CMEInspect() { free(work_); }

int CMEInspect::StreamInspect(const unsigned char* data, uint32_t length, _MEDIA_INFO_* info) {
  if (!data || length == 0 || !info) return MX_E_PARAMETER;
  MULTIMEDIA_INFO_V10 mm{};
  if (Stream_Inspect_v10(data, length, &mm) != 0) return MX_E_SUPPORT;
  // Clears the results of an earlier FileInspect, since MMInfoToMediaInfo copies scan_ into each
  // video track.
  scan_ = FrameScan{};
  MMInfoToMediaInfo(mm, info);
  return MX_OK;
}

int CMEInspect::FileInspect(const char* path, _MEDIA_INFO_* info) {
  if (!path || !info) return MX_E_PARAMETER;
  if (!work_) {
    // aligned_alloc wants a size that is a multiple of the alignment: 4194304 + 256 is 64 * 65540.
    // The block is kept for later calls and freed by the destructor.
    work_ = static_cast<unsigned char*>(aligned_alloc(64, kWorkSize + 256));
    if (!work_) return MX_E_MEMORY;
  }
  memset(work_, 0, kWorkSize + 256);
  memset(info, 0, sizeof(*info));
  MULTIMEDIA_INFO_V10 mm{};
  const int result = File_Inspect_v10(path, &mm, work_, kWorkSize);
  if (result != 0) {
    VU_LOG(MXLOG_ERROR, "File_Inspect_v10 Failed! nRet:%x", static_cast<uint32_t>(result));
    return MX_E_SUPPORT;
  }
  // The format and codec must be stored before GetFileFrameInfo, which opens its demux handles
  // with them.
  file_format_ = MappedSystem(mm.system_format);
  file_video_codec_ = mm.video_stream_count ? mm.video[0].codec : 0;
  scan_ = FrameScan{};
  if (mm.video_stream_count > 0) {
    if (file_format_ == 1 || file_format_ == 2 || file_format_ == 3 || file_format_ == 0x8001) {
      const int scan = GetFileFrameInfo(path);
      if (scan != MX_OK) return scan;
      VIDEO_INFO_V10& v = mm.video[0];
      // Scanned values only fill gaps; a size or rate the library has already found is kept.
      if (v.width == 0) v.width = scan_.width;
      if (v.height == 0) v.height = scan_.height;
      if (v.frame_rate == 0) v.frame_rate = scan_.frame_rate;
    } else {
      // For the other formats no frames are scanned: the frame count and duration stand in for the
      // last counter and last stamp.
      scan_.range[1] = mm.video[0].frame_count;
      scan_.range[3] = mm.video[0].duration;
    }
  }
  MMInfoToMediaInfo(mm, info);
  return MX_OK;
}

int CMEInspect::GetFileFrameInfo(const char* path) {
  if (!path) return MX_E_PARAMETER;
  // Works only after FileInspect has allocated the work buffer and stored a known format.
  if (!work_ || file_format_ == 0) return MX_E_OUTPUT;
  if (file_format_ != 1 && file_format_ != 2 && file_format_ != 3 && file_format_ != 0x8001) {
    return MX_E_SUPPORT;
  }
  // Each scan gets a handle of its own, so the tail scan starts without parser state left from the
  // first one.
  auto open_handle = [&]() -> std::unique_ptr<void, HandleCloser> {
    DIZA_PARAM param{};
    param.output_type = DIZA_OUT_KEEP_ALL;
    param.system_format = file_format_;
    param.video_codec = file_video_codec_ & 0xFFFF;
    void* handle = nullptr;
    if (DIZA_CreateHandle(&param, &handle) != 0) return nullptr;
    return std::unique_ptr<void, HandleCloser>(handle);
  };
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "rb"));
  if (!file) return MX_E_NODATA;
  if (fseeko(file.get(), 0, SEEK_END) != 0) return MX_E_NODATA;
  const off_t size = ftello(file.get());
  // Also catches the -1 that ftello returns on failure.
  if (size < 1024) return MX_E_SUPPORT;

  auto first = open_handle();
  if (!first) return MX_E_SUPPORT;
  // The search for the first I frame may end without one (-10005): ignored.
  ScanFile(first.get(), file.get(), 0, false, [&](const _DIZA_FRMAE_INFO& f, uint64_t offset) {
    // Audio and other frames are passed over until a video frame of type 0x1001 arrives; returning
    // true then ends the scan.
    if (!IsVideo(f.media_type) || f.video.frame_type != 0x1001) return false;
    scan_.first_i_offset = static_cast<uint32_t>(offset);
    scan_.width = f.video.width;
    scan_.height = f.video.height;
    if (f.video.crop_present) {
      CroppedPictureSize(f.media_type, f.video.crop, &scan_.width, &scan_.height);
    }
    scan_.frame_rate = static_cast<uint32_t>(f.video.frame_rate > 0 ? f.video.frame_rate : 0);
    scan_.range[0] = f.video.relative_frame_number;
    scan_.range[2] = f.video.time_stamp;
    memcpy(scan_.start_time, &f.absolute_time, sizeof(scan_.start_time));
    return true;
  });
  first.reset();

  auto last = open_handle();
  if (!last) return MX_E_SUPPORT;
  // A 20 MiB file is scanned from 12 MiB on, a 5 MiB file from 0.
  const uint64_t start = static_cast<uint64_t>(size) > kTailScan ? size - kTailScan : 0;
  // The callback never stops the scan, so each video frame overwrites the one before and the last
  // one stays.
  ScanFile(last.get(), file.get(), start, true, [&](const _DIZA_FRMAE_INFO& f, uint64_t) {
    if (!IsVideo(f.media_type)) return false;
    scan_.range[1] = f.video.frame_number;
    scan_.range[3] = f.video.time_stamp;
    memcpy(scan_.end_time, &f.absolute_time, sizeof(scan_.end_time));
    return false;
  });
  // Success is returned even if neither scan met a video frame; the fields then keep the zeros
  // FileInspect gave them.
  return MX_OK;
}

void CMEInspect::MMInfoToMediaInfo(const MULTIMEDIA_INFO_V10& mm, _MEDIA_INFO_* info) const {
  memset(info, 0, sizeof(*info));
  info->enSysFormat = MappedSystem(mm.system_format);
  // Tracks beyond the eighth are dropped, the same limit IsValidMediaInfo sets.
  const uint32_t videos = mm.video_stream_count < 8 ? mm.video_stream_count : 8;
  const uint32_t audios = mm.audio_stream_count < 8 ? mm.audio_stream_count : 8;
  info->nVideoNum = videos;
  info->nAudioNum = audios;
  info->nPrivtNum = 0;
  for (uint32_t i = 0; i < videos; ++i) {
    const VIDEO_INFO_V10& in = mm.video[i];
    _ME_VIDEO_INFO_& v = info->stVideoInfo[i];
    v.nTrackID = i + 1;
    v.enCodec = in.codec;
    v.nWidth = static_cast<uint16_t>(in.width);
    v.nHeight = static_cast<uint16_t>(in.height);
    v.fFrameRate = static_cast<float>(in.frame_rate);
    // The scan describes the file as a whole, so each video track receives the same offset, range
    // and times.
    v.nFirstIFrameOffset = scan_.first_i_offset;
    memcpy(v.stFrameRange, scan_.range, sizeof(v.stFrameRange));
    memcpy(v.stStartTime, scan_.start_time, sizeof(v.stStartTime));
    memcpy(v.stEndTime, scan_.end_time, sizeof(v.stEndTime));
    VU_LOG(MXLOG_INFO,
           "pstMediaInfo->stVideoInfo[%d] ME_CMEInspect enSys[%02x] VCodec%x w*h[%d]*[%d] "
           "frameRate [%f]",
           i, info->enSysFormat, v.enCodec, v.nWidth, v.nHeight, v.fFrameRate);
  }
  for (uint32_t j = 0; j < audios; ++j) {
    const AUDIO_INFO_V10& in = mm.audio[j];
    _ME_AUDIO_INFO_& a = info->stAudioInfo[j];
    // Track numbers run on from video to audio: with two video tracks the first audio track is 3.
    a.nTrackID = videos + j + 1;
    a.enCodec = in.codec == 0x7260 ? 0x7262 : in.codec;
    a.nChannels = in.channels;
    a.nBitsPerSample = in.bits_per_sample;
    a.nSampleRate = in.sample_rate;
    a.nBitRate = in.bit_rate;
    VU_LOG(MXLOG_INFO,
           "pstMediaInfo->stAudioInfo[%d] ME_CMEInspect enSys[%02x] ACodec[%x] nChannel[%d] "
           "nSample[%d] nBitsPerSample[%d]",
           j, info->enSysFormat, a.enCodec, a.nChannels, a.nSampleRate, a.nBitsPerSample);
  }
}

}  // namespace VudevU
