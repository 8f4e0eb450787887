// MP2DEC_* entry points: memory layout, the start-code loop over a buffer,
// sequence, extension and picture headers, reference management and the
// output copy.
#include <cstring>
#include <new>

#include "mp2dec.h"
#include "mp2dec_internal.h"
#include "mp2dec_vlc.h"

namespace mp2dec {
namespace {

// The part of the memory block that does not depend on the picture size: the instance, its small
// buffers, the planes' tails and alignment slack.
constexpr uint32_t kContextBytes = 5528;

// The default intra matrix of ISO/IEC 13818-2, natural order.
constexpr uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

uint32_t Align16(uint32_t v) { return (v + 15) & ~15u; }
// Rows of each picture buffer: an interlaced sequence codes its height in
// pairs of macroblock rows (6.3.3), so the buffers hold whole pairs.
uint32_t AllocRows(uint32_t h) { return (h + 31) & ~31u; }

// Bytes of one 4:2:0 picture without the planes' tails: luma plus half as much again for chroma.
// The product is formed in 64 bits because callers may ask for a size before the dimensions are
// checked.
uint64_t PictureBytes(uint32_t w, uint32_t h) {
  return uint64_t(Align16(w)) * AllocRows(h) * 3 / 2;
}

uint64_t MemSize(uint32_t w, uint32_t h) {
  const uint64_t p = PictureBytes(w, h);
  // Room for three pictures: bpic, older and newer. The plane area is a multiple of 512, so p
  // divides by 128 without remainder and the sum is exactly 3 * p. For 720 x 576, p is 622080 and
  // the result 1866240 + 5528 = 1871768.
  return p + p / 128 * 256 + kContextBytes;
}

// 63 bytes cover rounding the block's start up to 64, 128 and 768 are the scratch and coefficient
// buffers, and 3 * 192 is the 64-byte tail on each of the nine planes. Anything added to Decoder
// or to the arena must still fit under this bound.
static_assert(sizeof(Decoder) + 63 + 128 + 768 + 3 * 192 + 64 < kContextBytes,
              "the instance and its small buffers fit the fixed part of the block");

// Hands out consecutive pieces of the block; nothing is ever given back. The alignment is applied
// to the offset from the arena's start. A piece that would end exactly at the arena's end is
// refused as well, and a refusal leaves arena_used as it was.
uint8_t* ArenaAlloc(Decoder* d, size_t size, size_t align) {
  const size_t at = (d->arena_used + align - 1) & ~(align - 1);
  if (at + size >= d->arena_size) return nullptr;
  d->arena_used = at + size;
  return d->arena + at;
}

// Each plane gets 64 bytes beyond its samples. The reference save and restore functions copy these
// tails too, so the sizes here and there must change together.
bool AllocPicture(Decoder* d, Picture* p) {
  const size_t a = size_t(d->aligned_width) * d->alloc_height;
  p->y = ArenaAlloc(d, a + 64, 64);
  p->cb = ArenaAlloc(d, a / 4 + 64, 64);
  p->cr = ArenaAlloc(d, a / 4 + 64, 64);
  return p->y != nullptr && p->cb != nullptr && p->cr != nullptr;
}

Decoder* FromHandle(void* h) { return static_cast<Decoder*>(h); }

// The next 00 00 01 at or after p, or null.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end) {
  // Four bytes are needed because callers read the code byte that follows 00 00 01. The search for
  // the 01 therefore stops one byte short of the end.
  while (end - p >= 4) {
    const void* one = std::memchr(p + 2, 1, size_t(end - p - 3));
    if (one == nullptr) return nullptr;
    const uint8_t* q = static_cast<const uint8_t*>(one);
    if (q[-1] == 0 && q[-2] == 0) return q - 2;
    // The next candidate 01 must lie after q, and the search looks from p + 2. In 05 00 01 00 00
    // 01 B3 the 01 at index 2 fails, the search resumes at index 3, finds the 01 at index 5 and
    // returns index 3.
    p = q - 1;
  }
  return nullptr;
}

void LoadMatrix(BitReader* br, uint8_t* m) {
  // The stream sends the entries in zig-zag order; the scan table puts them back in natural order.
  for (int i = 0; i < 64; ++i) m[kZigZagScan[i]] = uint8_t(br->Get(8));
}

int32_t SequenceHeader(Decoder* d, const uint8_t* data, const uint8_t* end) {
  BitReader& br = d->br;
  br.Init(data, end);
  const uint32_t w = br.Get(12), h = br.Get(12);
  br.Get(4 + 4);   // aspect ratio, frame rate
  br.Get(18 + 1);  // bit rate, marker
  br.Get(10 + 1);  // VBV buffer size, constrained parameters
  // Both matrices are read into locals, so a truncated header or one of another size leaves the
  // decoder's own matrices untouched.
  uint8_t intra[64], non_intra[64];
  if (br.Bit()) {
    LoadMatrix(&br, intra);
  } else {
    std::memcpy(intra, kDefaultIntraMatrix, 64);
  }
  if (br.Bit()) {
    LoadMatrix(&br, non_intra);
  } else {
    std::memset(non_intra, 16, 64);
  }
  // Sizes are compared after rounding to macroblocks, so a header with width 710 is accepted by an
  // instance made for 720. The output still has the size given at creation.
  if (br.Overrun() || Align16(w) != d->aligned_width || Align16(h) != d->aligned_height) {
    d->sequence_refused = 1;  // a size change needs a new instance
    return MP2DEC_E_NO_PICTURE;
  }
  std::memcpy(d->intra_matrix, intra, 64);
  std::memcpy(d->non_intra_matrix, non_intra, 64);
  // Until its sequence extension says otherwise this is an MPEG-1 sequence,
  // which the decoder does not take.
  d->sequence_refused = 2;
  return MP2DEC_OK;
}

// Reads one extension, chosen by its 4-bit id. sequence_refused is 0 when slices may be decoded, 1
// when the sequence was turned down, and 2 between a sequence header and its sequence extension.
int32_t Extension(Decoder* d, const uint8_t* data, const uint8_t* end) {
  BitReader& br = d->br;
  br.Init(data, end);
  const uint32_t id = br.Get(4);
  switch (id) {
    case 1: {     // sequence extension
      br.Get(8);  // profile and level
      const uint32_t progressive = br.Bit();
      const uint32_t chroma = br.Get(2);
      const uint32_t size_ext = br.Get(4);
      if (br.Overrun()) return MP2DEC_E_NO_PICTURE;
      // Value 1 is 4:2:0, the one layout the picture buffers are made for.
      if (chroma != 1) {
        d->sequence_refused = 1;
        return MP2DEC_E_UNSUPPORTED;
      }
      // These four bits extend the 12-bit width and height of the sequence header, so a nonzero
      // value means a dimension of 4096 or more.
      if (size_ext != 0) {
        d->sequence_refused = 1;
        return MP2DEC_E_NO_PICTURE;
      }
      d->progressive_sequence = int32_t(progressive);
      // An interlaced sequence counts whole pairs of macroblock rows. A height of 720 gives 45
      // rows when progressive and 736 / 16 = 46 otherwise.
      d->mb_height = progressive ? d->aligned_height / 16 : d->alloc_height / 16;
      // Only the waiting state is lifted. After a header of the wrong size the state is 1, and its
      // extension must not let the slices through.
      if (d->sequence_refused == 2) d->sequence_refused = 0;
      return MP2DEC_OK;
    }
    case 3: {  // quant matrix extension; the chroma matrices are not read
      uint8_t m[64];
      if (br.Bit()) {
        LoadMatrix(&br, m);
        // Each matrix is stored as soon as it is complete, so a cut in the second one still leaves
        // the first in force.
        if (!br.Overrun()) std::memcpy(d->intra_matrix, m, 64);
      }
      if (br.Bit()) {
        LoadMatrix(&br, m);
        if (!br.Overrun()) std::memcpy(d->non_intra_matrix, m, 64);
      }
      return br.Overrun() ? MP2DEC_E_NO_PICTURE : MP2DEC_OK;
    }
    case 5:   // sequence scalable
    case 9:   // picture spatial scalable
    case 10:  // picture temporal scalable
      // The refusal lasts until a later sequence header of the right size, followed by its
      // extension.
      d->sequence_refused = 1;
      return MP2DEC_E_UNSUPPORTED;
    case 8: {  // picture coding extension
      // The fields are collected in locals and stored together after the overrun check, so a
      // truncated extension cannot leave a mixture of old and new settings for the slices.
      int32_t f[2][2];
      for (auto& s : f)
        for (auto& t : s) t = int32_t(br.Get(4));
      const int32_t precision = int32_t(br.Get(2));
      const int32_t structure = int32_t(br.Get(2));
      const int32_t tff = int32_t(br.Bit());
      const int32_t fpfd = int32_t(br.Bit());
      const int32_t cmv = int32_t(br.Bit());
      const int32_t qst = int32_t(br.Bit());
      const int32_t ivf = int32_t(br.Bit());
      const int32_t alt = int32_t(br.Bit());
      br.Get(4);  // repeat first field, chroma 420 type, progressive frame, composite display
      if (br.Overrun() || structure == 0) {
        d->picture_open = 0;  // its slices cannot be decoded
        return MP2DEC_E_NO_PICTURE;
      }
      std::memcpy(d->f_code, f, sizeof(f));
      d->intra_dc_precision = precision;
      d->picture_structure = structure;
      d->top_field_first = tff;
      d->frame_pred_frame_dct = fpfd;
      d->concealment_motion_vectors = cmv;
      d->q_scale_type = qst;
      d->intra_vlc_format = ivf;
      d->alternate_scan = alt;
      d->scan = alt ? kAlternateScan : kZigZagScan;
      return MP2DEC_OK;
    }
    default:
      return MP2DEC_OK;
  }
}

int32_t PictureHeader(Decoder* d, const uint8_t* data, const uint8_t* end) {
  BitReader& br = d->br;
  br.Init(data, end);
  br.Get(10);  // temporal reference
  const int32_t type = int32_t(br.Get(3));
  br.Get(16);                             // VBV delay
  // P and B headers still carry the MPEG-1 vector fields. Their values are not used, but they must
  // be read to reach the extra-information bits.
  if (type == 2 || type == 3) br.Get(4);  // full_pel_forward_vector, forward_f_code
  if (type == 3) br.Get(4);
  while (br.Bit() && !br.Overrun()) br.Get(8);  // extra information
  if (type < 1 || type > 3 || br.Overrun()) return MP2DEC_E_NO_PICTURE;
  d->picture_type = type;
  d->picture_open = 1;
  // The buffers are not chosen yet, because whether this is a frame or a field is known only from
  // the extension. BeginPicture does that at the first slice.
  d->picture_started = 0;
  d->picture_damaged = 0;
  // The picture coding extension follows; without one this stays a frame.
  d->picture_structure = 3;
  return MP2DEC_OK;
}

// Sets the buffers up at the picture's first slice, once its extension is known.
void BeginPicture(Decoder* d) {
  const bool field = d->picture_structure != 3;
  if (!field) d->second_field = 0;
  if (field && d->second_field && d->picture_structure == d->last_first_field) {
    d->second_field = 0;  // a first field again: its partner never came
  }
  if (d->picture_type != 3) {
    // The references rotate once per frame, so the second field of a pair goes into the same
    // buffer as the first. With older = A and newer = B, a new P frame makes older = B and newer =
    // A, overwrites A and predicts from B.
    if (!field || !d->second_field) {
      const Picture t = d->older;
      d->older = d->newer;
      d->newer = t;
    }
    d->target = d->newer;
    d->fwd = d->older;
    d->bwd = d->newer;
  } else {
    // A B picture has its own buffer and leaves both references as they are.
    d->target = d->bpic;
    d->fwd = d->older;
    d->bwd = d->newer;
  }
  d->picture_started = 1;
}

// Drops the padding: rows lie aligned_width apart in the decoder but width apart in the output.
// For width 700 the luma steps are 704 and 700, the chroma steps 352 and 350.
void CopyOut(const Decoder* d, const MP2DEC_FRAME* f) {
  const Picture& p = d->target;
  const size_t s = d->aligned_width;
  for (uint32_t y = 0; y < d->height; ++y) std::memcpy(f->y + y * d->width, p.y + y * s, d->width);
  const uint32_t cw = d->width / 2, ch = d->height / 2;
  for (uint32_t y = 0; y < ch; ++y) {
    std::memcpy(f->cb + y * cw, p.cb + y * (s / 2), cw);
    std::memcpy(f->cr + y * cw, p.cr + y * (s / 2), cw);
  }
}

// Ends the open picture; copies it out when it completes a frame undamaged.
void FinishPicture(Decoder* d, const MP2DEC_FRAME* f) {
  const bool started = d->picture_started;
  d->picture_open = 0;
  d->picture_started = 0;
  // A header without slices ends here, before last_copied is cleared, so it does not cancel a
  // frame finished earlier in the same buffer.
  if (!started) return;
  const bool damaged = d->picture_damaged;
  d->last_copied = 0;
  d->last_first_field = 0;
  if (d->picture_structure == 3) {
    if (!damaged) CopyOut(d, f);
    d->last_copied = !damaged;
  } else if (!d->second_field) {
    // second_field outlives the call, so the two fields of a frame may come in separate buffers.
    // The first field's damage is remembered with it, because one bad field spoils the whole
    // frame.
    d->second_field = 1;
    d->first_field_damaged = damaged;
    d->last_first_field = d->picture_structure;
  } else {
    d->second_field = 0;
    const bool ok = !damaged && !d->first_field_damaged;
    if (ok) CopyOut(d, f);
    d->last_copied = ok;
  }
}

// Separates a decoded first field from a failure, since Decode returns MP2DEC_E_NO_PICTURE for
// both.
enum class Outcome { kFrame, kFirstField, kNothing };

int32_t Decode(Decoder* d, MP2DEC_FRAME* f, Outcome* outcome) {
  *outcome = Outcome::kNothing;
  if (d == nullptr || f == nullptr) return MP2DEC_E_ARGUMENT;
  if (f->stream == nullptr) return MP2DEC_E_MEMORY;
  for (const uint8_t* p : {f->y, f->cb, f->cr}) {
    if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 15) != 0) return MP2DEC_E_MEMORY;
  }
  // The size is reported before any decoding, so the caller gets it even when the stream yields no
  // picture.
  f->width = d->width;
  f->height = d->height;
  if (f->stream_length < 4) return MP2DEC_E_NO_PICTURE;
  const uint8_t* const end = f->stream + f->stream_length;
  int32_t error = 0;
  // Keeps the latest error, except that MP2DEC_E_UNSUPPORTED is never replaced. An error does not
  // stop the loop; the units after it are still processed.
  auto note = [&error](int32_t r) {
    if (r != MP2DEC_OK && error != MP2DEC_E_UNSUPPORTED) error = r;
  };
  // The state of the open picture starts afresh in each call, so a picture's header and slices
  // have to be in one buffer. The references, the matrices and sequence_refused carry over.
  d->last_copied = 0;
  d->last_first_field = 0;
  d->picture_open = 0;
  d->picture_started = 0;
  const uint8_t* unit = FindStartCode(f->stream, end);
  while (unit != nullptr) {
    const int code = unit[3];
    const uint8_t* payload = unit + 4;
    const uint8_t* next = FindStartCode(payload, end);
    const uint8_t* unit_end = next != nullptr ? next : end;
    // Codes 0x01 to 0xAF are slices, and the code gives the slice's vertical position. Slices with
    // no open picture, or in a refused sequence, are passed over without an error.
    if (code >= 0x01 && code <= 0xAF) {
      if (d->picture_open && !d->sequence_refused) {
        if (!d->picture_started) BeginPicture(d);
        DecodeSlice(d, code, payload, unit_end);
      }
    } else {
      // The picture's extensions and user data come between its header and
      // its slices; anything after its slices ends it.
      if (d->picture_started) FinishPicture(d, f);
      switch (code) {
        case 0xB3:
          note(SequenceHeader(d, payload, unit_end));
          break;
        case 0xB5:
          note(Extension(d, payload, unit_end));
          break;
        case 0x00:
          note(PictureHeader(d, payload, unit_end));
          break;
        case 0xB2:  // user data
        case 0xB7:  // sequence end
        case 0xB8:  // group of pictures
          break;
        default:
          note(MP2DEC_E_NO_PICTURE);
          break;
      }
    }
    unit = next;
  }
  // The last picture in the buffer has no following start code to end it. If the buffer holds
  // several frames, each is copied over the one before and the last remains.
  if (d->picture_open) FinishPicture(d, f);
  if (d->last_copied) {
    *outcome = Outcome::kFrame;
  } else if (d->last_first_field) {
    *outcome = Outcome::kFirstField;
  }
  // An error takes precedence even when a frame was copied out; the outcome still records that
  // frame.
  if (error != 0) return error;
  return d->last_copied ? MP2DEC_OK : MP2DEC_E_NO_PICTURE;
}

}  // namespace

// The handle must come from MP2DEC_Create and is not tested for null. The user pointer is stored
// as given.
void SetMacroblockHook(void* handle, MacroblockHook hook, void* user) {
  Decoder* d = FromHandle(handle);
  d->hook = hook;
  d->hook_user = user;
}

void SetBlockHook(void* handle, BlockHook hook, void* user) {
  Decoder* d = FromHandle(handle);
  d->block_hook = hook;
  d->block_hook_user = user;
}

}  // namespace mp2dec

using mp2dec::Decoder;

extern "C" {

int32_t MP2DEC_GetMemSize(MP2DEC_PARAM* param) {
  if (param == nullptr) return MP2DEC_E_MEMORY;
  const uint64_t size = mp2dec::MemSize(param->width, param->height);
  // A size beyond 32 bits is reported as 0xFFFFFFFF. The limits on width and height are applied in
  // MP2DEC_Create, not here.
  param->size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
  return MP2DEC_OK;
}

int32_t MP2DEC_Create(MP2DEC_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->buffer == nullptr) return MP2DEC_E_MEMORY;
  if (param->width > 4096 || param->height > 2048) return MP2DEC_E_SIZE;
  if (param->size < mp2dec::MemSize(param->width, param->height)) return MP2DEC_E_MEMORY;
  mp2dec::InstallKernels(false);
  uint8_t* block = static_cast<uint8_t*>(param->buffer);
  // The whole block is cleared first, so the picture buffers start at zero, and this must come
  // before the instance is built inside it.
  std::memset(block, 0, param->size);
  uint8_t* at =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t{63});
  // The instance sits at the first 64-byte boundary in the block, and the arena is everything
  // after it. The handle is this address, which can differ from the start of the caller's buffer.
  Decoder* d = new (at) Decoder();
  d->arena = at + sizeof(Decoder);
  d->arena_size = size_t(block + param->size - d->arena);
  d->width = param->width;
  d->height = param->height;
  d->aligned_width = mp2dec::Align16(param->width);
  d->aligned_height = mp2dec::Align16(param->height);
  d->alloc_height = mp2dec::AllocRows(param->height);
  d->mb_width = d->aligned_width / 16;
  d->mb_height = d->aligned_height / 16;
  // These settings hold until the stream's own headers and extensions replace them.
  d->progressive_sequence = 1;
  d->picture_structure = 3;
  d->b_decode_mask = 3;
  d->b_decode_num = 2;
  std::memcpy(d->intra_matrix, mp2dec::kDefaultIntraMatrix, 64);
  std::memset(d->non_intra_matrix, 16, 64);
  d->scan = mp2dec::kZigZagScan;
  for (auto& s : d->f_code)
    for (auto& t : s) t = 1;
  if (!mp2dec::AllocPicture(d, &d->bpic) || !mp2dec::AllocPicture(d, &d->older) ||
      !mp2dec::AllocPicture(d, &d->newer)) {
    return MP2DEC_E_MEMORY;
  }
  d->scratch = mp2dec::ArenaAlloc(d, 128, 16);
  d->coef = reinterpret_cast<int16_t*>(mp2dec::ArenaAlloc(d, 768, 32));
  if (d->scratch == nullptr || d->coef == nullptr) return MP2DEC_E_MEMORY;
  d->target = d->newer;
  d->fwd = d->older;
  d->bwd = d->newer;
  *handle = d;
  return MP2DEC_OK;
}

int32_t MP2DEC_DecodeOneFrame(void* handle, MP2DEC_FRAME* frame) {
  mp2dec::Outcome outcome;
  return mp2dec::Decode(mp2dec::FromHandle(handle), frame, &outcome);
}

int32_t MP2DEC_DecodeFrame(void* handle, MP2DEC_FRAME* frame) {
  mp2dec::Outcome outcome;
  const int32_t r = mp2dec::Decode(mp2dec::FromHandle(handle), frame, &outcome);
  // A completed frame gives 3 even if Decode met an error elsewhere in the buffer. Reading outcome
  // is valid after rejected arguments too, because Decode sets it before checking them.
  if (outcome == mp2dec::Outcome::kFrame) return 3;
  if (outcome == mp2dec::Outcome::kFirstField && (r == MP2DEC_E_NO_PICTURE)) return 2;
  return r;
}

int32_t MP2DEC_GetFrameType(const uint8_t* data, int32_t length, int32_t* type) {
  if (data == nullptr) return MP2DEC_E_MEMORY;
  if (type == nullptr) return MP2DEC_E_ARGUMENT;
  if (length <= 3) return MP2DEC_E_NO_PICTURE;
  const uint8_t* end = data + length;
  for (const uint8_t* p = mp2dec::FindStartCode(data, end); p != nullptr;
       p = mp2dec::FindStartCode(p + 3, end)) {
    if (p[3] != 0x00) continue;
    // The type lies in the sixth byte, below the last two bits of the temporal reference. A byte
    // of 0x10 gives 2, a P picture, which is reported as 1.
    if (end - p < 6) return MP2DEC_E_NO_PICTURE;
    const int32_t t = (p[5] >> 3) & 7;  // after the 10-bit temporal reference
    if (t < 1 || t > 3) return MP2DEC_E_NO_PICTURE;
    *type = t - 1;
    return MP2DEC_OK;
  }
  return MP2DEC_E_NO_PICTURE;
}

int32_t MP2DEC_InterpretSHDR(const uint8_t* data, int32_t length, int32_t* width, int32_t* height) {
  if (data == nullptr) return MP2DEC_E_MEMORY;
  if (width == nullptr || height == nullptr) return MP2DEC_E_ARGUMENT;
  // Seven bytes are the start code and two packed 12-bit numbers. The bytes 2D 02 40 give 0x2D *
  // 16 + 0 = 720 and 2 * 256 + 0x40 = 576. The start code itself is not checked.
  if (length < 7) return MP2DEC_E_SIZE;
  *width = data[4] * 16 + data[5] / 16;
  *height = (data[5] % 16) * 256 + data[6];
  return MP2DEC_OK;
}

int32_t MP2DEC_GetRefImageSize(void* handle, uint32_t* size) {
  if (handle == nullptr || size == nullptr) return MP2DEC_E_ARGUMENT;
  const Decoder* d = mp2dec::FromHandle(handle);
  const uint32_t a = d->aligned_width * d->alloc_height;
  *size = a + 2 * (a / 4) + 192;
  return MP2DEC_OK;
}

// Writes luma, Cb and Cr one after another, each with its 64-byte tail. No dimensions are stored,
// so the data suits only an instance with the same plane sizes.
int32_t MP2DEC_SaveRefImage(void* handle, uint8_t* buffer) {
  if (handle == nullptr) return MP2DEC_E_ARGUMENT;
  if (buffer == nullptr) return MP2DEC_E_MEMORY;
  const Decoder* d = mp2dec::FromHandle(handle);
  const size_t a = size_t(d->aligned_width) * d->alloc_height;
  std::memcpy(buffer, d->newer.y, a + 64);
  std::memcpy(buffer + a + 64, d->newer.cb, a / 4 + 64);
  std::memcpy(buffer + a + 64 + a / 4 + 64, d->newer.cr, a / 4 + 64);
  return MP2DEC_OK;
}

int32_t MP2DEC_UpdateRefImage(void* handle, const uint8_t* buffer) {
  if (handle == nullptr) return MP2DEC_E_ARGUMENT;
  if (buffer == nullptr) return MP2DEC_E_MEMORY;
  Decoder* d = mp2dec::FromHandle(handle);
  const size_t a = size_t(d->aligned_width) * d->alloc_height;
  std::memcpy(d->newer.y, buffer, a + 64);
  std::memcpy(d->newer.cb, buffer + a + 64, a / 4 + 64);
  std::memcpy(d->newer.cr, buffer + a + 64 + a / 4 + 64, a / 4 + 64);
  return MP2DEC_OK;
}

int32_t MP2DEC_SetBDecodeMask(void* handle, int32_t mask) {
  if (handle == nullptr) return MP2DEC_E_MEMORY;
  // Only the low two bits are kept; a new instance starts with both set.
  mp2dec::FromHandle(handle)->b_decode_mask = mask & 3;
  return MP2DEC_OK;
}

int32_t MP2DEC_SetBDecodeNum(void* handle, int32_t count) {
  if (handle == nullptr) return MP2DEC_E_ARGUMENT;
  mp2dec::FromHandle(handle)->b_decode_num = count < 0 ? 0 : count;
  return MP2DEC_OK;
}

int32_t MP2DEC_SetDetectWatermark(void* handle, int32_t flag) {
  if (handle == nullptr) return MP2DEC_E_ARGUMENT;
  mp2dec::FromHandle(handle)->detect_watermark = flag;
  return MP2DEC_OK;
}

uint32_t MP2DEC_GetVersion(void) { return MP2DEC_VERSION; }

int32_t MP2DEC_GetCPUID(void) { return 0; }

}  // extern "C"
