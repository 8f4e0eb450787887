// Access-unit splitting, SPS reorder limits and picture hashes.
#include "hevc_access_unit.h"

#include <cstring>

#include "bitstream.h"
#include "param_sets.h"

namespace qv {

namespace {

// Cuts an H.265 byte stream into access units, collecting SPS reorder limits and SEI picture
// hashes on the way. Push appends bytes to buf_, where Split looks for start codes and hands each
// complete NAL unit to AddNal. AddNal gathers units in cur_ and moves it to ready_ once a unit
// opens the next access unit; Next takes them from ready_ in stream order. Finish has to follow
// the last Push, because the final NAL unit has no later start code to close it.
bool IsVcl(int t) { return t < 32; }

// A NAL unit of these types starts a new access unit when it follows a
// picture's slices (7.4.2.4.4).
bool StartsAu(int t) {
  return t == 35 || t == 32 || t == 33 || t == 34 || t == 39 || (t >= 41 && t <= 44) ||
         (t >= 48 && t <= 55);
}

std::vector<uint8_t> Rbsp(const uint8_t* p, size_t n) {
  std::vector<uint8_t> v(p, p + n);
  int32_t len = 0;
  uint32_t bits = 0;
  // The conversion runs in place on the copy, so the caller's bytes stay as they are. Empty input
  // skips it and leaves len at 0.
  if (!v.empty()) H265D_convert_ebsp_to_rbsp(v.data(), static_cast<int32_t>(v.size()), &len, &bits);
  v.resize(static_cast<size_t>(len));
  return v;
}

void ParseSeiHash(const uint8_t* payload, size_t n, HevcPictureHash* h) {
  const std::vector<uint8_t> b = Rbsp(payload, n);
  size_t i = 0;
  while (i + 2 <= b.size()) {
    // Type and size are each coded as a run of 0xFF bytes plus one smaller byte, so FF 05 gives
    // 255 + 5 = 260.
    uint32_t type = 0, size = 0;
    while (i < b.size() && b[i] == 0xFF) type += b[i++];
    if (i >= b.size()) return;
    type += b[i++];
    while (i < b.size() && b[i] == 0xFF) size += b[i++];
    if (i >= b.size()) return;
    size += b[i++];
    if (i + size > b.size()) return;
    if (type == 132 && size >= 1) {
      const uint8_t* q = &b[i];
      const int ht = q[0];
      const size_t per = ht == 0 ? 16 : ht == 1 ? 2 : ht == 2 ? 4 : 0;
      // Three digests follow the type byte, so type 0 needs 49 bytes, type 1 needs 7 and type 2
      // needs 13. A shorter payload leaves h untouched.
      if (per != 0 && size >= 1 + 3 * per) {
        h->type = ht;
        for (int c = 0; c < 3; ++c) {
          const uint8_t* v = q + 1 + c * per;
          if (ht == 0) {
            std::memcpy(h->md5[c], v, 16);
          } else if (ht == 1) {
            h->value[c] = (uint32_t{v[0]} << 8) | v[1];
          } else {
            h->value[c] =
                (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
          }
        }
      }
    }
    i += size;
    if (i < b.size() && b[i] == 0x80 && i + 1 == b.size()) return;
  }
}

void ParseSpsLimits(const uint8_t* payload, size_t n, HevcAccessUnit* au) {
  std::vector<uint8_t> b = Rbsp(payload, n);
  H265D_READER_OPS ops;
  H265D_EBSP_READER rd;
  H265D_PARAMSETS_InitEBSP(&ops, &rd, b.data(), static_cast<int32_t>(b.size()));
  H265D_Reader r{&ops, &rd};
  H265D_SPS_SUMMARY s{};
  if (H265D_parse_sps_pre(&r, &s) != H265D_OK) return;
  au->max_num_reorder = s.max_num_reorder_pics[s.max_sub_layers - 1];
  au->max_latency_increase = s.max_latency_increase[s.max_sub_layers - 1];
}

}  // namespace

void HevcAccessUnitSplitter::Push(const uint8_t* data, size_t size) {
  buf_.insert(buf_.end(), data, data + size);
  Split(false);
}

void HevcAccessUnitSplitter::Finish() {
  finished_ = true;
  Split(true);
  if (!cur_.bytes.empty()) ready_.push_back(std::move(cur_));
  cur_ = HevcAccessUnit{};
  cur_has_vcl_ = false;
}

bool HevcAccessUnitSplitter::Next(HevcAccessUnit* out) {
  if (ready_.empty()) return false;
  *out = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return true;
}

void HevcAccessUnitSplitter::AddNal(const uint8_t* p, size_t n) {
  size_t sc = 0;
  while (sc < n && p[sc] == 0) sc++;
  if (sc + 1 >= n || p[sc] != 1) return;
  const size_t h = sc + 1;
  if (h + 2 > n) return;
  const int type = (p[h] >> 1) & 0x3F;
  // Slice segments are types 0..9 and 16..21; the reserved VCL types carry
  // nothing this splitter may read.
  const bool slice = IsVcl(type) && type <= 21 && !(type >= 10 && type <= 15);
  bool first_slice = false;
  // The top bit of the first byte after the two-byte NAL header is
  // first_slice_segment_in_pic_flag.
  if (slice && h + 2 < n) first_slice = (p[h + 2] & 0x80) != 0;
  // The flush comes before the append, so the unit that opens an access unit, with its limits or
  // hash, lands in the new one.
  if (cur_has_vcl_ && (first_slice || StartsAu(type))) {
    ready_.push_back(std::move(cur_));
    cur_ = HevcAccessUnit{};
    cur_has_vcl_ = false;
  }
  cur_.bytes.insert(cur_.bytes.end(), p, p + n);
  if (slice) {
    if (!cur_has_vcl_) cur_.first_vcl_type = type;
    cur_has_vcl_ = true;
    cur_.has_picture = true;
  }
  if (type == 36 || type == 37) cur_.end_of_sequence = true;
  if (type == 33) ParseSpsLimits(p + h + 2, n - h - 2, &cur_);
  if (type == 40 || type == 39) ParseSeiHash(p + h + 2, n - h - 2, &cur_.hash);
}

void HevcAccessUnitSplitter::Split(bool final) {
  // NAL units start at 00 00 01; one that is still growing stays in buf_.
  std::vector<size_t> starts;
  for (size_t i = scanned_; i + 3 <= buf_.size(); ++i) {
    if (buf_[i] == 0 && buf_[i + 1] == 0 && buf_[i + 2] == 1) {
      // A zero ahead of the three-byte code goes with it, so 00 00 00 01 is cut before its first
      // zero.
      starts.push_back(i > 0 && buf_[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  size_t begin = 0;
  size_t consumed = 0;
  // The first start belongs to the NAL unit that begins the buffer.
  for (size_t k = 0; k < starts.size(); ++k) {
    // A buffer that opens with a start code would otherwise yield an empty unit here.
    if (starts[k] <= begin) continue;
    AddNal(buf_.data() + begin, starts[k] - begin);
    begin = starts[k];
    consumed = begin;
  }
  if (final && begin < buf_.size()) {
    AddNal(buf_.data() + begin, buf_.size() - begin);
    consumed = buf_.size();
  }
  if (consumed > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(consumed));
  }
  // The last three bytes are scanned again, so a start code divided between two Push calls is
  // still found.
  scanned_ = buf_.size() >= 3 ? buf_.size() - 3 : 0;
  if (scanned_ < 1 && !buf_.empty()) scanned_ = 1;
}

}  // namespace qv
