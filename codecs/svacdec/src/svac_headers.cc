/*
 * Parses header units into local structures and copies sequence headers and parameter sets into
 * the context's tables only after their checks pass. A parameter set needs its sequence header
 * stored first, because that header decides which fields it has. The tables are looked up by id,
 * and active_sequence points straight into one of them. The security header is read only to test
 * its length, while the extension parser writes into the caller's structure as it goes.
 */
#include "svac_headers.h"

#include <string.h>

namespace svac {

namespace {

// A ue(v) field that must fit a small range; false past it.
bool UeBelow(BitReader* r, uint32_t limit, int32_t* out) {
  const uint32_t v = r->Ue();
  // The reader's failure value 0xFFFFFFFF is above the limits used here, so a broken code is
  // refused too.
  if (v >= limit) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Stores by id: an entry with the same id is replaced, a new id takes the
// round-robin entry.
template <typename T>
T* Store(T* table, int32_t* count, int32_t* next, int32_t id) {
  for (int i = 0; i < *count; ++i) {
    if (table[i].id == id) return &table[i];
  }
  // The caller overwrites the returned entry. Once count has reached 16 only next moves, so a
  // further new id displaces an earlier one, and a pointer kept to that entry then sees the new
  // content.
  T* e = &table[*next];
  *next = (*next + 1) % kMaxSets;
  if (*count < kMaxSets) ++*count;
  return e;
}

}  // namespace

bool ReadSequenceFields(BitReader* r, SequenceHeader* s, SequenceTiming* t) {
  *s = {};
  *t = {};
  s->profile = static_cast<int32_t>(r->Get(8));
  s->level = static_cast<int32_t>(r->Get(8));
  // Sizes and ids are bounded well beyond any picture this decoder makes.
  if (!UeBelow(r, 1u << 16, &s->id)) return false;
  s->chroma_format = static_cast<int32_t>(r->Get(2));
  if (!UeBelow(r, 16, &s->luma_depth8) || !UeBelow(r, 16, &s->chroma_depth8)) return false;
  int32_t w = 0, h = 0;
  if (!UeBelow(r, 1u << 12, &w) || !UeBelow(r, 1u << 12, &h)) return false;
  // Coded minus one: 119 stands for 120 macroblocks, or 1920 samples.
  s->width_mbs = w + 1;
  s->height_mbs = h + 1;
  s->frame_mbs_only = static_cast<int32_t>(r->Get(1));
  s->roi = static_cast<int32_t>(r->Get(1));
  s->two_layer = static_cast<int32_t>(r->Get(1));
  s->vui = static_cast<int32_t>(r->Get(1));
  if (s->vui != 0) {
    t->timing = static_cast<int32_t>(r->Get(1));
    if (t->timing != 0) {
      t->num_units_in_tick = r->Get(32);
      t->time_scale = r->Get(32);
      r->Get(1);  // fixed rate
    }
    t->second_flag = static_cast<int32_t>(r->Get(1));
    r->Ue();
  }
  // Fixed-length fields past the stop bit read as zeros without an error, so this test is what
  // catches a header cut off within them.
  return !r->Overrun();
}

bool ParseSequenceHeader(Context* c, BitReader* r) {
  SequenceHeader s;
  SequenceTiming t;
  if (!ReadSequenceFields(r, &s, &t) || t.second_flag != 0) return false;
  // The comparisons come before Store, so a refused header leaves the table, the active sequence
  // and the remembered first size as they were.
  if (s.width_mbs * 16 != c->base_width || s.height_mbs * 16 != c->base_height) return false;
  if ((s.two_layer != 0) != (c->two_layer != 0)) return false;
  if (c->first_width != 0 &&
      (s.width_mbs * 16 != c->first_width || s.height_mbs * 16 != c->first_height)) {
    return false;
  }
  c->first_width = s.width_mbs * 16;
  c->first_height = s.height_mbs * 16;
  SequenceHeader* e = Store(c->sequences, &c->sequence_count, &c->sequence_next, s.id);
  *e = s;
  c->active_sequence = e;
  return true;
}

bool ParsePps(Context* c, BitReader* r) {
  PictureParameterSet p;
  memset(&p, 0, sizeof p);
  if (!UeBelow(r, 1u << 16, &p.id) || !UeBelow(r, 1u << 16, &p.sequence_id)) return false;
  const SequenceHeader* s = nullptr;
  for (int i = 0; i < c->sequence_count; ++i) {
    if (c->sequences[i].id == p.sequence_id) s = &c->sequences[i];
  }
  if (s == nullptr) return false;
  // The QP fields widen from 6 to 7 bits when luma has more than 8 bits, so the depth has to come
  // from the sequence this set names.
  const int qp_bits = s->luma_depth8 > 0 ? 7 : 6;
  p.arithmetic = static_cast<int32_t>(r->Get(1));
  p.initial_qp = static_cast<int32_t>(r->Get(qp_bits));
  if (s->roi != 0) {
    // The limit is exclusive: 16 regions pass and just fill first_mb and last_mb.
    if (!UeBelow(r, kMaxRegions + 1, &p.region_count)) return false;
    if (p.region_count != 0) {
      p.region_flag = static_cast<int32_t>(r->Get(1));
      // The second flag is in the stream only when the first is 0 and there are two layers;
      // otherwise it copies the first.
      p.region_flag2 =
          p.region_flag == 0 && s->two_layer != 0 ? static_cast<int32_t>(r->Get(1)) : p.region_flag;
      p.region_qp = static_cast<int32_t>(r->Get(qp_bits));
      for (int k = 0; k < p.region_count; ++k) {
        if (!UeBelow(r, 1u << 24, &p.first_mb[k]) || !UeBelow(r, 1u << 24, &p.last_mb[k])) {
          return false;
        }
      }
    }
  }
  p.fixed_qp = static_cast<int32_t>(r->Get(1));
  p.weighted = static_cast<int32_t>(r->Get(1));
  p.loop_filter_disabled = static_cast<int32_t>(r->Get(1));
  if (r->Overrun()) return false;
  PictureParameterSet* e = Store(c->pps, &c->pps_count, &c->pps_next, p.id);
  *e = p;
  return true;
}

bool ParseSecurityHeader(BitReader* r) {
  const uint32_t encryption = r->Get(1);
  const uint32_t authentication = r->Get(1);
  if (encryption != 0) r->Get(4);
  if (authentication != 0) {
    r->Get(4);
    r->Get(4);  // four flags
    if (r->Get(4) > 0) r->Get(16);
  }
  return !r->Overrun();
}

bool ParseExtension(BitReader* r, SVAC_DECODE_EXT_INFO* ext) {
  for (;;) {
    if (r->left() < 8) return false;
    const uint32_t code = r->Get(8);
    // Taken after the code byte, so the minimum sizes below do not include it.
    const size_t left = r->left();
    switch (code) {
      case 1: {
        if (left < 40) return false;
        r->Skip(32);
        const int n = static_cast<int>(r->Get(4));
        r->Skip(4);
        // Three regions need 40 + 3 * 32 = 136 bits.
        if (left < 40 + size_t(n) * 32) return false;
        for (int i = 0; i < n; ++i) {
          for (int k = 0; k < 4; ++k) ext->region[k][i] = static_cast<int32_t>(r->Get(8));
        }
        ext->region_count = n;
        break;
      }
      case 2: {
        if (left < 40) return false;
        r->Skip(32);
        const int n = static_cast<int>(r->Get(4));
        r->Skip(4);
        for (int i = 0; i <= n; ++i) {
          if (r->left() < 8) return false;
          // A length that leads past the end makes left() 0, which fails the next round or, after
          // the last one, the overrun test at the bottom.
          r->Skip(size_t{r->Get(8)} * 8);
        }
        break;
      }
      case 3: {
        if (left < 40) return false;
        r->Skip(32);
        const int n = static_cast<int>(r->Get(6));
        r->Skip(2 + size_t(n) * 24);
        break;
      }
      case 4: {
        // 32 + 5 + 6 + 6 + 14 + 1 + 8 = 72 bits without a date; the 16 bits of a date are covered
        // by the overrun test.
        if (left < 72) return false;
        r->Skip(32);
        ext->hour = static_cast<int32_t>(r->Get(5));
        ext->minute = static_cast<int32_t>(r->Get(6));
        ext->second = static_cast<int32_t>(r->Get(6));
        ext->fraction = static_cast<int32_t>(r->Get(14));
        if (r->Get(1) != 0) {
          ext->year = static_cast<int32_t>(r->Get(7));
          ext->month = static_cast<int32_t>(r->Get(4));
          ext->day = static_cast<int32_t>(r->Get(5));
        }
        r->Skip(8);
        break;
      }
      case 0x82: {
        // 8 bits of length and 13 fixed bytes: 8 + 104 = 112.
        if (left < 112) return false;
        const size_t item = r->Get(8);
        const size_t end = r->position() + item * 8;
        const uint32_t sub = r->Get(8);
        if (sub < 0x20 || sub > 0x22) return false;
        SVAC_USER_DATA_BLOCK* b = ext->user_data[sub - 0x20];
        // The fields after the length: sub-code, four bytes, two numbers,
        // the count and 24 bits. A count beyond the item or the unit stops
        // the extension before anything is copied.
        constexpr size_t kFixed = 13;
        const size_t fields = r->position();
        r->Skip(64);
        const size_t count = r->Get(8);
        r->Skip(24);
        // The item size is tested first because the unsigned subtraction would wrap below 13. As
        // an item has at most 255 bytes, count is at most 242.
        if (item < kFixed || count > item - kFixed || count * 8 > r->left() || end > r->bits()) {
          return false;
        }
        if (b != nullptr) {
          r->SeekBit(fields);
          b->sub_code = static_cast<int32_t>(sub);
          for (int k = 0; k < 4; ++k) b->bytes[k] = static_cast<int32_t>(r->Get(8));
          for (int k = 0; k < 2; ++k) {
            const uint32_t lo = r->Get(8);
            // Low byte first: 0x34 then 0x12 gives 0x1234. Reading lo in its own statement fixes
            // the order of the two reads.
            b->numbers[k] = static_cast<int32_t>(lo | r->Get(8) << 8);
          }
          b->count = static_cast<int32_t>(r->Get(8));
          r->Skip(24);
          for (size_t k = 0; k < count; ++k) b->payload[k] = static_cast<uint8_t>(r->Get(8));
          b->present = 1;
        }
        // Jumps over whatever the item holds behind the payload, also when the caller supplied no
        // block.
        r->SeekBit(end);
        break;
      }
      case 0x80:
        return true;
      default:
        return false;
    }
    if (r->Overrun()) return false;
  }
}

}  // namespace svac
