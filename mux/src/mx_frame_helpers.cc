// Codec and frame-type translations, NAL and multi-unit splits, and the
// private unit of a private data frame.
#include <string.h>

#include <new>

#include "mx_bytes.h"
#include "mx_helpers.h"

namespace {

using qv::mux::Be16;
using qv::mux::Be32;
using qv::mux::PutBe16;

// The top bit of this code is set, so it is negative as a signed number; SplitNalUnits relies on
// that to tell it from a length.
constexpr uint32_t kNoNalu = IMUX_E_ARGUMENT;

bool IsNalStreamType(uint32_t t) { return t == 0x1B || t == 0x24 || t == 0x80; }

bool IsPrivateStreamType(uint32_t t) { return t == 0x05 || t == 0x06 || t == 0xBD || t == 0xBF; }

// Stream types whose frame is always one piece.
bool IsWholeFrameStreamType(uint32_t t) {
  switch (t) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x10:
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x96:
    case 0xA5:
    case 0xA6:
    case 0xB0:
    case 0xB1:
      return true;
    default:
      return t >= 0x98 && t <= 0xA3;
  }
}

// Needs 4 readable bytes at `p`, and writes `*size` only when a code is found.
bool StartCodeAt(const uint8_t* p, uint32_t* size) {
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
    *size = 4;
    return true;
  }
  if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
    *size = 3;
    return true;
  }
  return false;
}

// The next start code from offset 4 on; one in the last 5 bytes is not looked for.
// Every code starts with a zero byte, which memchr finds far faster than a
// byte loop: coded slices hold few zeros.
uint32_t NextStartCode(const uint8_t* buffer, uint32_t length) {
  // Below 10 bytes `length - 6` would fall short of offset 4, where the search begins. Beginning
  // there also steps over the unit's own start code: behind a 4-byte code, offset 1 would already
  // match as a 3-byte one.
  if (length < 10) return length;
  const uint32_t last = length - 6;  // the last offset a code may start at
  uint32_t size;
  for (uint32_t i = 4; i <= last; ++i) {
    const void* zero = memchr(buffer + i, 0, last - i + 1);
    if (zero == nullptr) break;
    // Jumps to the zero just found, which lies within `last`, so the 4-byte look stays inside the
    // buffer. Going upwards finds a 4-byte code at its first zero: with 00 00 00 01 at offset 20
    // the result is 20, not 21, and the extra zero goes to the next unit.
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - buffer);
    if (StartCodeAt(buffer + i, &size)) return i;
  }
  return length;
}

// A piece points into the caller's frame and copies nothing, so the frame must outlive `info`. A
// 129th piece is refused, and the 128 before it stay recorded.
uint32_t AddPiece(MX_FRAME_INFO* info, uint8_t* data, uint32_t length) {
  if (info->count >= MX_MAX_PIECES) return IMUX_E_UNSUPPORTED;
  info->pieces[info->count].data = data;
  info->pieces[info->count].length = length;
  info->pieces[info->count].first_encrypted = 0;
  ++info->count;
  return IMUX_OK;
}

uint32_t SplitNalUnits(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                       uint8_t* data, uint32_t length) {
  // The setting matters for stream type 0x1B alone: the strict splitter ends the split at a unit
  // whose type is outside 1 to 13, the other accepts any unit behind a start code.
  const bool any_type = param->split_without_type_check == 1;
  uint32_t at = 0;
  while (at < length) {
    const uint32_t n = any_type ? MxEncryptSplitterNalu(stream_type, data + at, length - at)
                                : MxSplitterNalu(stream_type, data + at, length - at);
    // A good length is at least 4, so `at` moves on in every round. Stopping here still returns
    // IMUX_OK, even when no piece was added.
    if (static_cast<int32_t>(n) <= 0) break;  // the rest is not a NAL unit: left out
    if (const uint32_t r = AddPiece(info, data + at, n); r != IMUX_OK) return r;
    at += n;
  }
  return IMUX_OK;
}

}  // namespace

// Every value returned here except 0 belongs to one of the NAL, private or whole-frame classes
// above. An unknown codec's 0 belongs to none, so MxGetNaluInfo answers it with
// IMUX_E_UNSUPPORTED.
uint32_t MxConvertStreamType(uint32_t codec) {
  switch (codec) {
    case 1:
      return 0xB0;
    case 2:
      return 0x02;
    case 3:
      return 0x10;
    case 4:
      return 0xB1;
    case 5:
      return 0x24;
    case 6:
      return 0x80;
    case 0x100:
      return 0x1B;
    case 0x2000:
      return 0x03;
    case 0x2001:
      return 0x0F;
    case 0x2002:
      return 0xA6;
    case 0x3000:
      return 0x9A;
    case 0x3002:
      return 0xA5;
    case 0x7000:
      return 0x9D;
    case 0x7001:
      return 0x9C;
    case 0x7110:
      return 0x91;
    case 0x7111:
      return 0x90;
    case 0x7221:
      return 0x92;
    case 0x7231:
      return 0x93;
    case 0x7260:
    case 0x7261:
      return 0x96;
    case 0x7262:
      return 0x98;
    case 0x7290:
      return 0x99;
    case 0xBDBF:
      return 0xBD;
    default:
      return 0;
  }
}

// Unknown types cannot give 0, since 0 is a valid kind.
uint32_t MxConvertFrameType(uint32_t frame_type) {
  switch (frame_type) {
    case 0x1001:
    case 0x1002:
      return 3;
    case 0x1003:
      return 1;
    case 0x1004:
    case 0x1005:
    case 0x1008:
      return 0;
    case 0x1006:
    case 0x1007:
      return 4;
    case 0x2001:
    case 0x3001:
    case 0x4001:
    case 0x5001:
    case 0x6001:
      return 5;
    default:
      return 0xFFFFFFFF;
  }
}

uint32_t MxGetNeedInfoHdrLen(uint32_t private_type) {
  return private_type == 8 || private_type == 13 ? 0 : 2;
}

uint32_t MxIsAVCStartCode(uint32_t stream_type, const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr || length < 5 || !IsNalStreamType(stream_type)) return 0;
  uint32_t size;
  if (!StartCodeAt(buffer, &size)) return 0;
  if (stream_type != 0x1B) return 1;
  // The 5-byte minimum above makes this byte readable even behind a 4-byte code. For example 0x65
  // gives type 5 and passes, while 0x7C gives 28 and is refused.
  const uint32_t type = buffer[size] & 0x1F;
  return type >= 1 && type <= 13 ? 1 : 0;
}

uint32_t MxSplitterNalu(uint32_t stream_type, const uint8_t* buffer, uint32_t length) {
  if (length <= 4 || !MxIsAVCStartCode(stream_type, buffer, length)) return kNoNalu;
  return NextStartCode(buffer, length);
}

uint32_t MxEncryptSplitterNalu(uint32_t stream_type, const uint8_t* buffer, uint32_t length) {
  uint32_t size;
  if (buffer == nullptr || length <= 4 || !StartCodeAt(buffer, &size)) return kNoNalu;
  return NextStartCode(buffer, length);
}

// Adds behind whatever `info` already holds, which lets MxGetMFIInfo call it once per unit. Pieces
// added before an error stay there.
uint32_t MxGetNaluInfo(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                       uint8_t* data, uint32_t length) {
  if (param == nullptr || info == nullptr || data == nullptr) return IMUX_E_ARGUMENT;
  if (IsNalStreamType(stream_type)) return SplitNalUnits(param, stream_type, info, data, length);
  if (IsPrivateStreamType(stream_type) && param->target_type == IMUX_TARGET_PS &&
      param->private_type == 259) {
    // A run of units, each 4 bytes of head and the words its head counts.
    uint32_t at = 0;
    while (at < length) {
      if (length - at < 4) return IMUX_E_DATA;
      // A count of 3 makes a 16-byte unit. A count of 0 still takes the 4-byte head, so the loop
      // advances.
      const uint32_t n = 4 + 4 * static_cast<uint32_t>(Be16(data + at + 2));
      if (n > length - at) return IMUX_E_DATA;
      if (const uint32_t r = AddPiece(info, data + at, n); r != IMUX_OK) return r;
      at += n;
    }
    return IMUX_OK;
  }
  if (IsWholeFrameStreamType(stream_type) || IsPrivateStreamType(stream_type)) {
    return AddPiece(info, data, length);
  }
  return IMUX_E_UNSUPPORTED;
}

// Bit 0 of `flags` asks for the NAL split; without it a NAL frame stays one piece. Unlike
// MxGetNaluInfo, this never cuts a private run into its units.
uint32_t MxGetNaluInfoEx(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                         uint8_t* data, uint32_t length, uint32_t flags) {
  if (param == nullptr || info == nullptr || data == nullptr) return IMUX_E_ARGUMENT;
  if (IsNalStreamType(stream_type) && (flags & 1) != 0) {
    return SplitNalUnits(param, stream_type, info, data, length);
  }
  if (IsNalStreamType(stream_type) || IsWholeFrameStreamType(stream_type) ||
      IsPrivateStreamType(stream_type)) {
    return AddPiece(info, data, length);
  }
  return IMUX_E_UNSUPPORTED;
}

uint32_t MxGetMFIInfo(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                      MX_MFI_INFO* mfi, uint8_t* data, uint32_t length) {
  constexpr uint32_t kHead = 12;
  if (info == nullptr || mfi == nullptr || data == nullptr || length < kHead) {
    return IMUX_E_ARGUMENT;
  }
  uint32_t at = 0;
  while (at < length) {
    // A rest too short for a head is as malformed as a body past the end.
    if (length - at < kHead) return IMUX_E_DATA;
    const uint8_t* head = data + at;
    const uint32_t body = Be32(head + 4);
    // Comparing by subtraction keeps a huge body length from wrapping: 0xFFFFFFFF + 12 would come
    // out as 11 and pass. The check above ensures the subtraction itself cannot go below zero.
    if (body > length - at - kHead || head[3] < head[2]) return IMUX_E_DATA;
    const uint32_t before = info->count;
    const uint32_t r = MxGetNaluInfo(param, stream_type, info, data + at + kHead, body);
    if (r != IMUX_OK) return r;
    ++mfi->count;
    // Entries of `mfi` run parallel to those of `info`. If `info` held 2 pieces and this unit
    // added 3, entries 2 to 4 get its index, with `first` set on 2 and `last` on 4. A unit that
    // adds no piece is still counted.
    for (uint32_t i = before; i < info->count; ++i) {
      mfi->pieces[i].unit_index = head[2];
      mfi->pieces[i].first = i == before ? 1 : 0;
      mfi->pieces[i].last = i + 1 == info->count ? 1 : 0;
    }
    at += kHead + body;
  }
  return IMUX_OK;
}

uint32_t MxSplitFrame(const MX_INPUT_PARAM* param, uint32_t stream_type, MX_FRAME_INFO* info,
                      MX_MFI_INFO* mfi, uint8_t* data, uint32_t length) {
  if (param == nullptr || info == nullptr || mfi == nullptr) return IMUX_E_ARGUMENT;
  info->count = 0;
  mfi->count = 0;
  if (param->mfi_count == 0) return MxGetNaluInfo(param, stream_type, info, data, length);
  const uint32_t r = MxGetMFIInfo(param, stream_type, info, mfi, data, length);
  if (r != IMUX_OK) return r;
  // On a mismatch the pieces remain in `info`, so callers must go by the result.
  return mfi->count == param->mfi_count ? IMUX_OK : IMUX_E_DATA;
}

uint32_t GroupPrivtFrame(const MX_INPUT_PARAM* param, std::vector<uint8_t>* buffer, uint8_t** data,
                         uint32_t* length, bool split, uint32_t chunk_filler) {
  if (param == nullptr || buffer == nullptr || data == nullptr || length == nullptr ||
      *data == nullptr || (chunk_filler != 0 && chunk_filler != 8)) {
    return IMUX_E_ARGUMENT;
  }
  const uint32_t n = *length;
  if (n == 0 || n > MX_GROUP_LIMIT) return IMUX_E_ARGUMENT;
  const uint32_t info_words = MxGetNeedInfoHdrLen(param->private_type);
  // Units are counted in 4-byte words. With n = 10 and 2 info words, pad is 2 and the unit 4 + 8 +
  // 10 + 2 = 24 bytes; its head then counts 5 words, the 20 bytes behind it.
  const uint32_t pad = n % 4 == 0 ? 0 : 4 - n % 4;
  const uint32_t unit = 4 + 4 * info_words + n + pad;
  // Chunk heads a long unit needs, beyond the unit's own: the first chunk
  // carries MX_PRIVATE_CHUNK bytes, each later one what its count leaves
  // beside the filler.
  const uint32_t rest = unit - 4;
  const uint32_t later = MX_PRIVATE_CHUNK - chunk_filler;
  // Rounds up. For n = 600000 with 2 info words and no filler, rest is 600008; the 337868 bytes
  // beyond the first chunk need 2 more heads, so the whole takes 600012 + 8 = 600020 bytes.
  const uint32_t extra_heads =
      split && rest > MX_PRIVATE_CHUNK ? (rest - MX_PRIVATE_CHUNK + later - 1) / later : 0;
  const uint32_t head = 4 + chunk_filler;
  const size_t need = static_cast<size_t>(unit) + static_cast<size_t>(head) * extra_heads;
  try {
    // The buffer only grows, and growing may move it, so `u` is taken afterwards. The input frame
    // must not lie inside it, since it is copied in with memcpy below.
    if (buffer->size() < need) buffer->resize(need < n + 32u ? n + 32u : need);
  } catch (const std::bad_alloc&) {
    return IMUX_E_MEMORY;
  }
  uint8_t* u = buffer->data();
  uint8_t* p = u + 4 + 4 * info_words;
  memcpy(p, *data, n);
  PutBe16(u, param->private_type);
  PutBe16(u + 2, (n + 3) / 4 + info_words);
  if (info_words != 0) {
    // Type 7 without encryption carries sub-type 0, whatever the caller set.
    const uint32_t sub =
        param->private_type == 7 && param->encrypt_type == 0 ? 0 : param->private_sub_type;
    PutBe16(u + 4, sub);
    static const uint8_t kInfo[6] = {0x80, 0x00, 0x00, 0xFF, 0x00, 0x00};
    memcpy(u + 6, kInfo, sizeof(kInfo));
  }
  // The last pad byte holds the pad length and those before it are 0xFF: two bytes give FF 02, one
  // gives 01.
  for (uint32_t i = 0; i < pad; ++i) p[n + i] = i + 1 == pad ? static_cast<uint8_t>(pad) : 0xFF;
  if (extra_heads != 0) {
    // From the back, so every chunk moves once: chunk k (k >= 1) moves
    // behind k inserted heads. The unit's bytes 4-7 (the first chunk's, never
    // moved) give the filler.
    for (uint32_t k = extra_heads; k >= 1; --k) {
      // In the 600020-byte example, k = 2 moves 75728 bytes from 524284 to 524292, then k = 1
      // moves 262140 bytes from 262144 to 262148. That ends at 524288, just where the second
      // chunk's head begins. Going forwards would overwrite bytes not yet moved.
      const uint32_t from = 4 + MX_PRIVATE_CHUNK + (k - 1) * later;
      const uint32_t size = k == extra_heads ? rest - (from - 4) : later;
      uint8_t* to = u + from + head * k;
      memmove(to, u + from, size);
      uint8_t* h = to - head;
      PutBe16(h, param->private_type);
      // Divides evenly, because the padded rest and both chunk sizes are multiples of 4. A full
      // chunk gives 65535, the most that 16 bits hold.
      PutBe16(h + 2, (chunk_filler + size) / 4);
      if (chunk_filler != 0) {
        // Inverting every bit guarantees that each of the four bytes differs from the unit's own.
        for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(~u[4 + i]);
        memset(h + 8, 0, chunk_filler - 4);
      }
    }
    // The first chunk is full whenever there are later ones, so its count is 65535 words, or
    // 262140 bytes.
    PutBe16(u + 2, 0xFFFF);
  }
  *data = u;
  *length = static_cast<uint32_t>(need);
  return IMUX_OK;
}
