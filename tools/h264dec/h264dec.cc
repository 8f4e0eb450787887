// Decodes an H.264 byte stream with the AVC_* decoder and writes the pictures
// in display order as YUV4MPEG2, raw I420 or framemd5 lines:
//   h264dec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--threads N] [--conceal M]
//           [--bdeblock 0|1] [--in-place 0|1] [--no-crop] [--watermark] [--progress]
//           [--quiet]
// Exit status: 0 every picture decoded, 1 some picture failed or was concealed
// (the rest is still written), 2 usage or file errors, or nothing decodable.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avc_access_unit.h"
#include "avc_decoder.h"
#include "tools/common/picture_output.h"

namespace {

using qv::tools::PictureFormat;

// Decoder keeps a reference to this, so it must outlive the decoder.
struct Options {
  std::string input;
  std::string output = "-";
  PictureFormat format = PictureFormat::kY4m;
  int threads = 1;
  int conceal = 0;
  int bdeblock = 1;
  int in_place = 1;
  bool no_crop = false;
  bool watermark = false;
  bool progress = false;
  bool quiet = false;
  // The decoder's ability: by default the largest frame of the highest
  // level, so that a parameter set cannot size the decoder at will.
  int64_t max_macroblocks = 139264;
};

void Help(FILE* to) {
  std::fprintf(to,
               "usage: h264dec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--threads N] [--conceal M]\n"
               "               [--bdeblock 0|1] [--in-place 0|1] [--no-crop] [--watermark]\n"
               "               [--max-size WxH] [--progress] [--quiet]\n"
               "  -i IN           H.264 byte stream (Annex B); - reads standard input\n"
               "  -o OUT          output file (default standard output)\n"
               "  -f FORMAT       y4m (default), yuv (I420 back to back) or framemd5\n"
               "  --threads N     frame threads (1)\n"
               "  --conceal M     error concealment mode 0-4 (0)\n"
               "  --bdeblock 0|1  deblock B pictures as their headers say (1, the standard)\n"
               "  --in-place 0|1  decode into the output buffers (1) or copy out (0)\n"
               "  --no-crop       write the coded size instead of the cropping window\n"
               "  --watermark     each picture's watermark payload in hex on standard error\n"
               "  --max-size WxH  largest picture the decoder takes (default: 139,264\n"
               "                  macroblocks, the highest level's frame size)\n"
               "  --progress      a progress line a second on standard error\n"
               "  --quiet         no summary line\n");
}

// Text without digits, trailing characters and values outside lo to hi fail and leave *out alone.
// strtol clamps on overflow, so the range test catches that too.
bool ParseInt(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns 0 to go on, or the exit status.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the flag's value and moves i past it, so the loop does not read
    // it as a flag.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Help(stdout);
      // Help is neither an error nor a run; main turns -1 into exit status 0.
      return -1;
    } else if (a == "-i") {
      if (!value(&v)) return 2;
      o->input = v;
    } else if (a == "-o") {
      if (!value(&v)) return 2;
      o->output = v;
    } else if (a == "-f") {
      if (!value(&v)) return 2;
      if (!qv::tools::ParsePictureFormat(v, &o->format)) return 2;
    } else if (a == "--threads") {
      if (!value(&v) || !ParseInt(v, 1, 8, &o->threads)) return 2;
    } else if (a == "--conceal") {
      if (!value(&v) || !ParseInt(v, 0, 4, &o->conceal)) return 2;
    } else if (a == "--bdeblock") {
      if (!value(&v) || !ParseInt(v, 0, 1, &o->bdeblock)) return 2;
    } else if (a == "--in-place") {
      if (!value(&v) || !ParseInt(v, 0, 1, &o->in_place)) return 2;
    } else if (a == "--no-crop") {
      o->no_crop = true;
    } else if (a == "--max-size") {
      int w = 0, h = 0;
      char x = 0;
      if (!value(&v) || std::sscanf(v, "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 16 || h < 16 ||
          w > 65536 || h > 65536) {
        return 2;
      }
      // Partial macroblocks count as whole ones: 1920x1080 gives 120 * 68 = 8160.
      o->max_macroblocks = static_cast<int64_t>((w + 15) / 16) * ((h + 15) / 16);
    } else if (a == "--watermark") {
      o->watermark = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (!a.empty() && a[0] != '-' && o->input.empty()) {
      // The input may be given without -i, but a bare argument is refused once an input is set.
      o->input = a;
    } else if (a == "-" && o->input.empty()) {
      o->input = a;
    } else {
      return 2;
    }
  }
  return o->input.empty() ? 2 : 0;
}

// Monotonic, so a change of the wall clock cannot disturb the rate shown.
double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Frames a level's decoded picture buffer holds (Table A-1's MaxDpbMbs).
int DpbFrames(int level_idc, int width, int height, int max_refs) {
  // The level's limit is divided by the picture size in macroblocks: level 40 at 1920x1088 gives
  // 32768 / 8160 = 4 frames. A stream that declares more reference frames gets that many, within 1
  // to 16. Width and height must be at least 16 to avoid a division by zero; Create refuses
  // anything below 64.
  int max_dpb_mbs;
  switch (level_idc) {
    case 9:
    case 10:
      max_dpb_mbs = 396;
      break;
    case 11:
      max_dpb_mbs = 900;
      break;
    case 12:
    case 13:
    case 20:
      max_dpb_mbs = 2376;
      break;
    case 21:
      max_dpb_mbs = 4752;
      break;
    case 22:
    case 30:
      max_dpb_mbs = 8100;
      break;
    case 31:
      max_dpb_mbs = 18000;
      break;
    case 32:
      max_dpb_mbs = 20480;
      break;
    case 40:
    case 41:
      max_dpb_mbs = 32768;
      break;
    case 42:
      max_dpb_mbs = 34816;
      break;
    case 50:
      max_dpb_mbs = 110400;
      break;
    case 51:
    case 52:
      max_dpb_mbs = 184320;
      break;
    default:
      // Levels not listed get the largest limit, which delays output rather than risk a wrong
      // order.
      max_dpb_mbs = 696320;
      break;
  }
  const int frames = max_dpb_mbs / ((width / 16) * (height / 16));
  return std::clamp(std::max(frames, max_refs), 1, 16);
}

// One caller buffer and, while its access unit is in a frame thread, the
// records the decoder fills until the picture's callback.
struct PictureBuffer {
  // Luma, Cb and Cr back to back. It comes from aligned_alloc, so the destructor uses free.
  uint8_t* mem = nullptr;
  std::vector<uint8_t> conceal_map;  // with concealment: a status byte per macroblock
  std::vector<uint8_t> stream;       // the access unit, which the decoder rewrites in place
  AVC_DECODE_FRAME_PARAM rec{};
  AVC_DECODE_STATUS status{};
  AVC_RELEASED_BUFFERS released{};
  int64_t sequence = 0;
  bool mmco5 = false;
  // Three independent claims: submitted and not yet called back, kept by the decoder, and waiting
  // to be written. TakeBuffer hands the buffer out again only when none is set.
  bool in_flight = false;
  bool held_by_decoder = false;
  bool held_for_output = false;
  ~PictureBuffer() { std::free(mem); }
};

// A decoded picture waiting for its turn. The sequence is compared before the order, since POC
// starts again in each sequence.
struct Held {
  int64_t order;  // POC within the sequence
  int64_t sequence;
  PictureBuffer* buffer;
};

// NAL units of Annex-B bytes, start codes included.
std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& b) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // Takes the extra zero of a four-byte start code into this unit; otherwise it would end the
      // unit before.
      starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    out.emplace_back(b.begin() + starts[k],
                     b.begin() + (k + 1 < starts.size() ? starts[k + 1] : b.size()));
  }
  return out;
}

// Feeds access units to the AVC_* decoder and writes the pictures in display order. Feed runs on
// the caller's thread while callbacks may come from frame threads; mu_ protects the buffers and
// held pictures both touch. TakeBuffer, Release and the output methods expect it to be held, but
// calls that may run or wait for a callback are made without it, as the callback locks it.
// OpenOutput must come before the first Feed, because creating the decoder writes the output
// header, and Finish after the last.
class Decoder {
 public:
  explicit Decoder(const Options& o) : o_(o) {}
  // The workers are joined before the file is closed, since their callbacks may still write to it.
  ~Decoder() {
    Destroy();
    if (out_ != nullptr && out_ != stdout) std::fclose(out_);
  }

  bool OpenOutput() {
    out_ = o_.output == "-" ? stdout : std::fopen(o_.output.c_str(), "wb");
    output_ = qv::tools::PictureOutput(o_.format, out_);
    return out_ != nullptr;
  }

  // One access unit from the splitter; false on a fatal setup error.
  bool Feed(qv::AvcAccessUnit& au) {
    RememberSets(au.bytes);
    // The decoder is created only with the first picture, so parameter sets that come earlier are
    // gathered.
    if (!au.has_picture && handle_ == nullptr) {
      pending_sets_.insert(pending_sets_.end(), au.bytes.begin(), au.bytes.end());
      return true;
    }
    if (handle_ == nullptr) {
      // After a failed frame-thread pool a new decoder starts at an IDR.
      if (restarting_ && !au.idr) {
        std::lock_guard<std::mutex> l(mu_);
        failed_++;
        return true;
      }
      // A decoder that starts over has seen nothing and gets the remembered sets; the first one
      // gets those gathered. The unit itself goes last, as it may carry sets of its own.
      std::vector<uint8_t> probe = restarting_ ? sets_ : pending_sets_;
      probe.insert(probe.end(), au.bytes.begin(), au.bytes.end());
      if (!Create(probe)) {
        std::lock_guard<std::mutex> l(mu_);
        failed_++;
        return true;  // not decodable yet; a later unit may carry the sets
      }
      // Create reads the SPS only to size the decoder, so the sets still have to be given to it.
      AVC_DecodeParamSet(handle_, probe.data(), static_cast<int32_t>(probe.size()));
      pending_sets_.clear();
      restarting_ = false;
    }
    if (!au.has_picture) {
      AVC_DecodeParamSet(handle_, au.bytes.data(), static_cast<int32_t>(au.bytes.size()));
      return true;
    }
    PictureBuffer* buf = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Pictures after an IDR or MMCO 5 start a new output sequence; the
      // older one is flushed when the first picture of the new one calls
      // back (with frame threads earlier pictures may still be in flight).
      if (au.idr || au.mmco5) sequence_++;
      buf = TakeBuffer();
      // When decoding in place the decoder may go on using this memory after the callback, so it
      // stays claimed until listed as released.
      buf->held_by_decoder = o_.in_place != 0;
      buf->in_flight = true;
      buf->sequence = sequence_;
      buf->mmco5 = au.mmco5;
      // A copy of its own, since the caller reuses au for the next unit while a frame thread may
      // still read this one.
      buf->stream = au.bytes;
      buf->status = {};
      buf->released = {};
      buf->rec = {};
      SetPlanes(buf->mem, &buf->rec.luma, &buf->rec.cb, &buf->rec.cr);
      buf->rec.stream = buf->stream.data();
      buf->rec.stream_length = static_cast<int32_t>(buf->stream.size());
      buf->rec.status = &buf->status;
      buf->rec.released = &buf->released;
      buf->rec.conceal_map = o_.conceal != 0 ? buf->conceal_map.data() : nullptr;
      buf->rec.conceal_map_length = static_cast<int64_t>(buf->conceal_map.size());
    }
    // Called without mu_, because the callback locks it on the decoding thread and would deadlock
    // if that is this one.
    const int32_t r = AVC_DecodeOneFrame(handle_, &buf->rec);
    if (r != 1) {
      {
        std::lock_guard<std::mutex> l(mu_);
        buf->held_by_decoder = false;
        buf->in_flight = false;
        failed_++;
      }
      // mu_ must be free again here: Destroy waits for callbacks that need it and then locks it
      // itself.
      if (o_.threads > 1 && r == static_cast<int32_t>(0x80000004)) {
        // The pool failed for good: a new decoder, from the next IDR (this
        // one when the refused unit is an IDR).
        Destroy();
        restarts_++;
        restarting_ = true;
        if (au.idr) {
          {
            std::lock_guard<std::mutex> l(mu_);
            // The unit is fed again and counted by that outcome, so the failure noted above is
            // taken back.
            failed_--;
          }
          return Feed(au);
        }
      }
    }
    return true;
  }

  // Waits first, so that the last callbacks have added their pictures, then writes those still
  // held back for ordering.
  void Finish() {
    if (handle_ != nullptr) AVC_WaitAllThreadsDone(handle_);
    std::lock_guard<std::mutex> l(mu_);
    Flush();
  }

  int pictures() const { return decoded_; }
  int failed() const { return failed_; }
  int concealed_mbs() const { return concealed_mbs_; }
  int restarts() const { return restarts_; }
  bool created() const { return created_; }
  double decode_ms() const { return decode_us_ / 1000.0; }

 private:
  static void OnPicture(int32_t result, AVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
    static_cast<Decoder*>(user)->Picture(result, rec);
  }

  // Runs on the thread that decoded the picture, one call at a time in
  // submission order.
  void Picture(int32_t result, AVC_DECODE_FRAME_PARAM* rec) {
    std::lock_guard<std::mutex> l(mu_);
    // Releases come first, so that a buffer given up here can already serve the request below.
    if (o_.in_place && rec->released != nullptr) {
      for (int i = 0; i < rec->released->count && i < 25; ++i) Release(rec->released->luma[i]);
    }
    // The decoder asks for another buffer, which goes back through rec and stays claimed until
    // released. This call finishes no picture, so the counts stay as they are, as with request 2.
    if (rec->status->buffer_request == 1) {
      PictureBuffer* b = TakeBuffer();
      b->held_by_decoder = true;
      SetPlanes(b->mem, &rec->replacement_luma, &rec->replacement_cb, &rec->replacement_cr);
      return;
    }
    if (rec->status->buffer_request == 2) return;
    PictureBuffer* buf = nullptr;
    // rec lies inside its PictureBuffer. The buffers are allocated one by one, so the address
    // stays valid as the list grows.
    for (auto& b : buffers_)
      if (&b->rec == rec) buf = b.get();
    if (buf == nullptr) return;
    buf->in_flight = false;
    decode_us_ += rec->decode_time_us;
    // 0x80000005 is the one failure code whose picture is still written; it counts both as decoded
    // and as failed.
    if (result == 1 || result == static_cast<int32_t>(0x80000005)) {
      decoded_++;
      if (result != 1) failed_++;
      concealed_mbs_ += rec->concealed_mbs;
      if (o_.watermark) PrintWatermark();
      buf->held_for_output = true;
      // Callbacks come in submission order: every picture of an older
      // sequence has called back by now.
      while (std::any_of(held_.begin(), held_.end(),
                         [&](const Held& h) { return h.sequence < buf->sequence; })) {
        OutputOne();
      }
      // A picture with MMCO 5 opens a new sequence, so it sorts as 0 there and not by its own POC.
      const int64_t order = buf->mmco5 ? 0 : rec->poc;
      // Output starts once more pictures are held than the buffer size: with dpb_frames_ at 4, the
      // fifth pushes out the earliest.
      held_.push_back({order, buf->sequence, buf});
      while (static_cast<int>(held_.size()) > dpb_frames_) OutputOne();
    } else {
      failed_++;
      buf->held_by_decoder = false;
    }
  }

  // The payload of the last finished block, as a player passes it upward
  // with each picture (decode order).
  void PrintWatermark() const {
    // The first 6 bytes of the block are left out, so a block of 22 prints 16. decoded_ has
    // already been raised, hence the - 1 for a number counted from 0.
    uint8_t* block = nullptr;
    const int32_t n = AVC_GetDecoderWatermark(handle_, nullptr, &block);
    if (n < 7 || block == nullptr) return;
    std::fprintf(stderr, "h264dec: picture %d watermark %s\n", decoded_ - 1,
                 qv::tools::Hex(block + 6, static_cast<size_t>(n - 6)).c_str());
  }

  // Ends only the decoder's claim; a picture still waiting for output keeps its buffer. Luma
  // starts at mem, so the pointers compare directly.
  void Release(const uint8_t* luma) {
    for (auto& b : buffers_)
      if (b->mem == luma) b->held_by_decoder = false;
  }

  // The pool grows when no buffer is free and keeps ownership of them all. The caller must set a
  // claim before it lets go of mu_, or the same buffer could be handed out twice.
  PictureBuffer* TakeBuffer() {
    for (auto& b : buffers_)
      if (!b->held_by_decoder && !b->held_for_output && !b->in_flight) return b.get();
    auto b = std::make_unique<PictureBuffer>();
    b->mem = static_cast<uint8_t*>(std::aligned_alloc(64, frame_bytes_));
    std::memset(b->mem, 0, frame_bytes_);
    if (o_.conceal != 0)
      b->conceal_map.assign(static_cast<size_t>(width_) * height_ / 256 + 1024, 0);
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
  }

  void SetPlanes(uint8_t* mem, uint8_t** y, uint8_t** cb, uint8_t** cr) const {
    // The planes are packed without gaps: at 1920x1088 luma takes 2,088,960 bytes, so Cb starts
    // there and Cr at 2,611,200.
    const size_t luma = static_cast<size_t>(width_) * height_;
    *y = mem;
    *cb = mem + luma;
    *cr = mem + luma + luma / 4;
  }

  // Sizes and creates the decoder from the SPS found in bytes. On false handle_ stays null, so
  // Feed tries again with a later unit.
  bool Create(const std::vector<uint8_t>& bytes) {
    AVC_SPS_PARAMS params{};
    AVC_SPS_INFO info{0, 0, &params};
    const int32_t r = AVC_InterpretSPS(bytes.data(), static_cast<int32_t>(bytes.size()), &info);
    if (r == static_cast<int32_t>(0x80000006) && !warned_) {
      std::fprintf(stderr,
                   "h264dec: unsupported stream: only 8-bit 4:2:0 without lossless coding is "
                   "decoded\n");
      warned_ = true;
    }
    if (r != 1 || info.width < 64 || info.height < 64) return false;
    const int64_t macroblocks =
        static_cast<int64_t>((info.width + 15) / 16) * ((info.height + 15) / 16);
    // Tested before memory is allocated, since the size comes from the stream.
    if (macroblocks > o_.max_macroblocks) {
      if (!size_warned_) {
        std::fprintf(stderr,
                     "h264dec: refused (0x%08x): the sequence parameters ask for %dx%d pictures "
                     "(%lld macroblocks), beyond the decoder's %lld; --max-size WxH allows more\n",
                     static_cast<uint32_t>(H264D_ERR_UNSUPPORTED), info.width, info.height,
                     static_cast<long long>(macroblocks),
                     static_cast<long long>(o_.max_macroblocks));
        size_warned_ = true;
      }
      return false;
    }
    // Rounded up to whole macroblocks, so 1918 becomes 1920.
    width_ = (info.width + 15) & ~15;
    height_ = info.height;
    frame_bytes_ = static_cast<size_t>(width_) * height_ * 3 / 2;
    crop_ = {params.crop_left, params.crop_right, params.crop_top, params.crop_bottom};
    if (o_.no_crop) crop_ = {0, 0, 0, 0};
    dpb_frames_ = DpbFrames(params.level_idc, width_, height_, params.max_num_ref_frames);
    int32_t ability[2] = {params.max_num_ref_frames, o_.in_place};
    uint32_t sizes[2] = {};
    AVC_DECODER_PARAM p{};
    p.width = width_;
    p.height = height_;
    p.ability = ability;
    p.sizes = sizes;
    p.conceal_mode = o_.conceal;
    p.thread_count = o_.threads;
    // The decoder first reports in sizes how much memory it needs. The two blocks allocated for it
    // must live until it is destroyed.
    if (AVC_GetDecoderMemSize(&p) != 1) return false;
    blocks_[0] = std::malloc(sizes[0]);
    blocks_[1] = std::malloc(sizes[1] ? sizes[1] : 1);
    p.blocks = blocks_;
    if (blocks_[0] == nullptr || AVC_CreateDecoder(&p, &handle_) != 1) {
      handle_ = nullptr;
      return false;
    }
    AVC_SetDecoderBDeblock(handle_, o_.bdeblock);
    if (o_.watermark) AVC_SetDecWatermark(handle_, 1);
    AVC_SetPostDecodeCallBack(handle_, OnPicture, this);
    // Written once, as a decoder that starts over continues the same output.
    if (!created_) WriteHeader();
    created_ = true;
    return true;
  }

  // Joins the workers (every callback has run) and frees the decoder; the
  // buffers it held are free again.
  void Destroy() {
    // Joined before mu_ is taken, because callbacks still to run need it. Pictures waiting for
    // output keep their buffers and are still written. The pointers are cleared, so the destructor
    // can call this again after a restart.
    if (handle_ != nullptr) AVC_WaitThreadsAndDestroy(handle_);
    handle_ = nullptr;
    std::free(blocks_[0]);
    std::free(blocks_[1]);
    blocks_[0] = blocks_[1] = nullptr;
    std::lock_guard<std::mutex> l(mu_);
    for (auto& b : buffers_) {
      b->held_by_decoder = false;
      b->in_flight = false;
    }
  }

  // Every distinct SPS and PPS seen, for a decoder that starts over.
  void RememberSets(const std::vector<uint8_t>& bytes) {
    for (const auto& nal : NalUnits(bytes)) {
      // The unit still has its start code: a 1 at index 2 means three bytes, otherwise four. The
      // NAL header byte follows.
      const size_t h = nal[2] == 1 ? 3 : 4;
      if (nal.size() <= h) continue;
      const int type = nal[h] & 0x1F;
      if (type != 7 && type != 8) continue;
      if (std::find(known_sets_.begin(), known_sets_.end(), nal) != known_sets_.end()) continue;
      // Caps the memory that a stream with ever-changing sets can take.
      if (known_sets_.size() >= 64) continue;
      known_sets_.push_back(nal);
      sets_.insert(sets_.end(), nal.begin(), nal.end());
    }
  }

  // crop_ holds left, right, top and bottom in luma samples: a height of 1088 with 8 cut at the
  // bottom gives 1080.
  int OutWidth() const { return width_ - crop_[0] - crop_[1]; }
  int OutHeight() const { return height_ - crop_[2] - crop_[3]; }

  void WriteHeader() { output_.Header(OutWidth(), OutHeight()); }

  // Picks the oldest sequence first and the lowest order within it, then frees the buffer for
  // reuse. held_ must not be empty.
  void OutputOne() {
    auto it = std::min_element(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
      return a.sequence != b.sequence ? a.sequence < b.sequence : a.order < b.order;
    });
    Write(it->buffer->mem);
    it->buffer->held_for_output = false;
    held_.erase(it);
  }

  void Flush() {
    while (!held_.empty()) OutputOne();
  }

  void Write(const uint8_t* mem) {
    const size_t luma = static_cast<size_t>(width_) * height_;
    // Chroma is half size both ways, so its offsets are halved. At width 1920 with 4 cut left and
    // 2 on top, luma starts at 2 * 1920 + 4 = 3844 and each chroma plane at 960 + 2 = 962.
    const uint8_t* planes[3] = {
        mem + crop_[2] * width_ + crop_[0],
        mem + luma + (crop_[2] / 2) * (width_ / 2) + crop_[0] / 2,
        mem + luma + luma / 4 + (crop_[2] / 2) * (width_ / 2) + crop_[0] / 2};
    const int strides[3] = {width_, width_ / 2, width_ / 2};
    output_.Picture(planes, strides, OutWidth(), OutHeight());
  }

  const Options& o_;
  FILE* out_ = nullptr;
  qv::tools::PictureOutput output_{PictureFormat::kY4m, nullptr};
  void* handle_ = nullptr;
  void* blocks_[2] = {nullptr, nullptr};
  int width_ = 0, height_ = 0;
  bool size_warned_ = false;
  size_t frame_bytes_ = 0;
  std::vector<int> crop_{0, 0, 0, 0};
  int dpb_frames_ = 1;
  std::vector<std::unique_ptr<PictureBuffer>> buffers_;
  std::vector<Held> held_;
  // Holds sets from before the first decoder, while sets_ is known_sets_ joined into one run of
  // bytes for a restart.
  std::vector<uint8_t> pending_sets_;
  std::vector<std::vector<uint8_t>> known_sets_;
  std::vector<uint8_t> sets_;
  std::mutex mu_;  // the callbacks' state, shared with the feeding thread
  int64_t sequence_ = 0;
  bool warned_ = false;
  bool created_ = false;
  bool restarting_ = false;
  int restarts_ = 0;
  int decoded_ = 0, failed_ = 0, concealed_mbs_ = 0;
  int64_t decode_us_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed == -1) return 0;
  if (parsed != 0) {
    std::fprintf(stderr, "h264dec: bad arguments (--help lists the flags)\n");
    return 2;
  }
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "h264dec: cannot open %s\n", o.input.c_str());
    return 2;
  }
  Decoder dec(o);
  if (!dec.OpenOutput()) {
    std::fprintf(stderr, "h264dec: cannot open %s\n", o.output.c_str());
    if (in != stdin) std::fclose(in);
    return 2;
  }
  // A terminal on standard error turns progress on even without the flag.
  const bool show_progress = o.progress || isatty(2);
  const double start = NowSeconds();
  double last_progress = start;
  qv::AvcAccessUnitSplitter splitter;
  std::vector<uint8_t> chunk(1 << 20);
  qv::AvcAccessUnit au;
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    if (n > 0) splitter.Push(chunk.data(), n);
    // Finish comes before the inner loop so that units it makes ready are still fed; the break
    // therefore stands at the end.
    if (n == 0) splitter.Finish();
    while (splitter.Next(&au)) dec.Feed(au);
    if (show_progress && NowSeconds() - last_progress >= 1.0) {
      last_progress = NowSeconds();
      std::fprintf(stderr, "h264dec: %d pictures, %.1f pictures/s\n", dec.pictures(),
                   dec.pictures() / (last_progress - start));
    }
    if (n == 0) break;
  }
  if (in != stdin) std::fclose(in);
  // The summary and exit status need final counts, so the frame threads are waited for first.
  dec.Finish();
  if (!o.quiet) {
    std::fprintf(stderr,
                 "h264dec: %d pictures, %d failed, %d concealed macroblocks, %d restarts, "
                 "%.3f ms per picture\n",
                 dec.pictures(), dec.failed(), dec.concealed_mbs(), dec.restarts(),
                 dec.pictures() > 0 ? dec.decode_ms() / dec.pictures() : 0.0);
  }
  // Tested first, since failed units without one decoded picture would otherwise end in status 1.
  if (!dec.created() || dec.pictures() == 0) return 2;
  return dec.failed() > 0 || dec.concealed_mbs() > 0 ? 1 : 0;
}
