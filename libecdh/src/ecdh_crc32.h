// CRC-32 of IEEE 802.3 (reflected, initial value and final inversion all
// ones; the value zlib's crc32 gives), over which package tags are made.
#ifndef LIBECDH_SRC_ECDH_CRC32_H_
#define LIBECDH_SRC_ECDH_CRC32_H_

#include <stddef.h>
#include <stdint.h>

// An empty range gives 0.
uint32_t tolmi_ecdh_crc32(const uint8_t* data, size_t length);

#endif  // LIBECDH_SRC_ECDH_CRC32_H_
