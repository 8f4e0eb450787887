/*
 * Parses the private data blocks of a stream, such as analysis results, position text, motion
 * grids and overlay pictures, into one shared record, info_, and passes the results to pin 0 of
 * the owner. DecodeFrame and DecodeInputFrame both go through Parse: some types are sent as soon
 * as they are parsed, others gather in the record until a block with another time stamp, or
 * SendOut, sends them. The bits in info_->flags tell which parts of the record are filled. In the
 * pull path DecodeInputFrame parses and DecodeOutputFrame then hands out the record.
 */
#include "vek_intel_dec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "jpgdec.h"

namespace {

// Output returns this in place of MP_E_BUF_FULL. The cast is needed because 0x80000011 does not
// fit a 32-bit int as a positive number; it becomes a negative one.
constexpr int MP_E_RESEND = static_cast<int>(0x80000011);
// Largest picture the decoder makes buffers for (pixels): the overlay is a small picture, and a
// header must not make the decoder allocate what it likes.
constexpr uint64_t kMaxPicturePixels = 4096u * 4096u;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more shifted by
// 24 would run into the sign bit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The scale of a POS coordinate, in thousandths.
int32_t Scaled(uint32_t value, uint32_t scale) {
  // The coordinate is signed, so 0xFFFFFFFF is -1, and the product is formed in 64 bits so that it
  // cannot overflow before the division. A value of 200 with scale 1500 gives 200 * 1500 / 1000 =
  // 300.
  return static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(value)) *
                              static_cast<int64_t>(scale) / 1000);
}

// Reads the text layout: a 48-byte little-endian head, then items of variable length, each a
// 32-byte head and its text. pos is written as the parse goes on, so after an error it may be half
// filled; ParsePos passes a copy and drops it in that case.
int ParseTextPos(const uint8_t* d, uint32_t n, INTEL_POS_INFO* pos) {
  if (n < 48) return MP_E_DECODE;
  const uint32_t a = Le16(d + 4), b = Le16(d + 6), c = Le16(d + 8), dd = Le16(d + 10);
  const uint32_t count = Le16(d + 12);
  const uint32_t fw = Le16(d + 28), fh = Le16(d + 30);
  const uint32_t sx = Le32(d + 32), sy = Le32(d + 36);
  const uint32_t total = Le32(d + 40), check = Le32(d + 44);
  if (count > INTEL_POS_ITEMS || total < 48) return MP_E_DECODE;
  // The check word is the 32-bit sum, with wrap-around, of the fields before it: the numbers count
  // as whole values, bytes 14 to 27 one by one, and the leading word as a little-endian number. b
  // is read for this sum alone.
  uint32_t sum = a + b + c + dd + count + fw + fh + sx + sy + total + Le32(d);
  for (int i = 14; i < 28; ++i) sum += d[i];
  if (sum != check) return MP_E_DECODE;
  // The letters TEXT with the first one in the top byte. ParseBinaryPos stores all ones here, so a
  // reader can tell the two layouts apart.
  pos->magic = 0x54455854;
  pos->value_a = a;
  pos->ref_width = c;
  pos->ref_height = dd;
  pos->box[0] = d[22];
  pos->box[1] = d[23];
  // Two thirds in integer arithmetic: 90 gives 60, and the largest byte, 255, gives 170, so the
  // cast loses nothing.
  pos->box[2] = static_cast<uint8_t>(d[24] * 2 / 3);
  pos->box[3] = d[25];
  uint32_t w = fw, h = fh;
  // The order of these two tests matters. A 16x32 font becomes 8x16 and stays so; with the tests
  // swapped it would go on to 5x10.
  if (w == 8 && h == 16) w = 5, h = 10;
  if (w == 16 && h == 32) w = 8, h = 16;
  pos->font_width = w;
  pos->font_height = h;
  pos->scale_x = sx;
  pos->scale_y = sy;
  const uint32_t payload = total - 48;
  uint32_t used = 0, at = 48, items = 0;
  // The bytes decide how many items there are: the loop ends at the payload length, the end of the
  // block or a full table, whichever comes first. count from the head is only range-checked and
  // summed.
  while (used < payload && at < n && items < INTEL_POS_ITEMS) {
    if (n - at < 32) return MP_E_DECODE;
    const uint8_t* it = d + at;
    const uint32_t len = Le16(it + 8);
    // len covers the head and the text of the item. The lower bound makes the loop advance on each
    // pass, the upper one keeps the copy inside the block.
    if (len < 32 || len > n - at) return MP_E_DECODE;
    INTEL_POS_ITEM& item = pos->items[items];
    item.x = Scaled(Le32(it), sx);
    item.y = Scaled(Le32(it + 4), sy);
    item.attribute = it[10];
    // Text beyond INTEL_POS_TEXT bytes is cut, while at still moves on by the full len.
    const uint32_t text = std::min<uint32_t>(len - 32, INTEL_POS_TEXT);
    memset(item.text, 0, sizeof item.text);
    memcpy(item.text, it + 32, text);
    item.text_length = text;
    at += len;
    used += len;
    ++items;
  }
  pos->count = items;
  // Items after the first are stacked below it in steps of the mapped font height, and their own y
  // is dropped: with the first at y 100 and h 10, the third lands at 120.
  for (uint32_t i = 1; i < items && items >= 2; ++i) {
    pos->items[i].y = pos->items[0].y + static_cast<int32_t>(i * h);
  }
  return 0;
}

// Reads the binary layout: a 32-byte head, then items of 16 bytes plus text. The length in the
// head must match the block exactly. x and y are stored unscaled, with the scales beside them,
// whereas ParseTextPos applies the scales itself.
int ParseBinaryPos(const uint8_t* d, uint32_t n, INTEL_POS_INFO* pos) {
  if (n < 32) return MP_E_DECODE;
  const uint32_t count = Le16(d + 4);
  const uint32_t total = Le32(d + 28);
  if (count > INTEL_POS_ITEMS || total != n) return MP_E_DECODE;
  pos->ref_width = Le16(d);
  pos->ref_height = Le16(d + 2);
  pos->scale_x = Le32(d + 20);
  pos->scale_y = Le32(d + 24);
  pos->magic = 0xFFFFFFFFu;
  uint32_t at = 32;
  for (uint32_t i = 0; i < count; ++i) {
    if (n - at < 16) return MP_E_DECODE;
    const uint8_t* it = d + at;
    const uint32_t len = Le16(it + 8);
    // A limit of 60 leaves at most 44 bytes of text after the item head. As len is never more than
    // n - at, at cannot pass n and the unsigned subtraction above cannot wrap.
    if (len < 16 || len > 60 || len > n - at) return MP_E_DECODE;
    INTEL_POS_ITEM& item = pos->items[i];
    item.x = static_cast<int32_t>(Le32(it));
    item.y = static_cast<int32_t>(Le32(it + 4));
    memset(item.text, 0, sizeof item.text);
    memcpy(item.text, it + 16, len - 16);
    at += len;
  }
  pos->count = count;
  return 0;
}

}  // namespace

// Converts planar 4:2:0 with V before U into four bytes per pixel: red, green, blue, alpha.
// destination must hold width * height * 4 bytes. Returns 0 for arguments it refuses and 1 after
// converting; a width below 2 would leave no chroma column.
int YV12_to_RGB32(const uint8_t* source, uint8_t* destination, int width, int height,
                  float opacity) {
  if (source == nullptr || destination == nullptr || width < 2 || height <= 0) return 0;
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  const int cw = width / 2;
  const uint8_t* vp = source + luma;
  const uint8_t* up = vp + luma / 4;
  // Opacity runs from 0 to 1 and is clamped on both sides before the cast, which drops the
  // fraction: 0.5 gives 127.5 and is stored as 127.
  float a = opacity * 255.0f;
  const uint8_t alpha = static_cast<uint8_t>(a < 0 ? 0 : a > 255 ? 255 : a);
  for (int y = 0; y < height; ++y) {
    const size_t crow = static_cast<size_t>(y / 2) * static_cast<size_t>(cw);
    for (int x = 0; x < width; ++x) {
      const int Y = source[static_cast<size_t>(y) * width + x];
      // With an odd width the last column shares the chroma of the one before: at width 5 there
      // are 2 chroma columns, so x = 4 uses column 1 instead of running into the next row.
      const int cx = std::min(x / 2, cw - 1);
      const int V = vp[crow + cx] - 128, U = up[crow + cx] - 128;
      uint8_t* o = destination + (static_cast<size_t>(y) * width + x) * 4;
      // Fixed-point factors in 256ths: 1 + 103/256 is about 1.402. With Y 100, V 100 and U 0, red
      // is 100 + 100 + 40 = 240, green 100 - 71 = 29 and blue 100. Strong colours leave the byte
      // range, hence the clamp.
      o[0] = static_cast<uint8_t>(Clamp255(Y + V + ((103 * V) >> 8)));
      o[1] = static_cast<uint8_t>(Clamp255(Y - ((183 * V) >> 8) - ((88 * U) >> 8)));
      o[2] = static_cast<uint8_t>(Clamp255(Y + U + ((198 * U) >> 8)));
      o[3] = alpha;
    }
  }
  return 1;
}

int DecodeMDPOSFrame() { return 0; }

namespace {
std::atomic<CVekIntelDec::BlockLog> g_default_log{nullptr};
std::atomic<void*> g_default_log_user{nullptr};
}  // namespace

// Sets the log for decoders made later: Create reads the pair once for each new object, so a call
// here does not reach the existing ones.
void CVekIntelDec::SetDefaultBlockLog(BlockLog log, void* user) {
  g_default_log_user = user;
  g_default_log = log;
}

CVekIntelDec* CVekIntelDec::Create(CBaseModule* owner) {
  // calloc gives a record with no flags set and null pointers, which FreeJpeg and InitPrivtDecoder
  // rely on. The new object takes the record over and frees it in its destructor; if there is no
  // object, it has to be freed here.
  auto* info = static_cast<_INTEL_INFO*>(calloc(1, sizeof(_INTEL_INFO)));
  if (info == nullptr) return nullptr;
  auto* d = new (std::nothrow) CVekIntelDec(owner, info);
  if (d == nullptr) {
    free(info);
    return nullptr;
  }
  d->SetBlockLog(g_default_log.load(), g_default_log_user.load());
  return d;
}

CVekIntelDec::CVekIntelDec(CBaseModule* owner, _INTEL_INFO* info) : owner_(owner), info_(info) {}

CVekIntelDec::~CVekIntelDec() {
  // Must come before free(info_), as it reaches the codec copy and the picture pointer through the
  // record.
  InitPrivtDecoder();
  free(info_);
}

void CVekIntelDec::InitPrivtDecoder() {
  free(info_->codec_data);
  info_->codec_data = nullptr;
  info_->codec_length = 0;
  // With the capacity at zero the next codec block allocates again instead of copying into a null
  // pointer.
  codec_capacity_ = 0;
  FreeJpeg();
}

void CVekIntelDec::FreeJpeg() {
  free(jpeg_memory_);
  free(yuv_);
  free(rgb_);
  // jpeg_ gets no release of its own, because MakeJpegDecoder creates it in jpeg_memory_. Once it
  // is null, ParsePicture builds a new decoder.
  jpeg_ = jpeg_memory_ = nullptr;
  yuv_ = rgb_ = nullptr;
  jpeg_width_ = jpeg_height_ = 0;
  // The picture in the record points to rgb_, which has just been freed, so the pointer and its
  // flag must go too.
  if (info_->picture.picture != nullptr) {
    info_->picture.picture = nullptr;
    info_->picture.length = 0;
    info_->flags &= ~INTEL_PICTURE;
  }
}

int CVekIntelDec::ResetModual() {
  // -1 stands for no block seen yet, so Parse and ParseMotion find no earlier result to send. The
  // record and its flags are left as they are. With last_type_ at 0, SendAgain sends nothing.
  ivs_stamp_ = motion_stamp_ = codec_stamp_ = pos_stamp_ = -1;
  thermal_stamp_ = picture_stamp_ = fisheye_stamp_ = lens_stamp_ = command_stamp_ = -1;
  last_type_ = 0;
  return MP_NOERROR;
}

int CVekIntelDec::Output(uint32_t kind, uint8_t* data, uint32_t length, int64_t stamp,
                         uint32_t width, uint32_t height) {
  if (owner_ == nullptr) return MP_E_ORDER;
  // The results go through the video pin, which the video proxy connects only when the first
  // picture goes in; a block the stream carries before that picture would find no renderer.
  if (CBaseOutput* pin = owner_->GetOutput(0);
      pin != nullptr && pin->GetConnectedInput() == nullptr) {
    _PIN_PROP_ video = 3;
    owner_->ConnectPin(0, &video);
  }
  INTEL_OUTPUT_RECORD rec{0, kind, static_cast<uint32_t>(stamp), width, height, 0};
  const int r = owner_->DoOutput(0, data, length, &rec);
  // A full buffer gets a code of its own. The caller can then offer the result again by calling
  // DecodeFrame without parameters, for the types that SendAgain handles.
  return r == MP_E_BUF_FULL ? MP_E_RESEND : r;
}

void CVekIntelDec::ClearPerFrame() {
  // Apart from the first byte of incident, only flags are dropped; lists and other data stay in
  // the record. A reader must go by the flags, not by what the fields hold.
  info_->flags &= INTEL_KEPT_BITS;
  memset(&info_->incident, 0, 1);
}

// Copies the block with four zero bytes behind it as input for the sys_parse functions. The result
// points into padded_ and holds only until the next call.
const uint8_t* CVekIntelDec::Padded(const uint8_t* data, uint32_t length) {
  padded_.assign(static_cast<size_t>(length) + 4, 0);
  memcpy(padded_.data(), data, length);
  return padded_.data();
}

// Sends what is pending without waiting for a new stamp: first the motion grid under its own
// stamp, then the rest. The motion bit is cleared in between so that the second record does not
// announce the grid again.
int CVekIntelDec::SendOut() {
  if (info_->flags & INTEL_MOTION) {
    Output(INTEL_KIND_MOTION, reinterpret_cast<uint8_t*>(info_), sizeof(_INTEL_INFO),
           motion_stamp_);
    info_->flags &= ~INTEL_MOTION;
  }
  if (info_->flags & ~INTEL_MOTION) {
    Output(INTEL_KIND_RECORD, reinterpret_cast<uint8_t*>(info_), sizeof(_INTEL_INFO), ivs_stamp_);
    ClearPerFrame();
  }
  return MP_NOERROR;
}

int CVekIntelDec::DecodeFrame(uint8_t* data, uint32_t length, void* para) {
  keep_bits_ = false;
  // A call without a block or parameters is a retry, not an error: last_type_ still names the
  // block parsed before, which gives SendAgain the kind and the stamp.
  if (data == nullptr || length == 0 || para == nullptr) return SendAgain(data, length);
  const INTEL_DEC_PARA& p = *static_cast<const INTEL_DEC_PARA*>(para);
  last_type_ = p.nPrivateType;
  const int r = Parse(data, length, p, false);
  if (log_ != nullptr) log_(log_user_, p.nPrivateType, p.nDataType, p.nFrameTime, r);
  return r;
}

int CVekIntelDec::DecodeInputFrame(_MP_DATA_* in) {
  if (in == nullptr || in->pData == nullptr || in->nLength == 0 || in->pExtra == nullptr) {
    return MP_E_PARAMETER;
  }
  // Keeps the flags of types that are sent at once, which would otherwise be cleared right after
  // Output. DecodeOutputFrame needs them to show what the record holds.
  keep_bits_ = true;
  const INTEL_DEC_PARA& p = *static_cast<const INTEL_DEC_PARA*>(in->pExtra);
  last_type_ = p.nPrivateType;
  return Parse(in->pData, in->nLength, p, true);
}

int CVekIntelDec::DecodeOutputFrame(_MP_DATA_* out) {
  if (out == nullptr) return MP_E_PARAMETER;
  // This is the decoder's own record, not a copy: later blocks change it, and the caller must not
  // free it.
  out->pData = reinterpret_cast<uint8_t*>(info_);
  out->nLength = sizeof(_INTEL_INFO);
  keep_bits_ = false;
  return MP_NOERROR;
}

int CVekIntelDec::SendAgain(uint8_t* data, uint32_t length) {
  auto* whole = reinterpret_cast<uint8_t*>(info_);
  int r = MP_NOERROR;
  // Types sent at once use the block passed in now, under the stamp their parser saved. Types that
  // gather in the record send the whole record and ignore data.
  switch (last_type_) {
    case 2:
      r = Output(INTEL_KIND_CODEC, data, length, codec_stamp_);
      break;
    case 7:
      r = Output(INTEL_KIND_POS, data, length, pos_stamp_);
      break;
    case 8:
      r = Output(INTEL_KIND_MOTION, data, length, motion_stamp_);
      break;
    case 13:
      r = Output(INTEL_KIND_PICTURE, data, length, picture_stamp_);
      break;
    case 15:
      r = Output(INTEL_KIND_LENS_ADJUST, data, length, lens_stamp_);
      break;
    case 258:
      r = Output(INTEL_KIND_THERMAL, data, length, thermal_stamp_);
      break;
    case 512:
      r = Output(INTEL_KIND_FISHEYE, data, length, fisheye_stamp_);
      break;
    case 4102:
      r = Output(INTEL_KIND_COMMAND, data, length, command_stamp_);
      break;
    case 3:
    case 4:
    case 5:
    case 9:
    case 11:
    case 12:
    case 14:
    case 260:
    case 2049:
      r = Output(INTEL_KIND_RECORD, whole, sizeof(_INTEL_INFO), ivs_stamp_);
      break;
    default:
      break;
  }
  return r;
}

int CVekIntelDec::Parse(const uint8_t* data, uint32_t length, const INTEL_DEC_PARA& para,
                        bool sync) {
  const uint32_t type = para.nPrivateType, sub = para.nDataType, t = para.nFrameTime;
  auto* block = const_cast<uint8_t*>(data);
  // The types in this switch return from here: they neither flush the gathered record nor touch
  // ivs_stamp_.
  switch (type) {
    case 2:
      return ParseCodec(data, length, t);
    case 7:
      return ParsePos(data, length, sub, t);
    case 8:
      return ParseMotion(data, length, t);
    case 13:
      return ParsePicture(data, length, t);
    case 15:
      return ParseLens(data, length, t);
    case 258:
      return ParseThermal(data, length, t);
    case 512:
      return ParseFisheye(data, length, t);
    case 4101: {
      if (sync) return MP_E_SUPPORT;
      // sub picks the kind, with 0 for a value not listed, and the block goes on unparsed.
      const uint32_t kind = sub == 4100 ? INTEL_KIND_LENS : sub == 4160 ? INTEL_KIND_VISTREL : 0;
      return Output(kind, block, length, t);
    }
    case 4102:
      command_stamp_ = t;
      return Output(INTEL_KIND_COMMAND, block, length, t);
    default:
      break;
  }
  // A new stamp closes the old record before anything is written for the new one. With stamps 40,
  // 40 and 80, both blocks of 40 go out together when 80 arrives. In the sync path nothing is
  // sent, since the caller fetches the record itself. A pending motion grid does not count here,
  // as ParseMotion sends it.
  if (t != ivs_stamp_ && ivs_stamp_ != -1 && (info_->flags & ~INTEL_MOTION) != 0) {
    if (!sync) {
      Output(INTEL_KIND_RECORD, reinterpret_cast<uint8_t*>(info_), sizeof(_INTEL_INFO), ivs_stamp_);
    }
    ClearPerFrame();
  }
  ivs_stamp_ = t;
  int r;
  switch (type) {
    case 3:
    case 5:
      r = ParseIvs(data, length, sub);
      break;
    case 4:
      r = ParseTraffic(data, length, sub);
      break;
    case 9:
      if (sync) return MP_E_SUPPORT;
      // A longer block is accepted and its tail ignored; with a shorter one the copy would read
      // past the end.
      if (length < sizeof info_->type9) return MP_E_PARAMETER;
      memcpy(info_->type9, data, sizeof info_->type9);
      info_->flags |= INTEL_TYPE9_BITS;
      return 0;
    case 11:
      r = ParseDevice(data, length, sub);
      break;
    case 12:
    case 14:
    case 260:
    case 261:
      r = ParseFixed(data, length, type);
      break;
    case 2049: {
      // A block that is too long is cut, and length tells how much was kept.
      const uint32_t n = std::min<uint32_t>(length, sizeof info_->addition.data);
      memcpy(info_->addition.data, data, n);
      info_->addition.length = n;
      info_->flags |= INTEL_ADDITION;
      return 0;
    }
    default:
      return MP_E_SUPPORT;
  }
  return r == MP_E_BUF_FULL ? MP_E_RESEND : r;
}

// Each case parses into scratch_ or a local first and copies to the record only on success, so a
// block that the parser refuses leaves the stored data as it was.
int CVekIntelDec::ParseIvs(const uint8_t* data, uint32_t length, uint32_t sub) {
  ZQI_IVS_SYS_PROC_PARAM in{0, 0, Padded(data, length), length + 4, length};
  switch (sub) {
    case 1: {
      // Zeroed room for the longest list, so entries that the parser does not fill read as zeros.
      scratch_.assign(sizeof(ZQI_IVS_BLOB) * IVS_MAX_MULT_TARGETS, 0);
      auto* blobs = reinterpret_cast<ZQI_IVS_BLOB*>(scratch_.data());
      ZQI_IVS_MULT_HEADER h{0, 0, 0, blobs};
      if (IVS_META_BLOB_DATA_sys_parse(&h, &in) != IVS_OK) return MP_E_DECODE;
      // 0 and 1 are short forms, mapped to 0x10000 and 0x20002. 0x10000 selects the first list and
      // 0x20000 to 0x2FFFF the second; another version returns 0 with nothing stored.
      uint32_t version = h.version == 0 ? 0x10000 : h.version == 1 ? 0x20002 : h.version;
      const int ch = h.third_word == 1 ? 1 : 0;
      const uint32_t count = std::min<uint32_t>(h.count, IVS_MAX_MULT_TARGETS);
      if (version == 0x10000) {
        INTEL_TARGET_LIST1& l = info_->target1[ch];
        l.count = static_cast<uint8_t>(std::min<uint32_t>(count, INTEL_TARGETS1));
        memcpy(l.targets, blobs, sizeof(ZQI_IVS_BLOB) * l.count);
        info_->flags |= INTEL_TARGET1;
        // One bit per channel: channel 0 sets 1 and channel 1 sets 2, so a reader can tell whose
        // list was filled.
        info_->mask_target1 |= 1u << ch;
      } else if (version >= 0x20000 && version <= 0x2FFFF) {
        INTEL_TARGET_LIST2& l = info_->target2[ch];
        l.version = version;
        l.count = std::min<uint32_t>(count, INTEL_TARGETS2);
        memcpy(l.targets, blobs, sizeof(ZQI_IVS_BLOB) * l.count);
        info_->flags |= INTEL_TARGET2;
        info_->mask_target2 |= 1u << ch;
      }
      return 0;
    }
    case 2: {
      scratch_.assign(sizeof(ZQI_IVS_MULT_EVENT) * IVS_MAX_MULT_EVENTS, 0);
      auto* events = reinterpret_cast<ZQI_IVS_MULT_EVENT*>(scratch_.data());
      ZQI_IVS_MULT_HEADER h{0, 0, 0, events};
      if (IVS_MULT_ALERT_DATA_sys_parse(&h, &in) != IVS_OK) return MP_E_DECODE;
      const int ch = h.third_word == 1 ? 1 : 0;
      INTEL_ALARM_LIST& l = info_->alarm[ch];
      l.count = std::min<uint32_t>(h.count, IVS_MAX_MULT_EVENTS);
      memcpy(l.alarms, events, sizeof(ZQI_IVS_MULT_EVENT) * l.count);
      info_->flags |= INTEL_ALARM;
      info_->mask_alarm |= 1u << ch;
      return 0;
    }
    case 3: {
      scratch_.assign(sizeof(ZQI_IVS_MULT_RULE) * IVS_MAX_MULT_RULES, 0);
      auto* rules = reinterpret_cast<ZQI_IVS_MULT_RULE*>(scratch_.data());
      ZQI_IVS_MULT_HEADER h{0, 0, 0, rules};
      if (IVS_MULT_RULE_DATA_sys_parse(&h, &in) != IVS_OK) return MP_E_DECODE;
      // The same scheme as for the targets, except that 1 stands for 0x20001 here.
      uint32_t version = h.version == 0 ? 0x10000 : h.version == 1 ? 0x20001 : h.version;
      const int ch = h.third_word == 1 ? 1 : 0;
      const uint32_t count = std::min<uint32_t>(h.count, INTEL_RULES);
      if (version == 0x10000) {
        INTEL_RULE_LIST_A& l = info_->rule_a[ch];
        l.count = count;
        memcpy(l.rules, rules, sizeof(ZQI_IVS_MULT_RULE) * count);
        info_->flags |= INTEL_RULE_A;
        info_->mask_rule_a |= 1u << ch;
      } else if (version >= 0x20000 && version <= 0x2FFFF) {
        INTEL_RULE_LIST_B& l = info_->rule_b[ch];
        l.version = version;
        l.count = count;
        memcpy(l.rules, rules, sizeof(ZQI_IVS_MULT_RULE) * count);
        info_->flags |= INTEL_RULE_B;
        info_->mask_rule_b |= 1u << ch;
      }
      return 0;
    }
    case 5: {
      scratch_.assign(sizeof(ZQI_IVS_EVENT_LIST), 0);
      ZQI_IVS_DATA_HEADER h{};
      // The parser writes the body through this pointer, so scratch_ must not be resized before
      // the copy below.
      h.body = scratch_.data();
      if (IVS_DATA_sys_parse(&h, &in, 4) != IVS_OK) return MP_E_DECODE;
      memcpy(&info_->ivs_data, scratch_.data(), sizeof info_->ivs_data);
      info_->flags |= INTEL_IVS_DATA;
      return 0;
    }
    case 0x8000: {
      ZQI_IVS_FACE_DETECT_RULE rule{};
      if (IVS_FACE_DETECT_RULE_sys_parse(&rule, &in) != IVS_OK) return MP_E_DECODE;
      info_->face_rule = rule;
      info_->flags |= INTEL_FACE_RULE;
      return 0;
    }
    default:
      return MP_E_SUPPORT;
  }
}

int CVekIntelDec::ParseTraffic(const uint8_t* data, uint32_t length, uint32_t sub) {
  ZQI_ITS_SYS_PROC_PARAM in{Padded(data, length), length, 1};
  switch (sub) {
    case 1: {
      scratch_.assign(sizeof(ZQI_IVS_MULT_OBJECT) * IVS_MAX_MULT_TARGETS, 0);
      auto* targets = reinterpret_cast<ZQI_IVS_MULT_OBJECT*>(scratch_.data());
      ZQI_IVS_MULT_HEADER h{0, 0, 0, targets};
      if (ITS_MULT_TARGET_LIST_sys_parse_com(&h, &in) != ITS_OK) return MP_E_DECODE;
      INTEL_TARGET_LIST1& l = info_->target1[0];
      // Clamped before it is narrowed to a byte: a count of 300 would otherwise turn into 44.
      l.count = static_cast<uint8_t>(std::min<uint32_t>(h.count, INTEL_TARGETS1));
      // Traffic targets are converted to the blob form, so they share the list and the flag with
      // the targets from ParseIvs. This branch fills channel 0 only.
      for (uint32_t i = 0; i < l.count; ++i) target_change_blob(&targets[i], &l.targets[i]);
      info_->flags |= INTEL_TARGET1;
      info_->mask_target1 |= 1u;
      return 0;
    }
    case 2: {
      ZQI_ITS_AID_INFO aid{};
      if (ITS_AID_INFO_sys_parse(&aid, &in) != ITS_OK) return MP_E_DECODE;
      info_->incident = aid;
      info_->flags |= INTEL_INCIDENT;
      return 0;
    }
    case 3: {
      scratch_.assign(sizeof(ZQI_ITS_TPS_INFO), 0);
      auto* tps = reinterpret_cast<ZQI_ITS_TPS_INFO*>(scratch_.data());
      if (ITS_TPS_INFO_sys_parse(tps, &in) != ITS_OK) return MP_E_DECODE;
      info_->tps_info = *tps;
      info_->flags |= INTEL_TPS_INFO;
      return 0;
    }
    case 5: {
      scratch_.assign(sizeof(ZQI_ITS_TPS_RULE_LIST), 0);
      auto* rules = reinterpret_cast<ZQI_ITS_TPS_RULE_LIST*>(scratch_.data());
      if (ITS_TPS_RULE_LIST_sys_parse(rules, &in) != ITS_OK) return MP_E_DECODE;
      info_->tps_rules = *rules;
      info_->flags |= INTEL_TPS_RULE;
      return 0;
    }
    default:
      return MP_E_SUPPORT;
  }
}

int CVekIntelDec::ParseDevice(const uint8_t* data, uint32_t length, uint32_t sub) {
  if (data == nullptr || length == 0) return MP_E_PARAMETER;
  info_->flags |= INTEL_DEVICE;
  if (sub != 1) return MP_E_SUPPORT;
  if (length < 24) return MP_E_ORDER;
  const uint16_t units = Be16(data + 2);
  // The head gives the block length in units of 8 bytes: 3 units are 24 bytes, just what the
  // fields below take up. Bytes after those are not read.
  if (length != static_cast<uint32_t>(units) * 8) return MP_E_SUPPORT;
  INTEL_DEVICE_INFO& dev = info_->device;
  dev.kind = Be16(data);
  dev.length = units;
  for (int i = 0; i < 3; ++i) dev.values[i] = Be32(data + 4 + 4 * i);
  memcpy(dev.bytes2, data + 16, 2);
  memcpy(dev.bytes6, data + 18, 6);
  return 0;
}

int CVekIntelDec::ParseFixed(const uint8_t* data, uint32_t length, uint32_t type) {
  uint8_t* into;
  uint32_t size, bit;
  switch (type) {
    case 12:
      into = info_->fire, size = sizeof info_->fire, bit = INTEL_FIRE;
      break;
    case 14:
      into = info_->type14, size = sizeof info_->type14, bit = INTEL_TYPE14;
      break;
    case 260:
      into = info_->type260, size = sizeof info_->type260, bit = INTEL_TYPE260;
      break;
    // Parse passes only 12, 14, 260 and 261, so what is left here is 261. A new type added there
    // needs a case of its own.
    default:
      into = info_->type261, size = sizeof info_->type261, bit = INTEL_TYPE261;
      break;
  }
  if (length < size) return MP_E_PARAMETER;
  memcpy(into, data, size);
  info_->flags |= bit;
  return 0;
}

// Holds one grid back: the stored one goes out when a block with another stamp arrives, and the
// new one waits for the next such block or for SendOut. On success the return value is the result
// of sending the earlier grid.
int CVekIntelDec::ParseMotion(const uint8_t* data, uint32_t length, uint32_t stamp) {
  if (length <= 3) return MP_E_PARAMETER;
  int r = 0;
  if (motion_stamp_ != -1 && motion_stamp_ != stamp) {
    r = Output(INTEL_KIND_MOTION, reinterpret_cast<uint8_t*>(info_), sizeof(_INTEL_INFO),
               motion_stamp_);
    info_->flags &= ~INTEL_MOTION;
  }
  // Everything is checked before the record is touched: a short or oversized grid leaves the
  // last one as it was.
  if (Le32(data) != 16 || length < 16) return MP_E_DECODE;
  uint32_t header[6];
  for (int i = 0; i < 6; ++i) header[i] = Le16(data + 4 + 2 * i);
  // Rows are padded to whole 32-bit words: with header[4] at 44, a row takes (44 + 31) / 32 * 4 =
  // 8 bytes.
  const uint32_t row_bytes = (header[4] + 31) / 32 * 4;
  const uint32_t rows = header[5];
  if (row_bytes > INTEL_MD_ROW_BYTES || rows > INTEL_MD_ROWS) return MP_E_DECODE;
  // The product is formed in 64 bits, and length is at least 16 by now, so the subtraction cannot
  // wrap.
  if (static_cast<uint64_t>(rows) * row_bytes > length - 16) return MP_E_DECODE;
  info_->flags |= INTEL_MOTION;
  motion_stamp_ = stamp;
  memcpy(info_->motion.header, header, sizeof header);
  // Without this, a grid with fewer or shorter rows than the last one would show leftovers of it.
  memset(info_->motion.grid, 0, sizeof info_->motion.grid);
  for (uint32_t i = 0; i < rows; ++i) {
    memcpy(info_->motion.grid[i], data + 16 + static_cast<size_t>(i) * row_bytes, row_bytes);
  }
  return r;
}

int CVekIntelDec::ParseCodec(const uint8_t* data, uint32_t length, uint32_t stamp) {
  if (length > codec_capacity_) {
    // The new buffer is taken before the old one is freed, so a failed allocation leaves the last
    // codec data valid. Shorter blocks reuse the buffer.
    auto* copy = static_cast<uint8_t*>(malloc(length));
    if (copy == nullptr) return MP_E_ALLOC;
    free(info_->codec_data);
    info_->codec_data = copy;
    codec_capacity_ = length;
  }
  memcpy(info_->codec_data, data, length);
  info_->codec_length = length;
  info_->flags |= INTEL_CODEC;
  codec_stamp_ = stamp;
  // This kind sends the block itself, not the record. The copy stays in the record even after the
  // flag is dropped.
  const int r = Output(INTEL_KIND_CODEC, const_cast<uint8_t*>(data), length, stamp);
  if (!keep_bits_) info_->flags &= ~INTEL_CODEC;
  return r;
}

int CVekIntelDec::ParsePos(const uint8_t* data, uint32_t length, uint32_t sub, uint32_t stamp) {
  info_->flags |= INTEL_POS;
  if (sub > 2) return MP_E_SUPPORT;
  // Starts from the last accepted position data; the record takes the copy over only after a
  // successful parse.
  INTEL_POS_INFO pos = info_->pos;
  // A block that starts with the letters TEXT has the text layout, any other the binary one. The
  // length test keeps memcmp inside the block.
  const bool text = length >= 4 && memcmp(data, "TEXT", 4) == 0;
  const int parsed = text ? ParseTextPos(data, length, &pos) : ParseBinaryPos(data, length, &pos);
  if (parsed != 0) return parsed;
  info_->pos = pos;
  pos_stamp_ = stamp;
  const int r =
      Output(INTEL_KIND_POS, reinterpret_cast<uint8_t*>(info_), sizeof(_INTEL_INFO), stamp);
  if (!keep_bits_) info_->flags &= ~INTEL_POS;
  return r;
}

int CVekIntelDec::ParseThermal(const uint8_t* data, uint32_t length, uint32_t stamp) {
  info_->flags |= INTEL_THERMAL;
  // The size must match exactly, unlike in ParseFixed, which takes longer blocks too.
  if (length != sizeof info_->thermal) {
    fprintf(stderr, "thermal block of %u bytes refused\n", length);
    return MP_E_PARAMETER;
  }
  memcpy(info_->thermal, data, length);
  thermal_stamp_ = stamp;
  const int r =
      Output(INTEL_KIND_THERMAL, reinterpret_cast<uint8_t*>(info_), sizeof(_INTEL_INFO), stamp);
  if (!keep_bits_) info_->flags &= ~INTEL_THERMAL;
  return r;
}

// Replaces the decoder and its buffers. The old ones go first, so after a failure there is no
// decoder at all, and the next picture tries again because jpeg_ is null.
int CVekIntelDec::MakeJpegDecoder(int32_t width, int32_t height, uint32_t layout,
                                  int32_t progressive) {
  FreeJpeg();
  JPGDEC_FORMAT_INFO format{layout, layout == JPGDEC_LAYOUT_GREY ? 1 : 3, progressive};
  JPGDEC_DECODER_PARAM p{};
  p.width = width;
  p.height = height;
  p.format = &format;
  if (JPGDEC_GetMemSize(&p) != JPGDEC_OK) return MP_E_DECODE;
  // A picture of 640 x 480 takes 921600 bytes for the planes and 1228800 for the pixels.
  // ParsePicture has limited the size before this point.
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  jpeg_memory_ = malloc(p.size);
  yuv_ = static_cast<uint8_t*>(malloc(pixels * 3));
  rgb_ = static_cast<uint8_t*>(malloc(pixels * 4));
  if (jpeg_memory_ == nullptr || yuv_ == nullptr || rgb_ == nullptr) {
    FreeJpeg();
    return MP_E_ALLOC;
  }
  p.buffer = jpeg_memory_;
  if (JPGDEC_Create(&p, &jpeg_) != JPGDEC_OK) {
    FreeJpeg();
    return MP_E_DECODE;
  }
  JPGDEC_SetDecWatermark(jpeg_, 1);
  jpeg_width_ = width, jpeg_height_ = height;
  jpeg_layout_ = layout, jpeg_progressive_ = progressive;
  return 0;
}

// The block is an 8-byte head followed by a JPEG. The head holds a big-endian value, the kind,
// then left, top, width, height and opacity, each one byte in percent.
int CVekIntelDec::ParsePicture(const uint8_t* data, uint32_t length, uint32_t stamp) {
  if (data == nullptr || length == 0) return MP_E_PARAMETER;
  if (length <= 8) return MP_E_DECODE;
  const uint8_t* jpeg = data + 8;
  const uint32_t jpeg_length = length - 8;
  JPGDEC_FORMAT_INFO format{};
  JPGDEC_IMAGE_INFO image{0, 0, &format};
  if (JPGDEC_GetImageInfo(jpeg, static_cast<int32_t>(std::min<uint32_t>(jpeg_length, 0x7FFFFFFF)),
                          &image) != JPGDEC_OK) {
    return MP_E_DECODE;
  }
  // Checked before any buffer is made, since the size comes from the stream. The limit of 16777216
  // pixels also keeps the byte count w * h * 4 within 32 bits, at 67108864 or less.
  if (image.width < 2 || image.height < 2 ||
      static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) >
          kMaxPicturePixels) {
    return MP_E_DECODE;
  }
  // A picture of another size or layout than the decoder was made for gets a decoder and
  // buffers of its own size.
  if (jpeg_ == nullptr || image.width != jpeg_width_ || image.height != jpeg_height_ ||
      format.layout != jpeg_layout_ || format.progressive != jpeg_progressive_) {
    const int made = MakeJpegDecoder(image.width, image.height, format.layout, format.progressive);
    if (made != 0) return made;
  }
  // The decoder rewrites its input in place: it works on a copy.
  scratch_.assign(jpeg, jpeg + jpeg_length);
  // The planes are written at the even size: V right after luma, then U, as the converter
  // reads them.
  const size_t luma =
      static_cast<size_t>(jpeg_width_ & ~1) * static_cast<size_t>(jpeg_height_ & ~1);
  JPGDEC_DECODE_FRAME_PARAM f{};
  f.y = yuv_;
  f.cr = yuv_ + luma;
  // V takes a quarter of the luma size, so U starts at five quarters: a picture of 101 x 51 gives
  // luma 100 * 50 = 5000, V at 5000 and U at 6250.
  f.cb = yuv_ + luma * 5 / 4;
  f.stream = scratch_.data();
  f.stream_length = static_cast<int32_t>(scratch_.size());
  if (JPGDEC_DecodeOneFrame(jpeg_, &f) != JPGDEC_OK) return MP_E_DECODE;
  const int w = f.out_width, h = f.out_height;
  // The buffers were sized from the header of the picture, so a larger output would make the
  // converter run past the end of rgb_.
  if (w < 2 || h < 2 || w > jpeg_width_ || h > jpeg_height_) return MP_E_DECODE;
  YV12_to_RGB32(yuv_, rgb_, w, h, data[7] / 100.0f);
  INTEL_PICTURE_INFO& pic = info_->picture;
  pic.value = Be16(data);
  pic.kind = data[2] & 0x7F;
  pic.width_pct = data[5];
  pic.height_pct = data[6];
  pic.left_pct = data[3];
  pic.top_pct = data[4];
  // Points to the decoder's own buffer: the next picture overwrites it, and FreeJpeg clears the
  // pointer.
  pic.picture = rgb_;
  pic.length = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 4;
  pic.width = static_cast<uint32_t>(w);
  pic.height = static_cast<uint32_t>(h);
  pic.format = 5;
  info_->flags |= INTEL_PICTURE;
  picture_stamp_ = stamp;
  Output(INTEL_KIND_PICTURE, reinterpret_cast<uint8_t*>(info_), sizeof(_INTEL_INFO), stamp,
         pic.width, pic.height);
  if (!keep_bits_) info_->flags &= ~INTEL_PICTURE;
  return 0;
}

int CVekIntelDec::ParseFisheye(const uint8_t* data, uint32_t length, uint32_t stamp) {
  if (data == nullptr || length == 0) return 0;
  // A leading word of 0 counts as success: nothing is sent and fisheye_ stays as it is.
  if (length < 2 || Le16(data) == 0) return 0;
  if (length < 12) return MP_E_PARAMETER;
  const uint32_t w = Le16(data + 2), h = Le16(data + 4);
  // Centre and radius come in thousandths, the radius of the width alone, so that it is the same
  // number of pixels both ways. At 2000 x 1000 with centre 500, 500 and radius 250 it is 500
  // pixels, which gives left 0.25, right 0.75, top 0 and bottom 1.
  const float cx = Le16(data + 6) * static_cast<float>(w) / 1000.0f;
  const float cy = Le16(data + 8) * static_cast<float>(h) / 1000.0f;
  const float r = Le16(data + 10) * static_cast<float>(w) / 1000.0f;
  // A zero size would divide by zero below. If any of these is zero, the edges stored before are
  // sent unchanged.
  if (w != 0 && h != 0 && r != 0 && cx != 0 && cy != 0) {
    fisheye_.left = (cx - r) / static_cast<float>(w);
    fisheye_.right = (cx + r) / static_cast<float>(w);
    fisheye_.top = (cy - r) / static_cast<float>(h);
    fisheye_.bottom = (cy + r) / static_cast<float>(h);
    fisheye_.width = w;
    fisheye_.height = h;
  }
  fisheye_stamp_ = stamp;
  return Output(INTEL_KIND_FISHEYE, reinterpret_cast<uint8_t*>(&fisheye_), sizeof fisheye_, stamp);
}

int CVekIntelDec::ParseLens(const uint8_t* data, uint32_t length, uint32_t stamp) {
  if (length < 8) return MP_E_PARAMETER;
  lens_.header[0] = Be32(data);
  lens_.header[1] = Be32(data + 4);
  // The division drops a partial entry: 50 bytes give 42 / 20 = 2. Entries beyond the table are
  // ignored.
  const uint32_t n = std::min<uint32_t>((length - 8) / 20, INTEL_LENS_ENTRIES);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = data + 8 + i * 20;
    lens_.entries[i].value = Be32(e);
    for (int k = 0; k < 4; ++k) {
      // Signed thousandths: through the cast to int32_t, 0xFFFFFC18 is -1000 and gives -1.0, not a
      // huge positive number.
      lens_.entries[i].params[k] =
          static_cast<float>(static_cast<int32_t>(Be32(e + 4 + 4 * k))) / 1000.0f;
    }
  }
  lens_stamp_ = stamp;
  return Output(INTEL_KIND_LENS_ADJUST, reinterpret_cast<uint8_t*>(&lens_), sizeof lens_, stamp);
}
