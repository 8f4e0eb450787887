// Decodes an H.265 byte stream with the HEVCDEC_* decoder and writes the
// pictures in display order as YUV4MPEG2, raw I420 or framemd5 lines:
//   hevcdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--threads N] [--tiles N]
//           [--conceal M] [--verify-hash] [--no-crop] [--progress] [--quiet]
// Exit status: 0 every picture decoded (and matched its hash), 1 some picture
// failed, was skipped as damaged or mismatched its hash (the rest is still
// written), 2 usage or file errors, or nothing decodable.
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

#include "../h264dec/md5.h"
#include "hevc_access_unit.h"
#include "hevc_decoder.h"
#include "tools/common/picture_output.h"

namespace {

using qv::tools::PictureFormat;

struct Options {
  std::string input;
  std::string output = "-";
  PictureFormat format = PictureFormat::kY4m;
  int threads = 1;
  int tiles = 1;
  int conceal = 0;
  bool verify_hash = false;
  bool no_crop = false;
  bool progress = false;
  bool quiet = false;
};

void Help(FILE* to) {
  std::fprintf(
      to,
      "usage: hevcdec -i IN [-o OUT] [-f framemd5|yuv|y4m] [--threads N] [--tiles N]\n"
      "               [--conceal M] [--verify-hash] [--no-crop] [--progress] [--quiet]\n"
      "  -i IN          H.265 byte stream (Annex B); - reads standard input\n"
      "  -o OUT         output file (default standard output)\n"
      "  -f FORMAT      y4m (default), yuv (I420 back to back) or framemd5\n"
      "  --threads N    decoding threads (1); with --tiles 1 each decodes a picture of its\n"
      "                 own, and after a failure a new decoder starts at the next IRAP\n"
      "  --tiles N      tile threads per frame (1): with --threads a multiple of N, the\n"
      "                 tiles of a picture decode side by side on N threads\n"
      "  --conceal M    error concealment mode 0-4 (0 off): lost CTBs are filled and counted\n"
      "  --verify-hash  check every picture against its decoded-picture-hash SEI\n"
      "  --no-crop      write the coded size instead of the conformance window\n"
      "  --progress     a progress line a second on standard error\n"
      "  --quiet        no summary line\n");
}

// Accepts the text only when all of it is a decimal number from lo to hi: "" fails because nothing
// was consumed, "4x" because of the leftover character. A number too big for long is clamped by
// strtol and then falls outside the range. On failure *out keeps its old value.
bool ParseInt(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns 0 to go on, -1 after --help, or the exit status.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the flag's value and moves i past it, so the loop does not read
    // it again as a flag. A flag at the very end fails.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Help(stdout);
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
      if (!value(&v) || !ParseInt(v, 1, 64, &o->threads)) return 2;
    } else if (a == "--tiles") {
      if (!value(&v) || !ParseInt(v, 1, 64, &o->tiles)) return 2;
    } else if (a == "--conceal") {
      if (!value(&v) || !ParseInt(v, 0, 4, &o->conceal)) return 2;
    } else if (a == "--verify-hash") {
      o->verify_hash = true;
    } else if (a == "--no-crop") {
      o->no_crop = true;
    } else if (a == "--progress") {
      o->progress = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if ((a == "-" || (!a.empty() && a[0] != '-')) && o->input.empty()) {
      o->input = a;
    } else {
      return 2;
    }
  }
  return o->input.empty() ? 2 : 0;
}

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

std::string Hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// The decoded-picture-hash SEI check of one picture at its coded size.
bool HashMatches(const qv::HevcPictureHash& h, const uint8_t* const planes[3], const int w[3],
                 const int ht[3]) {
  // Each plane is read as one run of w * ht bytes, so its rows must follow each other without
  // padding, as SetPlanes lays them out.
  for (int c = 0; c < 3; ++c) {
    const uint8_t* p = planes[c];
    if (h.type == 0) {
      qv_tools::Md5 md5;
      md5.Update(p, static_cast<size_t>(w[c]) * ht[c]);
      if (md5.HexDigest() != Hex(h.md5[c], 16)) return false;
    } else if (h.type == 1) {
      uint32_t crc = 0xFFFF;
      for (size_t i = 0; i < static_cast<size_t>(w[c]) * ht[c]; ++i) {
        for (int b = 0; b < 8; ++b) {
          const uint32_t msb = (crc >> 15) & 1;
          crc = (((crc << 1) + ((p[i] >> (7 - b)) & 1)) & 0xFFFF) ^ (msb * 0x1021);
        }
      }
      // Sixteen zero bits are pushed through at the end, because the loop above shifts message
      // bits in at the bottom and the last ones must still travel through the register.
      for (int b = 0; b < 16; ++b) {
        const uint32_t msb = (crc >> 15) & 1;
        crc = ((crc << 1) & 0xFFFF) ^ (msb * 0x1021);
      }
      if (crc != h.value[c]) return false;
    } else if (h.type == 2) {
      // Each sample is XORed with a mask made from its position before it is added. At x = 300, y
      // = 2 the mask is 44 ^ 2 ^ 1 ^ 0 = 47. The sum wraps at 32 bits.
      uint32_t sum = 0;
      for (int y = 0; y < ht[c]; ++y)
        for (int x = 0; x < w[c]; ++x)
          sum += p[static_cast<size_t>(y) * w[c] + x] ^
                 ((x & 0xFF) ^ (y & 0xFF) ^ (x >> 8) ^ (y >> 8));
      if (sum != h.value[c]) return false;
    }
  }
  return true;
}

// One picture's memory and what the decoder needs while working on it. Picture finds the buffer
// again by the address of rec, so the object must not move; the unique_ptrs in buffers_ ensure
// that when the vector grows. It is reused only when both held flags are false, since a picture
// already written may still serve as a reference.
struct PictureBuffer {
  uint8_t* mem = nullptr;
  std::vector<uint8_t> stream;  // the access unit, rewritten by the decoder
  HEVC_DECODE_FRAME_PARAM rec{};
  AVC_DECODE_STATUS status{};
  AVC_RELEASED_BUFFERS released{};
  std::vector<uint8_t> map;  // block status map, a byte per CTB, with concealment
  int64_t sequence = 0;
  qv::HevcPictureHash hash;
  bool held_by_decoder = false;
  bool held_for_output = false;
  ~PictureBuffer() { std::free(mem); }
};

// A decoded picture waiting for its turn in display order; the buffer is borrowed from buffers_.
struct Held {
  int32_t poc;
  int64_t sequence;
  PictureBuffer* buffer;
};

// Turns access units into pictures in display order. The caller opens the output, feeds the units
// in stream order, calls Finish and then reads the counters. Feed runs on the caller's thread
// while Picture may run on a frame worker; the two meet under mu_ for the buffer flags and the
// held_ list.
class Decoder {
 public:
  explicit Decoder(const Options& o) : o_(o) {}
  ~Decoder() {
    // The handle goes before the blocks it was created on, and before buffers_, whose memory its
    // workers may still use.
    if (handle_ != nullptr) HEVCDEC_WaitThreadsAndDestroy(handle_);
    std::free(blocks_[0]);
    std::free(blocks_[1]);
    if (out_ != nullptr && out_ != stdout) std::fclose(out_);
  }

  bool OpenOutput() {
    out_ = o_.output == "-" ? stdout : std::fopen(o_.output.c_str(), "wb");
    return out_ != nullptr;
  }

  void Feed(qv::HevcAccessUnit& au) {
    if (au.max_num_reorder >= 0) {
      std::lock_guard<std::mutex> l(mu_);
      reorder_ = au.max_num_reorder;
    }
    const int t = au.first_vcl_type;
    // This comes before Restart so that parameter sets carried by the IRAP unit itself are among
    // those the new decoder starts from.
    KeepParameterSets(au.bytes);
    if (restart_pending_ && au.has_picture && t >= 16 && t <= 23) Restart();
    if (!au.has_picture) {
      if (handle_ == nullptr) {
        pending_.insert(pending_.end(), au.bytes.begin(), au.bytes.end());
      } else {
        HEVCDEC_DecodeParamSet(handle_, au.bytes.data(), static_cast<int32_t>(au.bytes.size()));
      }
      if (au.end_of_sequence) new_sequence_pending_ = true;
      return;
    }
    if (handle_ == nullptr) {
      // The SPS may have come in earlier units or in this one, so Create sees both joined. Only
      // the earlier bytes then go to DecodeParamSet, as this unit's own follow with its picture.
      // When Create fails, pending_ is kept for the next try.
      std::vector<uint8_t> probe = pending_;
      probe.insert(probe.end(), au.bytes.begin(), au.bytes.end());
      if (!Create(probe)) {
        failed_++;
        return;
      }
      HEVCDEC_DecodeParamSet(handle_, pending_.data(), static_cast<int32_t>(pending_.size()));
      pending_.clear();
    }
    // Pictures after an IRAP that starts a coded video sequence are a new
    // output sequence.
    if ((t >= 16 && t <= 20) || (t == 21 && (first_picture_ || new_sequence_pending_))) sequence_++;
    // Both flags change only after the test above has used them: types 16 to 20 start a sequence
    // in any case, a CRA (21) only as the first picture or after an end of sequence. This unit's
    // own end of sequence counts for the next picture.
    first_picture_ = false;
    new_sequence_pending_ = au.end_of_sequence;
    if (restart_pending_) {
      // The failed decoder takes nothing until the next IRAP picture.
      std::lock_guard<std::mutex> l(mu_);
      units_++;
      failed_++;
      return;
    }
    std::unique_lock<std::mutex> l(mu_);
    units_++;
    PictureBuffer* buf = TakeBuffer();
    buf->held_by_decoder = true;
    buf->sequence = sequence_;
    // The bytes are copied because the decoder rewrites them and a frame worker may still read
    // them after Feed has returned, when the caller already reuses au.
    buf->stream = au.bytes;
    buf->hash = au.hash;
    // A reused buffer still carries the last picture's record. The reset must precede SetPlanes
    // and the pointers set below, which it would otherwise wipe.
    buf->rec = {};
    buf->status = {};
    buf->released = {};
    SetPlanes(buf->mem, &buf->rec);
    buf->rec.stream = buf->stream.data();
    buf->rec.stream_length = static_cast<int32_t>(buf->stream.size());
    buf->rec.status = &buf->status;
    buf->rec.released = &buf->released;
    if (o_.conceal != 0) {
      buf->map.assign(map_bytes_, 0);
      buf->rec.conceal_map = buf->map.data();
      buf->rec.conceal_map_length = static_cast<int64_t>(buf->map.size());
    }
    // Frame workers call back on their threads, possibly during this call.
    l.unlock();
    // mu_ is released by now because it is not recursive: a callback made within this call takes
    // it in Picture and would block for good.
    const int32_t r = HEVCDEC_DecodeOneFrame(handle_, &buf->rec);
    if (r != 1) {
      l.lock();
      buf->held_by_decoder = false;
      failed_++;
      // The frame workers' failed state: a new decoder at the next IRAP
      // picture, as a player starts over.
      if (r == static_cast<int32_t>(0x80000004)) restart_pending_ = true;
      if (!o_.quiet)
        std::fprintf(stderr, "hevcdec: access unit %d refused (0x%08x)\n", units_ - 1,
                     static_cast<unsigned>(r));
    }
  }

  int restarts() const { return restarts_; }
  int64_t concealed() const {
    std::lock_guard<std::mutex> l(mu_);
    return concealed_;
  }

  void Finish() {
    // The wait comes before the lock, since the workers need mu_ to deliver their last pictures.
    // After that held_ is emptied regardless of the reorder depth.
    if (handle_ != nullptr) HEVCDEC_WaitAllThreadsDone(handle_);
    std::lock_guard<std::mutex> l(mu_);
    while (!held_.empty()) OutputOne();
  }

  int pictures() const {
    std::lock_guard<std::mutex> l(mu_);
    return decoded_;
  }
  int failed() const {
    std::lock_guard<std::mutex> l(mu_);
    return failed_;
  }
  int skipped() const {
    std::lock_guard<std::mutex> l(mu_);
    return skipped_;
  }
  int hash_checked() const {
    std::lock_guard<std::mutex> l(mu_);
    return hash_checked_;
  }
  int hash_mismatches() const {
    std::lock_guard<std::mutex> l(mu_);
    return hash_mismatch_;
  }
  bool created() const { return handle_ != nullptr; }
  bool refused() const { return refused_; }
  double decode_ms() const {
    std::lock_guard<std::mutex> l(mu_);
    return decode_us_ / 1000.0;
  }

 private:
  static int OnPicture(int32_t status, _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU* rec, void*, int32_t,
                       void* user) {
    static_cast<Decoder*>(user)->Picture(status, rec);
    return 0;
  }

  void Picture(int32_t status, HEVC_DECODE_FRAME_PARAM* rec) {
    std::lock_guard<std::mutex> l(mu_);
    PictureBuffer* buf = nullptr;
    for (auto& b : buffers_)
      if (&b->rec == rec) buf = b.get();
    if (buf == nullptr) return;
    // The decoder names the pictures it no longer needs by their luma pointer, which equals mem
    // because SetPlanes puts luma first. Such a buffer may still wait in held_, which
    // held_for_output covers.
    for (int i = 0; i < rec->released->count && i < 25; ++i) {
      for (auto& b : buffers_)
        if (b->mem == rec->released->luma[i]) b->held_by_decoder = false;
    }
    decode_us_ += rec->decode_time_us;
    if (o_.conceal != 0) concealed_ += rec->concealed_mbs;
    // Status 0x80000005 marks a damaged picture that is still written: it counts as decoded and as
    // failed, so the exit status becomes 1.
    if (status == 1 || status == static_cast<int32_t>(0x80000005)) {
      decoded_++;
      if (status != 1) {
        failed_++;
        if (!o_.quiet)
          std::fprintf(stderr, "hevcdec: access unit %d damaged (0x%08x)\n", units_ - 1,
                       static_cast<unsigned>(status));
      }
      if (o_.verify_hash) {
        if (buf->hash.type >= 0) {
          hash_checked_++;
          const uint8_t* planes[3] = {rec->luma, rec->cb, rec->cr};
          const int w[3] = {width_, width_ / 2, width_ / 2},
                    h[3] = {height_, height_ / 2, height_ / 2};
          if (!HashMatches(buf->hash, planes, w, h)) {
            hash_mismatch_++;
            std::fprintf(stderr, "hevcdec: picture %d (POC %d) does not match its hash\n",
                         decoded_ - 1, rec->poc);
          }
        }
      }
      buf->held_for_output = true;
      // Pictures of an older sequence go out first whatever their POC, as POC starts anew with a
      // sequence: POC 48 of sequence 1 precedes POC 0 of sequence 2.
      while (std::any_of(held_.begin(), held_.end(),
                         [&](const Held& h) { return h.sequence < buf->sequence; }))
        OutputOne();
      // Once more than reorder_ pictures wait, the lowest one is due. With a depth of 2 and the
      // decoding order 0, 8, 4, 2, adding 4 writes 0 and adding 2 writes 2, which leaves 4 and 8
      // waiting.
      held_.push_back({rec->poc, buf->sequence, buf});
      while (static_cast<int>(held_.size()) > reorder_) OutputOne();
    } else {
      // Skipped RASL pictures, which can refer to pictures before the random access point, are
      // counted apart and do not affect the exit status.
      if (status == H265D_SKIPPED_RASL) {
        skipped_++;
      } else {
        failed_++;
        if (!o_.quiet)
          std::fprintf(stderr, "hevcdec: access unit %d failed (0x%08x)\n", units_ - 1,
                       static_cast<unsigned>(status));
      }
      buf->held_by_decoder = false;
    }
  }

  // Called with mu_ held. The pool grows only when every buffer is in use, by the decoder or for
  // output, and it never shrinks.
  PictureBuffer* TakeBuffer() {
    for (auto& b : buffers_)
      if (!b->held_by_decoder && !b->held_for_output) return b.get();
    auto b = std::make_unique<PictureBuffer>();
    // aligned_alloc wants a size that is a multiple of the alignment: 1000 bytes become 1024.
    b->mem = static_cast<uint8_t*>(std::aligned_alloc(64, (frame_bytes_ + 63) / 64 * 64));
    std::memset(b->mem, 0, frame_bytes_);
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
  }

  void SetPlanes(uint8_t* mem, HEVC_DECODE_FRAME_PARAM* rec) const {
    // Three packed 4:2:0 planes: at 64x48 luma takes 3072 bytes, cb starts at 3072 and cr at 3840.
    // Write and HashMatches rely on this layout.
    const size_t luma = static_cast<size_t>(width_) * height_;
    rec->luma = mem;
    rec->cb = mem + luma;
    rec->cr = mem + luma + luma / 4;
  }

  // The parameter sets seen last, from the latest VPS on: a new decoder
  // starts from them.
  void KeepParameterSets(const std::vector<uint8_t>& au) {
    // Finds each 00 00 01 start code and reads the NAL type from the byte after it: 0x40 gives 32.
    // Types 32, 33 and 34 are VPS, SPS and PPS.
    for (size_t i = 0; i + 4 < au.size(); ++i) {
      if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
      const int t = (au[i + 3] >> 1) & 0x3F;
      if (t < 32 || t > 34) continue;
      size_t end = i + 3;
      // The NAL unit ends before the next three- or four-byte start code, so the extra zero of a
      // four-byte code is not taken as payload. If none follows, it runs to the end of the bytes.
      while (end + 3 <= au.size() &&
             !(au[end] == 0 && au[end + 1] == 0 &&
               (au[end + 2] == 1 || (au[end + 2] == 0 && end + 3 < au.size() && au[end + 3] == 1))))
        ++end;
      if (end + 3 > au.size()) end = au.size();
      if (t == 32) parameter_sets_.clear();
      static const uint8_t kCode[4] = {0, 0, 0, 1};
      parameter_sets_.insert(parameter_sets_.end(), kCode, kCode + 4);
      parameter_sets_.insert(parameter_sets_.end(), au.begin() + static_cast<std::ptrdiff_t>(i + 3),
                             au.begin() + static_cast<std::ptrdiff_t>(end));
      i = end - 1;
    }
  }

  void Restart() {
    // Destroying the decoder comes first: its workers must be gone before the blocks are freed.
    // mu_ is not held, as their callbacks may still want it.
    HEVCDEC_WaitThreadsAndDestroy(handle_);
    handle_ = nullptr;
    std::free(blocks_[0]);
    std::free(blocks_[1]);
    blocks_[0] = blocks_[1] = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The new decoder refers to none of the old pictures. held_for_output stays as it is, so
      // pictures already decoded are still written.
      for (auto& b : buffers_) b->held_by_decoder = false;
    }
    restart_pending_ = false;
    restarts_++;
    // What the next IRAP starts is a new output sequence.
    new_sequence_pending_ = true;
    pending_ = parameter_sets_;
  }

  // Reads the picture size from the SPS and builds the decoder in two steps: ask for the memory
  // sizes, then create it on blocks allocated here. On false handle_ is null, and Feed counts the
  // picture as failed.
  bool Create(const std::vector<uint8_t>& bytes) {
    HEVC_STREAM_DETAIL detail{};
    HEVC_STREAM_INFO info{0, 0, &detail};
    const int32_t r = HEVCDEC_InterpretSPS(bytes.data(), static_cast<int32_t>(bytes.size()), &info);
    if (r != 1) {
      if (!refused_) {
        std::fprintf(stderr,
                     "hevcdec: unsupported or damaged sequence parameter set: only 8-bit 4:2:0 is "
                     "decoded\n");
      }
      refused_ = true;
      return false;
    }
    // refused_ stays false here, as a later unit can still bring the SPS.
    if (info.width == 0) return false;  // no SPS yet
    width_ = info.width;
    height_ = info.height;
    frame_bytes_ = static_cast<size_t>(width_) * height_ * 3 / 2;
    {
      const int ctb = 1 << detail.log2_ctb_size;
      // The size is rounded up to 16 and then to whole CTBs. For 1920x1080 with 64x64 CTBs, 1920
      // makes 30 columns and 1088 makes 17 rows, so the map has 510 bytes.
      map_bytes_ = static_cast<size_t>((width_ + 15) / 16 * 16 + ctb - 1) / ctb *
                   (((height_ + 15) / 16 * 16 + ctb - 1) / ctb);
    }
    crop_[0] = detail.crop_left;
    crop_[1] = detail.crop_right;
    crop_[2] = detail.crop_top;
    crop_[3] = detail.crop_bottom;
    if (o_.no_crop) crop_[0] = crop_[1] = crop_[2] = crop_[3] = 0;
    if (reorder_ < 0) reorder_ = detail.max_ref_frames;
    HEVC_DECODER_ABILITY ability{};
    ability.max_ref_frames = detail.max_ref_frames;
    ability.log2_ctb_size = detail.log2_ctb_size;
    ability.external_pic = 1;
    ability.tiles_per_frame = o_.tiles;
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = width_;
    p.height = height_;
    p.ability = &ability;
    p.sizes = sizes;
    p.conceal_mode = o_.conceal;
    p.thread_count = o_.threads;
    const int32_t m = HEVCDEC_GetDecoderMemSize(&p);
    if (m != 1) {
      std::fprintf(stderr, "hevcdec: the decoder refuses a %dx%d picture with CTB %d (0x%08x)\n",
                   width_, height_, 1 << detail.log2_ctb_size, static_cast<unsigned>(m));
      refused_ = true;
      return false;
    }
    blocks_[0] = std::malloc(sizes[0]);
    // malloc(0) may return null, so a second block of size 0 still gets one byte.
    blocks_[1] = std::malloc(sizes[1] ? sizes[1] : 1);
    p.blocks = blocks_;
    if (blocks_[0] == nullptr || HEVCDEC_CreateDecoder(&p, &handle_) != 1) {
      handle_ = nullptr;
      return false;
    }
    HEVCDEC_SetPostDecodeCallBack(handle_, OnPicture, this);
    WriteHeader();
    return true;
  }

  int OutWidth() const { return width_ - crop_[0] - crop_[1]; }
  int OutHeight() const { return height_ - crop_[2] - crop_[3]; }

  void WriteHeader() {
    // A decoder made anew after a failure goes on with the same output.
    if (header_written_) return;
    header_written_ = true;
    output_ = qv::tools::PictureOutput(o_.format, out_);
    output_.Header(OutWidth(), OutHeight());
  }

  void OutputOne() {
    // The order is sequence first, then POC. The caller holds mu_ and makes sure held_ is not
    // empty, as there would be no minimum to dereference.
    auto it = std::min_element(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
      return a.sequence != b.sequence ? a.sequence < b.sequence : a.poc < b.poc;
    });
    Write(it->buffer->mem);
    it->buffer->held_for_output = false;
    held_.erase(it);
  }

  void Write(const uint8_t* mem) {
    // Cropping only moves the plane pointers; the strides stay those of the coded picture. With a
    // width of 64 and 2 rows cropped on top, luma starts 128 bytes in and each chroma plane 32
    // bytes in.
    const size_t luma = static_cast<size_t>(width_) * height_;
    const uint8_t* planes[3] = {
        mem + static_cast<size_t>(crop_[2]) * width_ + crop_[0],
        mem + luma + static_cast<size_t>(crop_[2] / 2) * (width_ / 2) + crop_[0] / 2,
        mem + luma + luma / 4 + static_cast<size_t>(crop_[2] / 2) * (width_ / 2) + crop_[0] / 2};
    const int strides[3] = {width_, width_ / 2, width_ / 2};
    output_.Picture(planes, strides, OutWidth(), OutHeight());
  }

  // A reference, so the options must outlive the decoder; main declares them first.
  const Options& o_;
  FILE* out_ = nullptr;
  qv::tools::PictureOutput output_{qv::tools::PictureFormat::kY4m, nullptr};
  void* handle_ = nullptr;
  void* blocks_[2] = {nullptr, nullptr};
  int width_ = 0, height_ = 0;
  size_t frame_bytes_ = 0;
  int crop_[4] = {0, 0, 0, 0};
  int reorder_ = -1;
  std::vector<std::unique_ptr<PictureBuffer>> buffers_;
  std::vector<Held> held_;
  std::vector<uint8_t> pending_;
  int64_t sequence_ = 0;
  bool first_picture_ = true;
  bool new_sequence_pending_ = false;
  bool refused_ = false;
  // Set when the decoder reports 0x80000004. Until an IRAP picture triggers Restart, pictures are
  // counted as failed and not decoded.
  bool restart_pending_ = false;
  bool header_written_ = false;
  int restarts_ = 0;
  std::vector<uint8_t> parameter_sets_;
  // The callback's state: frame workers call back on their own threads.
  mutable std::mutex mu_;
  int decoded_ = 0, failed_ = 0, skipped_ = 0, units_ = 0;
  int hash_checked_ = 0, hash_mismatch_ = 0;
  int64_t decode_us_ = 0;
  int64_t concealed_ = 0;
  size_t map_bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed == -1) return 0;
  if (parsed != 0) {
    std::fprintf(stderr, "hevcdec: bad arguments (--help lists the flags)\n");
    return 2;
  }
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "hevcdec: cannot open %s\n", o.input.c_str());
    return 2;
  }
  Decoder dec(o);
  if (!dec.OpenOutput()) {
    std::fprintf(stderr, "hevcdec: cannot open %s\n", o.output.c_str());
    if (in != stdin) std::fclose(in);
    return 2;
  }
  const bool show_progress = o.progress || isatty(2);
  const double start = NowSeconds();
  double last_progress = start;
  qv::HevcAccessUnitSplitter splitter;
  std::vector<uint8_t> chunk(1 << 20);
  qv::HevcAccessUnit au;
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    if (n > 0) splitter.Push(chunk.data(), n);
    // A read of zero bytes is taken as the end of input. Finish lets the splitter give out its
    // last unit, which the loop below drains before the break.
    if (n == 0) splitter.Finish();
    while (splitter.Next(&au)) dec.Feed(au);
    if (show_progress && NowSeconds() - last_progress >= 1.0) {
      last_progress = NowSeconds();
      std::fprintf(stderr, "hevcdec: %d pictures, %.1f pictures/s\n", dec.pictures(),
                   dec.pictures() / (last_progress - start));
    }
    if (n == 0) break;
  }
  if (in != stdin) std::fclose(in);
  // Must precede the summary and the exit status: pictures still with the workers are counted only
  // after it.
  dec.Finish();
  if (!o.quiet) {
    std::fprintf(stderr,
                 "hevcdec: %d pictures, %d failed, %d skipped, %d hashes checked, %d mismatched, "
                 "%d restarts, %.3f ms per picture, %lld CTBs concealed\n",
                 dec.pictures(), dec.failed(), dec.skipped(), dec.hash_checked(),
                 dec.hash_mismatches(), dec.restarts(),
                 dec.pictures() > 0 ? dec.decode_ms() / dec.pictures() : 0.0,
                 static_cast<long long>(dec.concealed()));
  }
  if (!dec.created() || dec.pictures() == 0) return 2;
  return dec.failed() > 0 || dec.hash_mismatches() > 0 ? 1 : 0;
}
