// Decodes the video of any container the demux handle reads through the
// software decode manager (SWD_*), as a player does: the codec comes from
// the demuxer, each I-frame is probed, every frame goes in with its type,
// time stamp and frame number, and a display thread writes each picture as
// it is handed out (I420 for the software codecs, NV12 for the platform
// decoder) and gives it back, holding --hold pictures:
//   swd_decode -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--threads N] [--conceal M]
//              [--hold N] [--low-memory] [--hw] [--multi-slice] [--no-crop] [--progress]
//              [--quiet]
// Exit status: 0 all decoded, 1 the error callback fired or a frame found no
// free picture (the rest is still written), 2 usage or file errors, or no video.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diza_api.h"
#include "swd_api.h"
#include "tools/common/avc_stamps.h"
#include "tools/common/diza_formats.h"
#include "tools/common/hevc_stamps.h"
#include "tools/h264dec/h264_syntax.h"
#include "tools/h264dec/md5.h"

namespace {

// ParseArgs fills the fields that have a flag; main sets bare_stream and avi once the container is
// known. Display and Decoder keep a reference to this object, so it has to outlive both.
struct Options {
  std::string input, output = "-", format;
  std::string out_format = "y4m";
  int threads = 1, conceal = 0, hold = 0;
  bool low_memory = false, hw = false, multi_slice = false, no_crop = false;
  bool progress = false, quiet = false;
  // A bare elementary stream: the demuxer's stamps follow the decoding
  // order, so they cannot put B pictures in place.
  bool bare_stream = false;
  // AVI numbers its frames in decoding order too.
  bool avi = false;
};

void Help(FILE* to) {
  fprintf(to,
          "usage: swd_decode -i IN [-o OUT] [-f framemd5|yuv|y4m] [--format F] [--threads N]\n"
          "                  [--conceal M] [--hold N] [--low-memory] [--hw] [--multi-slice]\n"
          "                  [--no-crop] [--progress] [--quiet]\n"
          "  -i IN          any container the demux handle reads; - reads standard input\n"
          "  -o OUT         output file (default standard output)\n"
          "  -f FORMAT      y4m (default), yuv (pictures back to back) or framemd5\n"
          "  --format F     the container by diza_dump's names (default: told from the bytes)\n"
          "  --threads N    decoder threads 1-9 (1)\n"
          "  --conceal M    error concealment mode 0-4 (0)\n"
          "  --hold N       pictures the display thread holds before giving them back (0)\n"
          "  --low-memory   the smaller picture pool\n"
          "  --hw           H.264 and H.265 on the platform decoder (codes 7 and 8, NV12)\n"
          "  --multi-slice  the platform decoder's multi-slice check\n"
          "  --no-crop      the coded size instead of the cropping window\n"
          "  --progress     a progress line a second on standard error\n"
          "  --quiet        no summary line\n"
          "exit: 0 all decoded, 1 decode errors or dropped frames (the rest written), 2 usage or "
          "file error or\n"
          "      no video\n");
}

bool ParseInt(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // The whole text has to be a number: "" stops at its start and "12x" before its end, and both
  // are refused. strtol clamps a value too large for long, which the range check then rejects. On
  // failure *out keeps its default.
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns 0 to go on, -1 after the help was printed and 2 for bad arguments.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Moves i past the value, and because of the && it runs only once the flag's name has matched.
    // v was read before the step and still points at the value. When the value is missing, as with
    // a trailing "-o", the flag falls through to the last branch and gives 2.
    auto take = [&]() { return v != nullptr ? (++i, true) : false; };
    if (a == "--help" || a == "-h") {
      Help(stdout);
      return -1;
    } else if (a == "-i" && take()) {
      o->input = v;
    } else if (a == "-o" && take()) {
      o->output = v;
    } else if (a == "-f" && take()) {
      o->out_format = v;
      if (o->out_format != "framemd5" && o->out_format != "yuv" && o->out_format != "y4m") return 2;
    } else if (a == "--format" && take()) {
      o->format = v;
      if (qv::tools::FormatCode(o->format) == qv::tools::kUnknownFormat) return 2;
    } else if (a == "--threads" && take()) {
      if (!ParseInt(v, 1, 9, &o->threads)) return 2;
    } else if (a == "--conceal" && take()) {
      if (!ParseInt(v, 0, 4, &o->conceal)) return 2;
    } else if (a == "--hold" && take()) {
      if (!ParseInt(v, 0, 32, &o->hold)) return 2;
    } else if (a == "--low-memory") {
      o->low_memory = true;
    } else if (a == "--hw") {
      o->hw = true;
    } else if (a == "--multi-slice") {
      o->multi_slice = true;
    } else if (a == "--no-crop") {
      o->no_crop = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (!a.empty() && (a[0] != '-' || a == "-") && o->input.empty()) {
      // A bare word, or "-" for standard input, is the input as long as none was given; a second
      // one ends in the error branch.
      o->input = a;
    } else {
      return 2;
    }
  }
  return o->input.empty() ? 2 : 0;
}

// The monotonic clock does not jump when the system time is set, so the progress interval and the
// time per picture hold.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Writes pictures as they are handed out, on a thread of its own, and gives
// each back once more than `hold` wait.
class Display {
 public:
  Display(const Options& o, FILE* out) : o_(o), out_(out), thread_([this] { Run(); }) {}
  ~Display() { Finish(); }

  // Called on the decoding side. The picture information is copied into the queue, but the picture
  // is passed as a pointer: its buffer stays out of the decoder's pool until Run gives it back
  // with SWD_ReturnYUVBuf.
  void Push(void* handle, const tagVDecodeOutInfor& pic, bool nv12) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back({handle, pic.picture, *pic.video_info, nv12});
    cv_.notify_all();
  }
  // Waits until the display thread has dealt with every picture pushed;
  // false when it had none to deal with.
  bool WaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    // busy_ covers the picture that Run has already popped but not finished with, when the queue
    // looks empty. A true result does not mean that all pictures are back: up to `hold` of them
    // may still be held.
    if (queue_.empty() && !busy_) return false;
    cv_.wait(l, [&] { return queue_.empty() && !busy_; });
    return true;
  }
  // Run empties the queue before it looks at done_, so pictures pushed earlier are still written.
  // The joinable check lets the destructor call this again after main has.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  int written() const { return written_; }

 private:
  struct Item {
    void* handle;
    uint8_t* picture;
    tagSWDVideoInfor info;
    bool nv12;
  };

  void Run() {
    std::deque<Item> held;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !queue_.empty(); });
      while (!queue_.empty()) {
        Item it = queue_.front();
        queue_.pop_front();
        busy_ = true;
        // Writing and giving back happen without the lock, so the decoder can push meanwhile;
        // busy_ is set first, so that WaitIdle does not take the gap for idleness.
        l.unlock();
        Write(it);
        held.push_back(it);
        // Gives back the oldest first. With hold 0 a picture returns right after it is written;
        // with hold 2 the first one returns once the third is written.
        while (held.size() > static_cast<size_t>(o_.hold)) {
          SWD_ReturnYUVBuf(held.front().handle, held.front().picture);
          held.pop_front();
        }
        l.lock();
        busy_ = false;
        cv_.notify_all();
      }
      if (done_) break;
    }
    l.unlock();
    // These calls still need the decoder's handle, so Finish has to join this thread before the
    // Decoder is destroyed.
    for (const Item& it : held) SWD_ReturnYUVBuf(it.handle, it.picture);
  }

  void Write(const Item& it) {
    const uint32_t w = it.info.width, h = it.info.height;
    uint32_t left = 0, top = 0, ow = w, oh = h;
    if (!o_.no_crop) {
      left = it.info.crop_left;
      top = it.info.crop_top;
      const uint32_t right = it.info.crop_right, bottom = it.info.crop_bottom;
      // The window is used if it leaves at least one column and one row; otherwise the whole
      // picture is written. For 1920x1088 with a bottom crop of 8, oh becomes 1080.
      if (left + right < w && top + bottom < h) {
        ow = w - left - right;
        oh = h - top - bottom;
      } else {
        left = top = 0;
      }
    }
    std::vector<uint8_t> bytes;
    // Rows follow each other without padding, w bytes each, so the chroma starts at w * h.
    const size_t luma = static_cast<size_t>(w) * h;
    const uint8_t* p = it.picture;
    for (uint32_t y = 0; y < oh; ++y) {
      const uint8_t* row = p + (top + y) * static_cast<size_t>(w) + left;
      bytes.insert(bytes.end(), row, row + ow);
    }
    if (it.nv12) {
      // Cb/Cr pairs: a row of the window is ow bytes from byte `left`.
      for (uint32_t y = 0; y < oh / 2; ++y) {
        // left / 2 * 2 rounds down to an even byte, so a row begins with a Cb sample: a left edge
        // of 3 starts at byte 2. An odd edge would swap Cb and Cr.
        const uint8_t* row = p + luma + (top / 2 + y) * static_cast<size_t>(w) + left / 2 * 2;
        bytes.insert(bytes.end(), row, row + ow / 2 * 2);
      }
    } else {
      // The pool's planes are Y, V, U; I420 is Y, U, V.
      for (const uint8_t* plane : {p + luma + luma / 4, p + luma}) {
        // Chroma rows are w / 2 bytes long. In a 64x48 picture V starts at 3072 and U at 3072 +
        // 768 = 3840, and U is copied first.
        for (uint32_t y = 0; y < oh / 2; ++y) {
          const uint8_t* row = plane + (top / 2 + y) * static_cast<size_t>(w / 2) + left / 2;
          bytes.insert(bytes.end(), row, row + ow / 2);
        }
      }
    }
    // The header waits for the first picture because the cropped size is known only then. It is
    // not repeated if a later picture has another size, and without pictures the output stays
    // empty.
    if (written_ == 0) Header(ow, oh);
    if (o_.out_format == "framemd5") {
      qv_tools::Md5 md5;
      md5.Update(bytes.data(), bytes.size());
      // Both stamp columns are the running number of the picture in output order, not the
      // container's time; the size is that of the cropped picture.
      fprintf(out_, "0, %10d, %10d, %8d, %8zu, %s\n", written_, written_, 1, bytes.size(),
              md5.HexDigest().c_str());
    } else {
      if (o_.out_format == "y4m") fputs("FRAME\n", out_);
      fwrite(bytes.data(), 1, bytes.size(), out_);
    }
    ++written_;
  }

  // Plain yuv gets no header. The rate is written as 25 whatever the input's stamps say.
  void Header(uint32_t w, uint32_t h) {
    if (o_.out_format == "framemd5") {
      fprintf(out_,
              "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
              "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %ux%u\n"
              "#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n",
              w, h);
    } else if (o_.out_format == "y4m") {
      fprintf(out_, "YUV4MPEG2 W%u H%u F25:1 Ip A0:0 C420mpeg2\n", w, h);
    }
  }

  const Options& o_;
  FILE* out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool busy_ = false;  // a picture is being written or given back
  bool done_ = false;
  int written_ = 0;
  // Declared last, so that the lock, the queue and the flags exist before the constructor starts
  // Run on them.
  std::thread thread_;
};

// Presentation stamps of MPEG-2 and MPEG-4 frames from their coding types
// alone, for containers whose stamps follow the decoding order: the B
// pictures after an anchor in the stream are shown between it and the
// anchor before it.
class AnchorStamps {
 public:
  // Has to see the frames in decoding order. I P B B P gives 1024, 2048, 1537, 1538, 3072; sorted,
  // both B pictures fall between the first two anchors.
  int32_t Next(int32_t frame_type) {
    if (frame_type != SWD_FRAME_B) {
      // After 2097150 the count restarts at 1, because larger multiples of 1024 would soon pass
      // the 32-bit range. The stamps jump back at that point.
      anchor_ = anchor_ >= kMaxAnchor ? 1 : anchor_ + 1;
      b_ = 0;
      return anchor_ * kStep;
    }
    // The count stops at 511, which keeps a B stamp at least 1 below its anchor; further B
    // pictures of a longer run share that stamp.
    if (b_ < kStep / 2 - 1) ++b_;
    return anchor_ * kStep - kStep / 2 + b_;
  }

 private:
  static constexpr int32_t kStep = 1024;
  static constexpr int32_t kMaxAnchor = INT32_MAX / kStep - 1;
  int32_t anchor_ = 0, b_ = 0;
};

// Makes the handle at the first video frame and initialises it at the first I-frame that the
// decoder accepts. Pictures leave through Take to the display thread, while errors arrive through
// OnError.
class Decoder {
 public:
  Decoder(const Options& o, Display* display) : o_(o), display_(display) {}
  ~Decoder() {
    if (handle_ != nullptr) SWD_DestroyHandle(handle_);
  }

  // One demuxed frame.
  void Frame(const _DIZA_FRMAE_INFO& f) {
    if (f.data == nullptr || f.length == 0 || f.video.frame_type == DIZA_FRAME_AUDIO ||
        f.video.frame_type == DIZA_FRAME_PRIVATE || f.media_type == DIZA_CODEC_PASS_THROUGH) {
      return;
    }
    int32_t codec =
        f.media_type == DIZA_CODEC_H264_EX ? SWD_CODEC_H264 : static_cast<int32_t>(f.media_type);
    if (o_.hw && codec == SWD_CODEC_H264) codec = SWD_CODEC_HW_H264;
    if (o_.hw && codec == SWD_CODEC_H265) codec = SWD_CODEC_HW_H265;
    if (handle_ == nullptr) {
      // A failed creation is remembered, so the message appears once and later frames are ignored.
      if (refused_codec_) return;
      if (SWD_CreateHandle(&handle_, codec, 0) != SWD_OK) {
        fprintf(stderr, "swd_decode: codec %d cannot be decoded\n", codec);
        refused_codec_ = true;
        handle_ = nullptr;
        return;
      }
      codec_ = codec;
      if (o_.multi_slice) SWD_SetCheckMultiSliceFlag(handle_, 1);
    }
    if (codec != codec_) return;  // one video stream
    // The decoder gets a copy, since it may change the bytes, and the same copy is offered again
    // when a call has to be repeated.
    bytes_.assign(f.data, f.data + f.length);
    tagSWDDecodeParam p{};
    p.frame_type = static_cast<int32_t>(f.video.frame_type);
    p.b_decode = 2;
    p.data = bytes_.data();
    p.length = static_cast<uint32_t>(bytes_.size());
    p.time_stamp = static_cast<int32_t>(f.video.time_stamp);
    // The stamp makers carry state from frame to frame, so they run once per frame and ahead of
    // the check for initialisation, also for frames that are then left out.
    if (o_.bare_stream && (codec == SWD_CODEC_H264 || codec == SWD_CODEC_HW_H264)) {
      p.time_stamp = stamps_.Next(f.data, f.length);
    } else if (o_.bare_stream && (codec == SWD_CODEC_H265 || codec == SWD_CODEC_HW_H265)) {
      p.time_stamp = hevc_stamps_.Next(f.data, f.length);
    }
    if ((o_.bare_stream || o_.avi) && (codec == SWD_CODEC_MPEG2 || codec == SWD_CODEC_MPEG4)) {
      p.time_stamp = anchor_stamps_.Next(p.frame_type);
    }
    p.frame_number = f.video.frame_number;
    if (p.frame_type == SWD_FRAME_I) {
      std::vector<uint8_t> probe = bytes_;  // the probe leaves the bytes, the decoder may not
      tagSWDDecodeParam q = p;
      q.data = probe.data();
      tagSWDVideoInfor info{};
      SWD_CheckSpecData(handle_, &q, &info);
      if (!initialised_) {
        tagSWDInitParam init{};
        init.thread_count = static_cast<uint32_t>(o_.threads);
        // The size found by the probe goes first; the container's is the fallback where the probe
        // gives 0.
        init.width = info.width != 0 ? info.width : f.video.width;
        init.height = info.height != 0 ? info.height : f.video.height;
        // Field-coded legacy pictures, as the container's video flags say.
        init.interlace = (f.video.flags & 0x20) != 0 ? 1 : 0;
        init.conceal_mode = static_cast<uint32_t>(o_.conceal);
        // The decoder's own needs (a legacy block takes three pictures at
        // once) beside what the display thread holds.
        const uint32_t refs = info.ref_count != 0 ? info.ref_count : 1;
        const uint32_t own = codec == SWD_CODEC_LEGACY_H264 ? 5 : refs + init.thread_count + 2;
        // With 4 reference pictures, 1 thread and hold 3 this is 4 + 1 + 2 + 3 = 10. Without the
        // share for --hold, the display could keep the pictures that the decoder needs to go on.
        init.picture_count = own + static_cast<uint32_t>(o_.hold);
        init.error_callback = OnError;
        init.user = this;
        const int32_t r = SWD_InitDecoder(handle_, &init, o_.low_memory ? 1 : 0);
        if (r != SWD_OK) {
          fprintf(stderr, "swd_decode: the decoder refused the stream (0x%08x)\n",
                  static_cast<uint32_t>(r));
          // initialised_ stays false, so the next I-frame tries again.
          return;
        }
        initialised_ = true;
      }
    }
    // Frames ahead of the first accepted I-frame are left out here without a message.
    if (!initialised_) return;
    for (;;) {
      tagVDecodeOutInfor out{};
      const int32_t r = SWD_DecodeFrame(handle_, &p, &out);
      // A picture may come with any result, so it is taken before the result is looked at; a
      // repeated call gets a fresh `out`.
      Take(out);
      if (r == SWD_NEED_BUFFER) {
        // Every picture is out: with the display thread, or in the
        // decoder's threads, whose pictures are then taken first.
        ++result4_;
        // The cheapest way to a free picture comes first: wait for the display thread, then take
        // finished pictures from the decoder. Each retry follows one of these, and when none
        // yields anything the frame is dropped, which ends the loop.
        if (!display_->WaitIdle()) {
          SWD_OperateDecodeThreads(handle_);
          if (!Drain(0) && !Drain(-1)) {
            // Nothing to wait for and nothing to take: the frame cannot go in.
            fprintf(stderr, "swd_decode: frame %u dropped: no free picture\n", p.frame_number);
            ++dropped_;
            break;
          }
        }
        continue;
      }
      if (r == SWD_TAKE_PICTURES) {
        ++result6_;
        if (!Drain(0)) Drain(-1);
        continue;
      }
      // Any other result ends the work on this frame, failures included; errors are counted in
      // OnError, not here.
      break;
    }
  }

  // To be called while the display thread still runs, since the remaining pictures are pushed to
  // it. After each picture got with -1, length 0 is tried again; the end is reached when both give
  // nothing.
  void Finish() {
    if (handle_ == nullptr || !initialised_) return;
    SWD_OperateDecodeThreads(handle_);
    for (;;) {
      if (Drain(0)) continue;
      if (!Drain(-1)) break;
    }
  }

  int pictures() const { return pictures_; }
  int errors() const {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [code, count] : error_codes_) n += count;
    return n;
  }
  // Lists the codes in ascending order with their counts, for example "2 x 0x3, 1 x 0x5".
  std::string ErrorSummary() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string s;
    char buf[64];
    for (const auto& [code, count] : error_codes_) {
      snprintf(buf, sizeof buf, "%s%d x 0x%x", s.empty() ? "" : ", ", count,
               static_cast<uint32_t>(code));
      s += buf;
    }
    return s.empty() ? "none" : s;
  }
  int recreations() const {
    std::lock_guard<std::mutex> l(mu_);
    return recreations_;
  }
  int result4() const { return result4_; }
  int dropped() const { return dropped_; }
  int result6() const { return result6_; }
  bool has_video() const { return handle_ != nullptr && initialised_; }

 private:
  // The handle calls this with the `user` pointer set at initialisation, which is the Decoder. The
  // lock lets the counts be updated and read from different threads.
  static void OnError(tagSWDDecodeErrorInfor* info, void* user) {
    auto* d = static_cast<Decoder*>(user);
    std::lock_guard<std::mutex> l(d->mu_);
    ++d->error_codes_[info->error_code];
    // Failures of these codes make the handle build a new decoder.
    if (info->error_code == 2 || info->error_code == 3) ++d->recreations_;
  }

  // Asks for a finished picture without giving input; false means that none came out.
  bool Drain(int32_t length) {
    tagVDecodeOutInfor out{};
    out.picture_length = length;
    SWD_DecodeFrame(handle_, nullptr, &out);
    return Take(out);
  }

  bool Take(const tagVDecodeOutInfor& out) {
    if (out.picture == nullptr || out.video_info == nullptr) return false;
    ++pictures_;
    display_->Push(handle_, out, codec_ == SWD_CODEC_HW_H264 || codec_ == SWD_CODEC_HW_H265);
    return true;
  }

  const Options& o_;
  Display* display_;
  void* handle_ = nullptr;
  int32_t codec_ = 0;
  bool initialised_ = false;
  bool refused_codec_ = false;
  std::vector<uint8_t> bytes_;
  qv::tools::AvcStamps stamps_;
  qv::tools::HevcStamps hevc_stamps_;
  AnchorStamps anchor_stamps_;
  int pictures_ = 0, result4_ = 0, result6_ = 0, dropped_ = 0;
  // Guards error_codes_ and recreations_; the other counters belong to the thread that calls Frame
  // and Finish.
  mutable std::mutex mu_;
  std::map<int32_t, int> error_codes_;
  int recreations_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed == -1) return 0;
  if (parsed != 0) {
    fprintf(stderr, "swd_decode: bad arguments (--help lists the flags)\n");
    return 2;
  }
  FILE* in = o.input == "-" ? stdin : fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    fprintf(stderr, "swd_decode: cannot read %s\n", o.input.c_str());
    return 2;
  }
  std::vector<uint8_t> buf;
  for (uint8_t chunk[65536];;) {
    const size_t n = fread(chunk, 1, sizeof chunk, in);
    buf.insert(buf.end(), chunk, chunk + n);
    // A short fread means the end or an error, which ferror tells apart after the loop.
    if (n < sizeof chunk) break;
  }
  const bool read_error = ferror(in) != 0;
  if (in != stdin) fclose(in);
  if (read_error) {
    fprintf(stderr, "swd_decode: cannot read %s\n", o.input.c_str());
    return 2;
  }
  DIZA_PARAM param{};
  uint32_t vcodec = 0;
  std::string why;
  param.system_format =
      o.format.empty() ? qv::tools::Detect(buf, &vcodec, &why) : qv::tools::FormatCode(o.format);
  if (param.system_format == qv::tools::kUnknownFormat) {
    fprintf(stderr, "swd_decode: cannot tell the format (%s); name it with --format\n",
            why.c_str());
    return 2;
  }
  // A raw stream named with --format still lacks its codec, so the detection runs for vcodec alone
  // and its format is ignored.
  if (param.system_format == DIZA_SYSTEM_RAW && vcodec == 0) qv::tools::Detect(buf, &vcodec, &why);
  param.video_codec = vcodec;
  o.bare_stream = param.system_format == DIZA_SYSTEM_RAW;
  o.avi = param.system_format == DIZA_SYSTEM_AVI;
  // In this mode the demuxer reads the file by its path; otherwise it is fed from buf. MP4 from
  // standard input has no path and so goes through the buffer.
  const bool file_mode = param.system_format == DIZA_SYSTEM_AVI ||
                         (param.system_format == DIZA_SYSTEM_MP4 && o.input != "-");
  if (file_mode) param.file_path = o.input.c_str();
  void* demux = nullptr;
  if (const int32_t r = DIZA_CreateHandle(&param, &demux); r != 0) {
    fprintf(stderr, "swd_decode: %s cannot be demuxed (0x%08x)\n", o.input.c_str(),
            static_cast<uint32_t>(r));
    return 2;
  }
  // Opened after the demuxer has accepted the input, so an unusable input does not empty an
  // existing output file.
  FILE* out = o.output == "-" ? stdout : fopen(o.output.c_str(), "wb");
  if (out == nullptr) {
    fprintf(stderr, "swd_decode: cannot write %s\n", o.output.c_str());
    DIZA_DestoryHandle(demux);
    return 2;
  }
  // On a terminal the progress lines come without being asked for, and --quiet turns them off even
  // with --progress.
  const bool show_progress = (o.progress || isatty(STDERR_FILENO)) && !o.quiet;
  const double begin = Now();
  double next_progress = begin + 1;
  int frames = 0;
  {
    Display display(o, out);
    Decoder dec(o, &display);
    // Fetches one frame and passes it on; false at the end of the file. A call that gives no frame
    // does not stop the file loop, whose limit of 2^32 calls bounds it.
    auto take = [&]() {
      _DIZA_FRMAE_INFO f{};
      const int32_t r = DIZA_OutputData(demux, &f);
      if (r == 0) {
        ++frames;
        dec.Frame(f);
      }
      if (show_progress && Now() >= next_progress) {
        fprintf(stderr, "swd_decode: %d frames, %d pictures\n", frames, dec.pictures());
        // Steps from the planned time, not from the present: after a stall of three seconds the
        // next calls print a line each until the plan has caught up.
        next_progress += 1;
      }
      return f.end_of_file == 0;
    };
    if (file_mode) {
      for (uint64_t calls = 0; calls < (1ull << 32) && take(); ++calls) {
      }
    } else {
      size_t start = 0;
      while (start < buf.size()) {
        const uint32_t length =
            static_cast<uint32_t>(std::min<size_t>(buf.size() - start, 1 << 20));
        _DIZA_INPUT_DATA_ input{buf.data() + start, length, 0};
        const int32_t r = DIZA_InputData(demux, &input);
        // Moves on by what the demuxer consumed: of 1048576 bytes with 48576 remaining, 1000000. A
        // remainder above the length counts as nothing consumed, so start cannot go backwards.
        start += length - (input.remain <= length ? input.remain : length);
        if (r == 0) {
          take();
          continue;
        }
        // Neither a frame nor progress: offering the same bytes again would loop forever.
        if (input.remain == length) break;
      }
      for (int i = 0; i < 4096; ++i) {
        // With the input used up, flush calls bring out the frames the demuxer still holds, one
        // per call, until it reports no more; the count bounds the loop.
        _DIZA_INPUT_DATA_ flush{nullptr, DIZA_FLUSH_LENGTH, 0};
        if (DIZA_InputData(demux, &flush) != 0) break;
        take();
      }
    }
    // The order matters: the decoder pushes its last pictures, then the display writes them and
    // gives them back, and only then may the file be closed and the handle go at the end of the
    // block.
    dec.Finish();
    display.Finish();
    DIZA_DestoryHandle(demux);
    if (out != stdout) fclose(out);
    const double seconds = Now() - begin;
    if (!o.quiet) {
      fprintf(stderr,
              "swd_decode: %d pictures, errors %s, %d re-creations, %d results 4, %d results 6, "
              "%d dropped, %.3f ms per picture\n",
              dec.pictures(), dec.ErrorSummary().c_str(), dec.recreations(), dec.result4(),
              dec.result6(), dec.dropped(),
              dec.pictures() > 0 ? seconds * 1000 / dec.pictures() : 0.0);
    }
    // A stream whose decoder was never initialised counts as having no video, even if the demuxer
    // gave frames.
    if (!dec.has_video()) return 2;
    return dec.errors() > 0 || dec.dropped() > 0 ? 1 : 0;
  }
}
