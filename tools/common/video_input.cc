/*
 * Reads a file or standard input, takes the video out of its container if it has one, and hands it
 * to the sink frame by frame. ReadVideoFrames picks one of three paths: raw bytes, a demux handle
 * that opens the file itself, or a demux handle fed block by block. They all end in one
 * FrameCutter, which joins the pieces into a single stream and cuts it again at frame borders. A
 * sink that returns false sets a stop flag that ends the loops.
 */
#include "tools/common/video_input.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "codec_parse.h"
#include "diza_api.h"

namespace qv::tools {
namespace {

namespace raw = _RAW_DATA_DEMUX_NAMESPACE_;

// The elementary-stream parser over a growing buffer: each frame it finds
// goes to the sink.
class FrameCutter {
 public:
  // The sink is held by reference, so it must outlive the cutter. Success is judged by the handle,
  // through ok().
  FrameCutter(uint32_t codec, const FrameSink& sink) : sink_(sink) {
    raw::CODECParse_Create(codec, &parser_);
  }
  ~FrameCutter() {
    if (parser_ != nullptr) raw::CODECParse_Destory(parser_);
  }
  bool ok() const { return parser_ != nullptr; }

  // Cuts as many frames as the buffer holds and keeps the rest for the next call. False means only
  // that the sink asked to stop; unparsable bytes are stepped over.
  bool Push(const uint8_t* data, size_t n) {
    buf_.insert(buf_.end(), data, data + n);
    for (;;) {
      const uint32_t avail = uint32_t(buf_.size() - start_);
      if (avail == 0) break;
      uint32_t remainder = 0;
      const int32_t r = raw::CODECParse_InputData(parser_, buf_.data() + start_, avail, &remainder);
      if (r == int32_t(0x80000006)) break;
      raw::FRAME_INFO f{};
      raw::VIDEO_INTRA_CODEC_INFO info{};
      if (r != 0 ||
          raw::CODECParse_OutputData(parser_, 0, buf_.data() + start_, avail, &f, &info) != 0 ||
          f.length == 0 || f.length > avail) {
        // Unparsable: start again one byte on.
        raw::CODECParse_Reset(parser_);
        ++start_;
        continue;
      }
      // The sink gets a pointer into buf_, which the next insert or erase may move.
      if (!sink_(buf_.data() + start_, f.length)) return false;
      start_ += f.length;
    }
    // Consumed bytes are dropped only once more than 8 MiB of them have gathered, which saves
    // moving the tail after each small frame.
    if (start_ > (8u << 20)) {
      buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(start_));
      start_ = 0;
    }
    return true;
  }

  // Hands over what is left at the end of input: the parser's last frame if it gives one,
  // otherwise the remaining bytes as they are.
  bool Finish() {
    if (start_ >= buf_.size()) return true;
    raw::FRAME_INFO f{};
    raw::VIDEO_INTRA_CODEC_INFO info{};
    if (raw::CODECParse_OutputLastData(parser_, &f, &info) == 0 && f.length > 0) {
      return sink_(f.frame, f.length);
    }
    return sink_(buf_.data() + start_, uint32_t(buf_.size() - start_));
  }

 private:
  const FrameSink& sink_;
  void* parser_ = nullptr;
  std::vector<uint8_t> buf_;
  // Offset in buf_ of the first byte not yet handed out or skipped.
  size_t start_ = 0;
};

uint32_t DetectContainer(const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA) return DIZA_SYSTEM_PS;
  // A second sync byte 188 bytes on guards against a chance 0x47; an input shorter than 189 bytes
  // is judged by its first byte alone.
  if (n >= 1 && b[0] == 0x47 && (n < 189 || b[188] == 0x47)) return DIZA_SYSTEM_TS;
  if (n >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "AVI ", 4) == 0) {
    return DIZA_SYSTEM_AVI;
  }
  if (n >= 8 &&
      (std::memcmp(b.data() + 4, "ftyp", 4) == 0 || std::memcmp(b.data() + 4, "moov", 4) == 0)) {
    return DIZA_SYSTEM_MP4;
  }
  return DIZA_SYSTEM_RAW;
}

uint32_t ContainerCode(const std::string& name) {
  if (name == "ps") return DIZA_SYSTEM_PS;
  if (name == "ts") return DIZA_SYSTEM_TS;
  if (name == "mp4") return DIZA_SYSTEM_MP4;
  if (name == "avi") return DIZA_SYSTEM_AVI;
  return DIZA_SYSTEM_RAW;
}

}  // namespace

bool KnownContainer(const std::string& name) {
  return name == "es" || name == "ps" || name == "ts" || name == "mp4" || name == "avi";
}

int ReadVideoFrames(const VideoInput& vi, const FrameSink& sink, const ReadProgress& progress) {
  FILE* in = vi.path == "-" ? stdin : std::fopen(vi.path.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", vi.tool, vi.path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  long long total = -1;
  if (in != stdin) {
    std::fseek(in, 0, SEEK_END);
    total = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
  }
  // Closes the file on every return below, but leaves standard input open.
  struct Closer {
    FILE* f;
    ~Closer() {
      if (f != stdin) std::fclose(f);
    }
  } closer{in};
  FrameCutter cutter(vi.codec, sink);
  if (!cutter.ok()) return 2;
  bool stopped = false;
  long long read_bytes = 0;

  std::vector<uint8_t> block(1 << 16);
  size_t n = std::fread(block.data(), 1, block.size(), in);
  // Detection looks at a copy of the first block, while the block itself is still processed below.
  // Nothing has to be read twice, so this works on a pipe too.
  const std::vector<uint8_t> head(block.begin(), block.begin() + ptrdiff_t(n));
  const uint32_t system =
      vi.container.empty() ? DetectContainer(head) : ContainerCode(vi.container);
  // Video frames from the demux handle go to the parser as one stream.
  auto video = [&](const _DIZA_FRMAE_INFO& f) {
    if (f.media_type == vi.codec && f.data != nullptr && f.length > 0) {
      if (!cutter.Push(f.data, f.length)) stopped = true;
    }
  };
  if (system == DIZA_SYSTEM_RAW) {
    while (n > 0 && !stopped) {
      read_bytes += (long long)n;
      if (!cutter.Push(block.data(), n)) stopped = true;
      progress(read_bytes, total);
      n = std::fread(block.data(), 1, block.size(), in);
    }
  } else if (system == DIZA_SYSTEM_MP4 || system == DIZA_SYSTEM_AVI) {
    if (in == stdin) {
      std::fprintf(stderr, "%s: MP4 and AVI are read from a file, not from standard input\n",
                   vi.tool);
      return 2;
    }
    DIZA_PARAM param{};
    param.system_format = system;
    param.file_path = vi.path.c_str();
    void* h = nullptr;
    if (DIZA_CreateHandle(&param, &h) != 0) {
      std::fprintf(stderr, "%s: %s cannot be demuxed\n", vi.tool, vi.path.c_str());
      return 2;
    }
    // A result other than 0 does not end the loop, only the end-of-file flag or the sink does; the
    // call limit bounds a handle that never reports the end.
    for (uint64_t calls = 0; calls < (1ull << 32) && !stopped; ++calls) {
      _DIZA_FRMAE_INFO f{};
      const int32_t r = DIZA_OutputData(h, &f);
      if (f.end_of_file) break;
      if (r == 0) video(f);
      progress(-1, total);  // the handle reads the file itself
    }
    DIZA_DestoryHandle(h);
  } else {
    DIZA_PARAM param{};
    param.system_format = system;
    param.video_codec = vi.codec;
    param.output_type = DIZA_OUT_NO_KEY_WAIT;  // a stream without a map flows as this codec
    void* h = nullptr;
    if (DIZA_CreateHandle(&param, &h) != 0) {
      std::fprintf(stderr, "%s: %s cannot be demuxed\n", vi.tool, vi.path.c_str());
      return 2;
    }
    std::vector<uint8_t> pending;
    while (!stopped) {
      pending.insert(pending.end(), block.begin(), block.begin() + ptrdiff_t(n));
      read_bytes += (long long)n;
      size_t start = 0;
      while (start < pending.size()) {
        const uint32_t length = uint32_t(std::min<size_t>(pending.size() - start, 1u << 20));
        _DIZA_INPUT_DATA_ in_data{pending.data() + start, length, 0};
        const int32_t r = DIZA_InputData(h, &in_data);
        // The min keeps the subtraction from wrapping should remain exceed length.
        const size_t used = length - std::min<uint32_t>(in_data.remain, length);
        start += used;
        if (r == 0) {
          _DIZA_FRMAE_INFO f{};
          if (DIZA_OutputData(h, &f) == 0) video(f);
          continue;
        }
        // Bytes not taken stay in pending and go in front of the next block. Other errors carry on
        // as long as the handle consumed something.
        if (r == DIZA_E_NEED_DATA || used == 0) break;
      }
      pending.erase(pending.begin(), pending.begin() + ptrdiff_t(start));
      progress(read_bytes, total);
      // Reached with n at 0 when bytes were still pending at the end of the file: they got one
      // last pass without new input.
      if (n == 0) break;
      n = std::fread(block.data(), 1, block.size(), in);
      if (n == 0 && pending.empty()) break;
    }
    // Each accepted flush can release one more frame the handle was holding back, so flushing
    // repeats until it is refused, at most 1024 times.
    for (int i = 0; i < 1024 && !stopped; ++i) {
      _DIZA_INPUT_DATA_ flush{nullptr, DIZA_FLUSH_LENGTH, 0};
      if (DIZA_InputData(h, &flush) != 0) break;
      _DIZA_FRMAE_INFO f{};
      if (DIZA_OutputData(h, &f) == 0) video(f);
    }
    DIZA_DestoryHandle(h);
  }
  if (in != stdin && std::ferror(in) != 0) {
    std::fprintf(stderr, "%s: cannot read %s\n", vi.tool, vi.path.c_str());
    return 2;
  }
  // The tail goes out only if the sink still wants frames. It comes after the flush, whose frames
  // may add to the cutter's buffer.
  if (!stopped) cutter.Finish();
  return 0;
}

}  // namespace qv::tools
