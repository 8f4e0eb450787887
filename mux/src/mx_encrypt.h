// Payload encryption of the PS and RTP muxers: the start of each NAL unit
// (or of the whole frame for codecs without NAL units) is encrypted in place
// behind a clear prefix that keeps start codes and stream headers readable.
// AES in ECB over whole blocks, without IV or integrity, and type 1 is
// AES-128 cut to 3 rounds: an obfuscation kept because receivers of the
// format expect exactly these bytes, not a protection of the content.
#ifndef QV_MUX_SRC_MX_ENCRYPT_H_
#define QV_MUX_SRC_MX_ENCRYPT_H_

#include <stdint.h>

#include "mx_helpers.h"

#define MX_KIND_VIDEO 1
#define MX_KIND_AUDIO 2
#define MX_KIND_PRIVATE 3
// Video whose units travel without their start codes (RTP). The receiver
// puts 4-byte codes back and decrypts an H.265 unit from two bytes after its
// header, so a unit behind a 3-byte code keeps 5 bytes clear, not 6.
#define MX_KIND_VIDEO_BARE 4

// At most this many bytes of a unit are encrypted by the standard ciphers.
#define MX_AES_MAX_BYTES 4096

// An expanded key: round-key words in big-endian order and the round count.
typedef struct _MX_AES_KEY_ {
  uint32_t rd_key[60];
  uint32_t rounds;  // 3, 10, 12 or 14
} MX_AES_KEY;

// 1 when frames of this kind and codec may be encrypted.
uint32_t MxIsSupportEnc(const MX_INPUT_PARAM* param, uint32_t kind);
// The clear prefix of one piece.
uint32_t MxGetEncSkipLen(const MX_INPUT_PARAM* param, uint32_t kind, const uint8_t* piece,
                         uint32_t length);
// The first byte after a JPEG picture's scan header; 0 without one.
uint32_t MXGetMjpegDataPos(const uint8_t* data, uint32_t length);

// Key bytes each cipher needs: 16 for types 1 and 2, 24 for 3, 32 for 4;
// 0 for other types.
uint32_t MxEncKeyBytes(uint32_t encrypt_type);

// Every piece of `info` encrypted in place. `key_length` is what the caller
// stored: a key shorter than the cipher needs gives IMUX_E_ARGUMENT and
// nothing is touched. The expanded key is wiped before returning.
uint32_t MxAesEnc128R3(const MX_INPUT_PARAM* param, MX_FRAME_INFO* info, const uint8_t* key,
                       uint32_t key_length, uint32_t kind);
uint32_t MxAesEncCommon(const MX_INPUT_PARAM* param, MX_FRAME_INFO* info, const uint8_t* key,
                        uint32_t key_length, uint32_t kind);

// Key schedules and single blocks (in place).
void MxAesEnc128R3KeyChange(const uint8_t* key16, MX_AES_KEY* expanded);
void MxAesEnc128R3EncData(uint8_t* block, const MX_AES_KEY* expanded);
// bits: 128, 192 or 256; other values leave an empty schedule (rounds 0).
void MxAesEncCommonKeyChange(const uint8_t* key, uint32_t bits, MX_AES_KEY* expanded);
void MxAesEncCommonEncData(uint8_t* block, const MX_AES_KEY* expanded);

namespace qv::mux {
// Whole blocks in place, by the chosen kernel.
void MxAesEncryptBlocks(uint8_t* buf, uint32_t blocks, const MX_AES_KEY* expanded);
// Test hook: true forces the table kernel even where AES-NI is there.
void MxAesForcePlain(bool plain);
bool MxAesUsesNi();
// The kernels themselves.
void MxAesEncryptBlocksPlain(uint8_t* buf, uint32_t blocks, const MX_AES_KEY* expanded);
void MxAesEncryptBlocksNi(uint8_t* buf, uint32_t blocks, const MX_AES_KEY* expanded);
bool MxCpuHasAesNi();
}  // namespace qv::mux

#endif  // QV_MUX_SRC_MX_ENCRYPT_H_
