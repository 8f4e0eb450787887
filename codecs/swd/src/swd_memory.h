// Buffers of the decode manager and its wrappers: the wanted size plus 136
// bytes, used from the first 128-byte boundary at least 8 bytes in, with the
// allocation's own address kept in the 8 bytes below the usable pointer.
#ifndef QV_CODECS_SWD_SRC_SWD_MEMORY_H_
#define QV_CODECS_SWD_SRC_SWD_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

namespace qv::swd {

// Null for a size of 0 or when memory is refused.
uint8_t* AlignedAlloc(size_t size);
// The same, cleared to zero; fresh pages of a large block stay untouched
// until used.
uint8_t* AlignedAllocZeroed(size_t size);
void AlignedFree(uint8_t* p);

// Rounds up to a multiple of 16.
inline uint64_t Align16(uint64_t v) { return (v + 15) & ~uint64_t{15}; }

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_SWD_MEMORY_H_
