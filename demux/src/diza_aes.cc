/*
 * Undoes AES encryption inside video frames, working in the caller's buffer. Both frame functions
 * split the frame into NAL units, prepare a key schedule where the type needs one, and pass whole
 * 16-byte blocks to a kernel chosen at run time. The length-prefixed variant also locates each
 * payload through its length field and finally moves the units together over the removed bytes.
 * Key expansion and the plain kernel share one set of lookup tables, computed on first use.
 */
#include "diza_aes.h"

#include <string.h>

#include <atomic>

#include "diza_aes_kernels.h"

namespace qv::demux {

namespace {

// GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if (b & 1) p ^= a;
    // Doubling a drops bit 7 in the cast, and 0x1B folds it back in. Mul(0x80, 2): the first pass
    // adds nothing and turns a into 0x1B, the second adds it, so the result is 0x1B.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return p;
}

struct Tables {
  uint8_t sbox[256];
  uint8_t inv_sbox[256];
  uint8_t mul9[256], mul11[256], mul13[256], mul14[256];
  Tables() {
    for (int x = 0; x < 256; ++x) {
      // Multiplicative inverse, then the affine map of FIPS-197 5.1.1.
      uint8_t inv = 0;
      // Zero has no inverse, so the loop is skipped for x == 0, inv stays 0 and sbox[0] becomes
      // 0x63.
      for (int y = 1; y < 256 && x != 0; ++y) {
        if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          inv = static_cast<uint8_t>(y);
          break;
        }
      }
      uint8_t s = inv;
      // Each term is inv rotated left by k bits. For x = 1 the inverse is 1, the five terms give
      // 0x1F, and the XOR with 0x63 makes sbox[1] = 0x7C.
      for (int k = 1; k <= 4; ++k) s ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
      s ^= 0x63;
      sbox[x] = s;
      inv_sbox[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
      const uint8_t b = static_cast<uint8_t>(x);
      mul9[x] = Mul(b, 9);
      mul11[x] = Mul(b, 11);
      mul13[x] = Mul(b, 13);
      mul14[x] = Mul(b, 14);
    }
  }
};

const Tables& T() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static const Tables tables;
  return tables;
}

void AddRoundKey(uint8_t* s, const uint8_t* k) {
  for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

// Bytes are column-major (byte r + 4c is row r, column c): row r moves r
// columns to the right.
void InvShiftRowsSubBytes(uint8_t* s, const uint8_t* inv) {
  // The result needs its own array: written in place, a moved byte would overwrite one still to be
  // read. For example s[13] (row 1, column 3) lands in t[1] (row 1, column 0).
  uint8_t t[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) t[r + 4 * ((c + r) & 3)] = inv[s[r + 4 * c]];
  }
  memcpy(s, t, 16);
}

void InvMixColumns(uint8_t* s, const Tables& t) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* a = s + 4 * c;
    // Each output byte depends on all four input bytes of the column, so they are copied before
    // a[0] is overwritten.
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = t.mul14[a0] ^ t.mul11[a1] ^ t.mul13[a2] ^ t.mul9[a3];
    a[1] = t.mul9[a0] ^ t.mul14[a1] ^ t.mul11[a2] ^ t.mul13[a3];
    a[2] = t.mul13[a0] ^ t.mul9[a1] ^ t.mul14[a2] ^ t.mul11[a3];
    a[3] = t.mul11[a0] ^ t.mul13[a1] ^ t.mul9[a2] ^ t.mul14[a3];
  }
}

std::atomic<bool> g_force_plain{false};

AesDecryptBlocks Kernel() {
  // The CPU is asked once, but the flag is read on each call, so DizaAesForcePlain takes effect
  // from the next kernel choice on.
  static const bool ni = CpuHasAesNi();
  return ni && !g_force_plain.load(std::memory_order_relaxed) ? AesDecryptBlocksNi
                                                              : AesDecryptBlocksPlain;
}

}  // namespace

const uint8_t* AesSbox() { return T().sbox; }

// Runs the rounds backwards: round key `rounds` goes in first and key 0 last. The step after the
// first key has no InvMixColumns because the last encryption round has no MixColumns. rounds must
// be at least 1, since rounds - 1 is unsigned; the callers in this file check that.
void AesDecryptBlocksPlain(uint8_t* buf, uint32_t blocks, const uint8_t* rk, uint32_t rounds) {
  const Tables& t = T();
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* s = buf + 16 * b;
    AddRoundKey(s, rk + 16 * rounds);
    InvShiftRowsSubBytes(s, t.inv_sbox);
    for (uint32_t r = rounds - 1; r >= 1; --r) {
      AddRoundKey(s, rk + 16 * r);
      InvMixColumns(s, t);
      InvShiftRowsSubBytes(s, t.inv_sbox);
    }
    AddRoundKey(s, rk);
  }
}

void DizaAesForcePlain(bool plain) { g_force_plain.store(plain, std::memory_order_relaxed); }

bool DizaAesUsesNi() { return Kernel() == AesDecryptBlocksNi; }

}  // namespace qv::demux

namespace {

using qv::demux::AesSbox;
using qv::demux::Kernel;

// FIPS-197 5.2 over round-key bytes; `words` round-key words in total.
void ExpandKey(const uint8_t* key, uint32_t nk, uint32_t words, uint8_t* out) {
  const uint8_t* sbox = AesSbox();
  memcpy(out, key, 4 * nk);
  uint8_t rcon = 1;
  for (uint32_t i = nk; i < words; ++i) {
    uint8_t t[4];
    memcpy(t, out + 4 * (i - 1), 4);
    // With nk = 4 and 44 words this branch runs for i = 4, 8, ... 40, ten times, and rcon goes
    // from 0x01 through 0x80 and 0x1B to 0x36.
    if (i % nk == 0) {
      // t[0] is overwritten before t[3] needs its old value.
      const uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(sbox[t[1]] ^ rcon);
      t[1] = sbox[t[2]];
      t[2] = sbox[t[3]];
      t[3] = sbox[first];
      rcon = static_cast<uint8_t>((rcon << 1) ^ ((rcon & 0x80) ? 0x1B : 0));
    } else if (nk > 6 && i % nk == 4) {
      for (uint8_t& b : t) b = sbox[b];
    }
    for (int j = 0; j < 4; ++j) out[4 * i + j] = out[4 * (i - nk) + j] ^ t[j];
  }
}

constexpr int32_t kArgument = DIZA_E_ARGUMENT;
constexpr int32_t kData = DIZA_E_DATA;

// The type-1/17 block: 16 bytes, AES-128 at 3 rounds with the raw key.
void DecryptShort(uint8_t* p, const uint8_t* key) { DIZA_AES_decrypt_128(p, 16, key, 3); }

// The low four bits pick the key size, so 18 & 0x0F = 2 gives AES-128 and 19 gives AES-256. Any
// other kind returns false and leaves the schedule unset.
bool MakeSchedule(uint32_t type, const uint8_t* key, AES256_KEY_ST* schedule) {
  const uint32_t kind = type & 0x0F;
  if (kind == 2) return DIZA_AES_set_decrypt_key(key, 128, schedule) == 0;
  if (kind == 3) return DIZA_AES_set_decrypt_key(key, 256, schedule) == 0;
  return false;
}

}  // namespace

int32_t DIZA_AES_set_encrypt_key(const uint8_t* key, int32_t bits, AES256_KEY_ST* schedule) {
  if (schedule == nullptr) return -1;
  // Cleared before the key checks, so a refused key leaves rounds at 0, which the decrypt
  // functions reject.
  memset(schedule, 0, sizeof(*schedule));
  if (key == nullptr || (bits != 128 && bits != 192 && bits != 256)) return -1;
  // 256 bits give nk = 8, 14 rounds and 60 words, exactly the size of rd_key.
  const uint32_t nk = static_cast<uint32_t>(bits) / 32;
  schedule->rounds = static_cast<int32_t>(nk + 6);
  ExpandKey(key, nk, 4 * (nk + 7), reinterpret_cast<uint8_t*>(schedule->rd_key));
  return 0;
}

int32_t DIZA_AES_set_decrypt_key(const uint8_t* key, int32_t bits, AES256_KEY_ST* schedule) {
  // The plain inverse cipher walks the encryption schedule backwards.
  return DIZA_AES_set_encrypt_key(key, bits, schedule);
}

void DIZA_AES256_decrypt(const uint8_t* in, uint8_t* out, const AES256_KEY_ST* schedule) {
  if (in == nullptr || out == nullptr || schedule == nullptr || schedule->rounds <= 0) return;
  // memmove allows in and out to overlap or be the same block.
  memmove(out, in, 16);
  Kernel()(out, 1, reinterpret_cast<const uint8_t*>(schedule->rd_key),
           static_cast<uint32_t>(schedule->rounds));
}

void DIZA_AESLIB_decrypt(uint8_t* buf, uint32_t len, const AES256_KEY_ST* schedule) {
  if (buf == nullptr || schedule == nullptr || schedule->rounds <= 0) return;
  // A length of 40 gives 2 blocks and leaves the last 8 bytes as they are; 5000 gives 312, cut to
  // 256.
  uint32_t blocks = len / 16;
  if (blocks > DIZA_AES_MAX_BYTES / 16) blocks = DIZA_AES_MAX_BYTES / 16;
  Kernel()(buf, blocks, reinterpret_cast<const uint8_t*>(schedule->rd_key),
           static_cast<uint32_t>(schedule->rounds));
}

void DIZA_AESLIB_expand_key(const uint8_t* key16, uint32_t rounds, uint8_t* round_keys) {
  ExpandKey(key16, 4, 4 * (rounds + 1), round_keys);
}

void DIZA_AES_decrypt_128(uint8_t* buf, uint32_t len, const uint8_t* key16, uint32_t rounds) {
  // The upper limit of 10 matches the eleven round keys that fit into round_keys below.
  if (buf == nullptr || key16 == nullptr || rounds < 1 || rounds > 10) return;
  uint8_t round_keys[16 * 11];
  DIZA_AESLIB_expand_key(key16, rounds, round_keys);
  const uint32_t n = len < DIZA_AES_MAX_BYTES ? len : DIZA_AES_MAX_BYTES;
  Kernel()(buf, n / 16, round_keys, rounds);
}

int32_t DIZAAESDecryptFrame(uint8_t* data, uint32_t len, uint32_t codec, uint32_t enc_type,
                            const uint8_t* key) {
  if (data == nullptr || key == nullptr) return kArgument;
  _DIZA_FRAME_NALU_LIST_ list;
  const int32_t r = DIZAGetNaluInfo(data, len, codec, &list);
  if (r != 0) return r;
  const uint32_t kind = enc_type & 0x0F;
  AES256_KEY_ST schedule;
  if (kind != 1 && !MakeSchedule(enc_type, key, &schedule)) return 0;  // nothing defined
  for (uint32_t i = 0; i < list.count; ++i) {
    const _DIZA_FRAME_NALU_& u = list.units[i];
    // A unit without one full block behind its offset stays unchanged. The 64-bit sum cannot wrap.
    if (static_cast<uint64_t>(u.size) < static_cast<uint64_t>(u.offset) + 16) continue;
    if (kind == 1) {
      DecryptShort(u.data + u.offset, key);
    } else {
      DIZA_AESLIB_decrypt(u.data + u.offset, u.size - u.offset, &schedule);
    }
  }
  return 0;
}

// Walks the frame unit by unit, decrypting each payload where it lies and noting in list what to
// cut; only after the loop are the units packed. An error in a later unit therefore returns with
// earlier payloads already decrypted and nothing moved.
int32_t DIZAAESDEcrpytFrameCom(uint8_t* data, uint32_t len, uint32_t codec, uint32_t enc_type,
                               const uint8_t* key) {
  if (data == nullptr || key == nullptr) return kArgument;
  if (enc_type != 17 && enc_type != 18 && enc_type != 19) return kArgument;
  AES256_KEY_ST schedule;
  if (enc_type != 17 && !MakeSchedule(enc_type, key, &schedule)) return kArgument;
  _DIZA_ENCRYPT_NALU_ list[DIZA_MAX_NALU];
  uint32_t count = 0;
  uint32_t at = 0;
  const uint32_t header = codec == DIZA_CODEC_H264 ? 0 : 2;
  while (at < len && count < DIZA_MAX_NALU) {
    uint32_t sc = 0;
    const int32_t split = DIZASplitterNalu(data + at, len - at, &sc);
    if (split <= 0) break;
    uint32_t size = static_cast<uint32_t>(split);
    const uint32_t field = sc + header;
    uint32_t payload_length = 0;
    const int32_t field_size =
        field < len - at ? DIZAReadExtLen(data + at + field, len - at - field, &payload_length)
                         : -1;
    if (field_size < 0) return kData;
    // The length field, the byte after it and the payload must lie inside
    // the frame.
    const uint64_t payload_at = static_cast<uint64_t>(at) + field + field_size + 1;
    if (payload_at + payload_length > len) return kData;
    if (size < payload_at - at + payload_length) {
      // Start codes inside the encrypted payload: the unit runs to the next
      // start code behind the payload, or to the frame's end.
      const uint32_t behind = static_cast<uint32_t>(payload_at + payload_length);
      const int32_t next = DIZASearchStartCode(data + behind, len - behind);
      size = (next < 0 ? len : behind + static_cast<uint32_t>(next)) - at;
    }
    uint8_t* payload = data + payload_at;
    if (enc_type == 17) {
      // Fewer than 16 bytes: nothing to decrypt without leaving the unit.
      if (payload_length >= 16) DecryptShort(payload, key);
    } else {
      DIZA_AESLIB_decrypt(payload, payload_length, &schedule);
    }
    list[count++] =
        _DIZA_ENCRYPT_NALU_{data + at, size, field, static_cast<uint32_t>(field_size) + 1};
    at += size;
  }
  return static_cast<int32_t>(DIZAProcessEncryptFrame(data, len, count, list));
}

uint32_t DIZAProcessEncryptFrame(uint8_t* data, uint32_t /*unused*/, uint32_t count,
                                 const _DIZA_ENCRYPT_NALU_* list) {
  uint32_t out = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const _DIZA_ENCRYPT_NALU_& u = list[i];
    // Units lie in order, so the write position never passes the read one.
    memmove(data + out, u.data, u.header);
    out += u.header;
    // Cannot go below zero for lists built above, because their size reaches at least the end of
    // the payload. Size 40, header 6 and removed 3 leave 31 bytes, so the unit shrinks to 37.
    const uint32_t rest = u.size - u.header - u.removed;
    memmove(data + out, u.data + u.header + u.removed, rest);
    out += rest;
  }
  return out;
}
