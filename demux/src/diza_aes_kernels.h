// Block kernels behind the frame decryption: the plain inverse cipher (the
// reference) and the AES-NI one beside it, bit-identical.
#ifndef QV_DEMUX_SRC_DIZA_AES_KERNELS_H_
#define QV_DEMUX_SRC_DIZA_AES_KERNELS_H_

#include <stdint.h>

namespace qv::demux {

// Decrypts `blocks` 16-byte blocks in place with the inverse cipher of
// `rounds` rounds; round_keys holds rounds + 1 keys of 16 bytes in the
// cipher's byte order.
using AesDecryptBlocks = void (*)(uint8_t* buf, uint32_t blocks, const uint8_t* round_keys,
                                  uint32_t rounds);

void AesDecryptBlocksPlain(uint8_t* buf, uint32_t blocks, const uint8_t* round_keys,
                           uint32_t rounds);
void AesDecryptBlocksNi(uint8_t* buf, uint32_t blocks, const uint8_t* round_keys, uint32_t rounds);
bool CpuHasAesNi();

// The forward S-box (the key schedule needs it).
const uint8_t* AesSbox();

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_DIZA_AES_KERNELS_H_
