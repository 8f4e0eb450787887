// Everything above the macroblock layer: bit writer, profile and level,
// parameter sets, slice header, NAL framing and emulation prevention.
#include <atomic>
#include <cstring>

#include "enc_context.h"

namespace h264enc {
namespace {

// Sequence number of the packet format, shared by every encoder of the process.
std::atomic<uint16_t> g_packet_sequence{0};

// Stores 32 bits, most significant byte first. The position moves by 4 even when bytes are
// dropped, so after an overflow pos stays above cap, which is how EndNal notices it.
void Store32(BitWriter* bw, uint32_t v) {
  if (bw->pos + 4 <= bw->cap) {
    uint8_t* p = bw->base + bw->pos;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  } else {
    // Near the end of the buffer the bytes that still fit are kept and the rest are dropped one by
    // one.
    for (int i = 0; i < 4; ++i)
      if (bw->pos + i < bw->cap) bw->base[bw->pos + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  bw->pos += 4;
}

void PutByte(BitWriter* bw, uint8_t v) {
  if (bw->pos < bw->cap) bw->base[bw->pos] = v;
  ++bw->pos;
}

}  // namespace

void BwReset(BitWriter* bw, uint8_t* base, uint32_t cap, uint32_t pos) {
  bw->base = base;
  bw->cap = cap;
  bw->pos = pos;
  bw->acc = 0;
  bw->n = 0;
}

// Appends len bits, most significant first. The value must have no bits set above len, because the
// OR would alter bits queued earlier. Fewer than 32 bits wait between calls: with n = 30 and len =
// 5, n becomes 35, the oldest 32 bits go out and 3 remain. Stored bits are not cleared from acc;
// the cast to 32 bits drops them later.
void BwPut(BitWriter* bw, uint32_t value, int len) {
  if (len == 0) return;
  bw->acc = (bw->acc << len) | value;
  bw->n += len;
  if (bw->n >= 32) {
    bw->n -= 32;
    Store32(bw, static_cast<uint32_t>(bw->acc >> bw->n));
  }
}

// Unsigned Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than its bit count.
// For 7, v is 8 with 4 bits, so 7 bits are written: 0001000. The value must be below 0xFFFFFFFF,
// or v wraps to 0, for which the clz builtin is undefined.
void BwUe(BitWriter* bw, uint32_t value) {
  const uint32_t v = value + 1;
  const int bits = 32 - __builtin_clz(v);
  // Up to 16 bits the whole code takes at most 31 bits and fits one put; longer codes send the
  // zeros separately so that no put exceeds 32 bits.
  if (bits <= 16) {
    BwPut(bw, v, 2 * bits - 1);
  } else {
    BwPut(bw, 0, bits - 1);
    BwPut(bw, v, bits);
  }
}

// Signed values are folded onto the unsigned code: 1 becomes 1, -1 becomes 2, 2 becomes 3, and 0
// stays 0.
void BwSe(BitWriter* bw, int32_t value) {
  BwUe(bw, value > 0 ? 2u * static_cast<uint32_t>(value) - 1 : 2u * static_cast<uint32_t>(-value));
}

// Pads with one bits to the next byte boundary, as H.264 asks before CABAC slice data. Whole words
// leave the accumulator, so n alone gives the alignment: n = 13 needs 3 bits.
void BwAlignOnes(BitWriter* bw) {
  const int pad = (8 - (bw->n & 7)) & 7;
  BwPut(bw, (1u << pad) - 1, pad);
}

// Moves whole bytes out of the accumulator. Up to 7 bits can stay behind, so callers align first.
void BwFlushBytes(BitWriter* bw) {
  while (bw->n >= 8) {
    bw->n -= 8;
    PutByte(bw, static_cast<uint8_t>(bw->acc >> bw->n));
  }
}

// Picks profile 77 (Main) when field coding, a skip count or CABAC needs it, otherwise 66
// (Baseline). The level follows from the picture area, refined by rate and frame rate for small
// pictures: 176x144 is 25344 samples, so at 15 fps and 64000 bit/s it gets level 10.
void SetProfileLevel(Context* c) {
  const _H264ENC_CONFIG_& cfg = c->config;
  c->profile_idc = (c->field || cfg.skip_count != 0 || c->cabac) ? 77 : 66;
  const uint32_t n = static_cast<uint32_t>(c->width) * static_cast<uint32_t>(c->height);
  const uint32_t rate = cfg.bit_rate;
  const double fps = cfg.frame_rate;
  int level;
  // Cleared on every call, since this flag is what separates level 1b from level 11 when both
  // carry level_idc 11.
  c->constraint_set3 = 0;
  if (n < 25600) {
    if (fps > 15.1 || rate > 131072) {
      level = 11;
    } else if (rate <= 65536) {
      level = 10;
    } else {
      level = 11;  // level 1b
      c->constraint_set3 = 1;
    }
  } else if (n < 101632) {
    if (rate > 786432)
      level = 20;
    else if (rate > 393216 || fps > 15.2)
      level = 13;
    else if (fps > 7.6 || rate > 196608)
      level = 12;
    else
      level = 11;
  } else if (n < 203008) {
    level = 21;
  } else if (n < 414976) {
    level = cfg.frame_rate > 12.5f ? 30 : 22;
  } else if (n < 921856) {
    level = 31;
  } else if (n < 1310976) {
    level = 32;
  } else if (n < 2097408) {
    level = 41;
  } else {
    level = 51;
  }
  c->level_idc = level;
}

// Opens a NAL unit and leaves nal_room bytes free for the framing, which EndNal fills in once the
// size is known. The accumulator is cleared, so earlier bits must already be flushed, and units
// cannot nest because nal_start holds one position. The header byte for ref_idc 3 and type 7 is
// 0x67.
void BeginNal(Context* c, int ref_idc, int type) {
  BitWriter* bw = &c->bw;
  c->nal_start = static_cast<int>(bw->pos);
  bw->pos += static_cast<uint32_t>(c->nal_room);
  bw->acc = 0;
  bw->n = 0;
  BwPut(bw, static_cast<uint32_t>((ref_idc << 5) | type), 8);
}

// Finishes the NAL unit begun by BeginNal: trailing bits (unless the CABAC
// coder already wrote its stop bit), emulation prevention in place, framing.
void EndNal(Context* c, bool rbsp_trailing) {
  BitWriter* bw = &c->bw;
  if (rbsp_trailing) {
    BwPut(bw, 1, 1);
    // The stop bit is followed by zeros up to the byte boundary; data that was already aligned
    // thus gains a full byte, 0x80.
    BwPut(bw, 0, (8 - (bw->n & 7)) & 7);
  }
  BwFlushBytes(bw);
  const uint32_t start = static_cast<uint32_t>(c->nal_start);
  const uint32_t payload = start + static_cast<uint32_t>(c->nal_room) + 1;  // after the header byte
  uint32_t end = bw->pos;
  // The scan reads the buffer, so it runs only when every byte was really stored. Otherwise end
  // stays above cap and the overflow remains visible.
  if (end <= bw->cap && payload <= end) {
    uint8_t* b = bw->base;
    // Count the 0x03 bytes first, then move the payload up and copy it back
    // down with them: the write index never passes the read index.
    uint32_t extra = 0;
    int zeros = 0;
    for (uint32_t i = payload; i < end; ++i) {
      // Two zeros followed by a byte of 3 or less could look like a start code, so 00 00 01 must
      // become 00 00 03 01. The inserted byte ends the zero run, and the current byte then starts
      // a new count.
      if (zeros == 2 && b[i] <= 3) {
        ++extra;
        zeros = 0;
      }
      zeros = b[i] == 0 ? zeros + 1 : 0;
    }
    if (extra != 0) {
      if (end + extra > bw->cap) {
        end += extra;  // does not fit: the picture fails
      } else {
        std::memmove(b + payload + extra, b + payload, end - payload);
        uint32_t w = payload;
        zeros = 0;
        // Must apply the same test as the counting loop, or w would not finish at end + extra. The
        // gap between r and w starts at extra and shrinks by one with each inserted byte.
        for (uint32_t r = payload + extra; r < end + extra; ++r) {
          const uint8_t v = b[r];
          if (zeros == 2 && v <= 3) {
            b[w++] = 3;
            zeros = 0;
          }
          b[w++] = v;
          zeros = v == 0 ? zeros + 1 : 0;
        }
        end += extra;
      }
    }
  }
  bw->pos = end;
  const uint32_t size = end - start;
  if (start + static_cast<uint32_t>(c->nal_room) <= bw->cap) {
    uint8_t* h = bw->base + start;
    // A room of 4 selects the start code 00 00 00 01. The other branch writes a 20-byte packet
    // header, so it needs a room of 20.
    if (c->nal_room == 4) {
      h[0] = 0;
      h[1] = 0;
      h[2] = 0;
      h[3] = 1;
    } else {
      // The length leaves out the 20 header bytes and adds 12, so a unit of 100 bytes in total
      // gives 92. It is stored low byte first.
      const uint32_t len = size - 20 + 12;
      // Relaxed order is enough because the counter guards no other data; it wraps to 0 after
      // 65535.
      const uint16_t seq = g_packet_sequence.fetch_add(1, std::memory_order_relaxed);
      const uint8_t header[20] = {static_cast<uint8_t>(len),
                                  static_cast<uint8_t>(len >> 8),
                                  static_cast<uint8_t>(len >> 16),
                                  static_cast<uint8_t>(len >> 24),
                                  0xFF,
                                  0xFF,
                                  0xFF,
                                  0xFF,
                                  0x02,
                                  0xD3,
                                  static_cast<uint8_t>(seq),
                                  static_cast<uint8_t>(seq >> 8),
                                  0,
                                  0,
                                  0,
                                  0,
                                  0x78,
                                  0x56,
                                  0x34,
                                  0x12};
      std::memcpy(h, header, sizeof header);
    }
  }
  // Lengths are recorded for the first eight units; later ones still count in total.
  if (c->nal_count < 8) c->nal_len[c->nal_count++] = size;
  c->total += size;
}

// The slice type is sent unchanged as the 3-bit primary_pic_type, so the numeric values of the
// slice constants are part of the stream format here.
void WriteAccessUnitDelimiter(Context* c) {
  BeginNal(c, 0, 9);
  BwPut(&c->bw, static_cast<uint32_t>(c->slice_type), 3);
  EndNal(c, true);
}

void WriteParameterSets(Context* c) {
  BitWriter* bw = &c->bw;
  const _H264ENC_CONFIG_& cfg = c->config;
  BeginNal(c, 3, 7);
  BwPut(bw, static_cast<uint32_t>(c->profile_idc), 8);
  // The constraint flags: set0 for profile 66, set1 for both profiles used here, set2 zero, then
  // set3 for level 1b.
  BwPut(bw, c->profile_idc == 66, 1);
  BwPut(bw, c->profile_idc < 78, 1);
  BwPut(bw, 0, 1);
  BwPut(bw, static_cast<uint32_t>(c->constraint_set3), 1);
  BwPut(bw, 0, 4);
  BwPut(bw, static_cast<uint32_t>(c->level_idc), 8);
  BwUe(bw, 0);   // seq_parameter_set_id
  BwUe(bw, 7);   // log2_max_frame_num_minus4: 11 bits
  BwUe(bw, 0);   // pic_order_cnt_type
  BwUe(bw, 10);  // log2_max_pic_order_cnt_lsb_minus4: 14 bits
  // Reference frames the decoder must hold. Frame coding with extraction needs two, matching the
  // two slots that EncodeFrameExtract keeps.
  int refs = (c->field || c->skip_count > 0) ? 2 : 1;
  if (c->extraction) refs = c->field ? 5 : 2;
  BwUe(bw, static_cast<uint32_t>(refs));
  BwPut(bw, c->extraction ? 1 : 0, 1);  // gaps_in_frame_num_value_allowed_flag
  BwUe(bw, static_cast<uint32_t>(c->mb_w - 1));
  // In field mode mb_h counts the rows of one field, which is the unit this element uses when
  // frame_mbs_only_flag is 0.
  BwUe(bw, static_cast<uint32_t>(c->mb_h - 1));
  BwPut(bw, c->field ? 0 : 1, 1);  // frame_mbs_only_flag
  if (c->field) BwPut(bw, 0, 1);   // mb_adaptive_frame_field_flag
  BwPut(bw, 1, 1);                 // direct_8x8_inference_flag
  const bool crop = c->width != c->pad_w || c->height != c->pad_h;
  BwPut(bw, crop, 1);
  // Offsets go in chroma units: 1080 lines padded to 1088 give 8 / 2 = 4 for frames and 8 / 4 = 2
  // for fields.
  if (crop) {
    BwUe(bw, 0);
    BwUe(bw, static_cast<uint32_t>((c->pad_w - c->width) / 2));
    BwUe(bw, 0);
    BwUe(bw, static_cast<uint32_t>((c->pad_h - c->height) / (c->field ? 4 : 2)));
  }
  BwPut(bw, 1, 1);  // vui_parameters_present_flag
  BwPut(bw, 0, 4);  // aspect ratio, overscan, video signal type, chroma location
  BwPut(bw, 1, 1);  // timing_info_present_flag
  // A frame lasts two ticks of the 90000 Hz clock: at 30 fps the tick is 1500, and 90000 / (2 *
  // 1500) is 30.
  const uint32_t tick = static_cast<uint32_t>(45000.0f / cfg.frame_rate);
  BwPut(bw, tick >> 16, 16);
  BwPut(bw, tick & 0xFFFF, 16);
  BwPut(bw, 90000 >> 16, 16);
  BwPut(bw, 90000 & 0xFFFF, 16);
  BwPut(bw, 0, 1);  // fixed_frame_rate_flag
  BwPut(bw, 0, 4);  // nal hrd, vcl hrd, pic_struct, bitstream_restriction
  EndNal(c, true);

  BeginNal(c, 3, 8);
  BwUe(bw, 0);
  BwUe(bw, 0);
  BwPut(bw, c->cabac ? 1 : 0, 1);
  BwPut(bw, 0, 1);  // bottom_field_pic_order_in_frame_present_flag
  BwUe(bw, 0);      // num_slice_groups_minus1
  BwUe(bw, 0);
  BwUe(bw, 0);
  BwPut(bw, 0, 1);  // weighted_pred_flag
  BwPut(bw, 0, 2);  // weighted_bipred_idc
  BwSe(bw, 0);
  BwSe(bw, 0);
  BwSe(bw, 0);
  BwPut(bw, 0, 3);  // deblocking control, constrained intra, redundant_pic_cnt
  EndNal(c, true);
}

void WriteSliceHeader(Context* c, int nal_ref_idc) {
  BitWriter* bw = &c->bw;
  BwUe(bw, 0);
  // The codes 5 to 7 promise that all slices of the picture have the same type.
  BwUe(bw, c->slice_type == kSliceI ? 7u : (c->slice_type == kSliceP ? 5u : 6u));
  BwUe(bw, 0);
  int frame_num = c->pictures_since_idr + (c->slice_type == kSliceB ? 1 : 0);
  // Every second picture is not a reference and does not advance frame_num, so pictures 0 to 4
  // carry 0, 1, 1, 2, 2.
  if (c->extraction && !c->field) frame_num = c->pictures_since_idr - c->pictures_since_idr / 2;
  // Width and mask must match the 11 bits announced in the sequence parameter set, as must the 14
  // bits of the picture order count below.
  BwPut(bw, static_cast<uint32_t>(frame_num & 2047), 11);
  if (c->field) {
    BwPut(bw, 1, 1);
    BwPut(bw, c->parity == 2, 1);
  }
  if (c->idr) BwUe(bw, static_cast<uint32_t>(c->idr_pic_id));
  // Each frame takes two order counts, so poc 3 gives 6 for a frame or top field and 7 for the
  // bottom field.
  BwPut(bw, static_cast<uint32_t>((2 * c->poc + (c->parity == 2 ? 1 : 0)) & 16383), 14);
  if (c->slice_type != kSliceI) {
    BwPut(bw, 0, 1);  // num_ref_idx_active_override_flag
    // Moves the picture whose number is reorder_diff lower to the front of the reference list;
    // code 3 ends the commands. A difference of 2 writes 0, 1, 3.
    if (c->reorder_diff > 0) {
      BwPut(bw, 1, 1);
      BwUe(bw, 0);
      BwUe(bw, static_cast<uint32_t>(c->reorder_diff - 1));
      BwUe(bw, 3);
    } else {
      BwPut(bw, 0, 1);
    }
  }
  if (nal_ref_idc != 0) {
    if (c->idr) {
      BwPut(bw, 0, 2);
    } else if (c->mmco[0] > 0 || c->mmco[1] > 0) {
      // Each positive mmco entry drops one short-term reference, given as its distance minus 1;
      // code 0 ends the list.
      BwPut(bw, 1, 1);
      for (int i = 0; i < 2; ++i)
        if (c->mmco[i] > 0) {
          BwUe(bw, 1);
          BwUe(bw, static_cast<uint32_t>(c->mmco[i] - 1));
        }
      BwUe(bw, 0);
    } else {
      BwPut(bw, 0, 1);
    }
  }
  if (c->cabac && c->slice_type != kSliceI) BwUe(bw, 0);  // cabac_init_idc
  // The picture parameter set leaves the initial QP at 26, so the slice QP is 26 + q - 14 = q +
  // 12.
  BwSe(bw, c->q - 14);
}

}  // namespace h264enc
