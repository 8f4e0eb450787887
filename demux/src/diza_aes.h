// Frame decryption of the demux handle. Two layouts: NAL units encrypted in
// place behind their start codes (encryption types 1, 2, 3), and units
// whose encrypted payload follows a variable-length length field that is
// removed after decryption (types 17, 18, 19). Types 1 and 17 decrypt one
// 16-byte block with AES-128 shortened to 3 rounds and the raw key: a
// format-bound obfuscation that serves these frames only. Types 2/18 are
// AES-128, 3/19 AES-256, in ECB over whole blocks, at most 4096 bytes of a
// unit.
#ifndef QV_DEMUX_SRC_DIZA_AES_H_
#define QV_DEMUX_SRC_DIZA_AES_H_

#include <stdint.h>

#include "diza_stream_helpers.h"

#define DIZA_AES_MAX_BYTES 4096

typedef struct AES256_KEY_ST {
  uint32_t rd_key[4 * 15];
  int32_t rounds;  // 0: no schedule
} AES256_KEY_ST;

// Key schedules of the standard cipher (128, 192 or 256 bits); other sizes
// return -1 and leave an empty schedule.
int32_t DIZA_AES_set_encrypt_key(const uint8_t* key, int32_t bits, AES256_KEY_ST* schedule);
int32_t DIZA_AES_set_decrypt_key(const uint8_t* key, int32_t bits, AES256_KEY_ST* schedule);
void DIZA_AES256_decrypt(const uint8_t* in, uint8_t* out, const AES256_KEY_ST* schedule);
// ECB in place over min(len / 16, 256) whole blocks.
void DIZA_AESLIB_decrypt(uint8_t* buf, uint32_t len, const AES256_KEY_ST* schedule);
// The AES-128 schedule up to round `rounds`: (rounds + 1) x 16 bytes.
void DIZA_AESLIB_expand_key(const uint8_t* key16, uint32_t rounds, uint8_t* round_keys);
// AES-128 inverse cipher shortened to `rounds` (1 to 10) rounds, in place
// over the whole blocks of the first min(len, 4096) bytes.
void DIZA_AES_decrypt_128(uint8_t* buf, uint32_t len, const uint8_t* key16, uint32_t rounds);

// In place, types 1, 2, 3 (and 17, 18, 19 as 1, 2, 3); the length does not
// change. key: 32 bytes (a 16-byte key in the first half).
int32_t DIZAAESDecryptFrame(uint8_t* data, uint32_t len, uint32_t codec, uint32_t enc_type,
                            const uint8_t* key);
// Types 17, 18, 19: decrypts and re-packs the frame in its buffer; returns
// the new length or a negative code.
int32_t DIZAAESDEcrpytFrameCom(uint8_t* data, uint32_t len, uint32_t codec, uint32_t enc_type,
                               const uint8_t* key);

// One unit of the length-prefixed layout: the bytes from `header` on lose
// `removed` bytes (the length field and the byte after it).
typedef struct _DIZA_ENCRYPT_NALU_ {
  uint8_t* data;
  uint32_t size;
  uint32_t header;
  uint32_t removed;
} _DIZA_ENCRYPT_NALU_;

// Compacts the frame: each unit keeps its start code and NAL header and
// loses its length field and the byte after it. Returns the new length.
uint32_t DIZAProcessEncryptFrame(uint8_t* data, uint32_t unused, uint32_t count,
                                 const _DIZA_ENCRYPT_NALU_* list);

namespace qv::demux {
// Test hook: 1 forces the plain kernels even where AES-NI is there.
void DizaAesForcePlain(bool plain);
bool DizaAesUsesNi();
}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_DIZA_AES_H_
