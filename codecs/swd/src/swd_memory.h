// Buffers of the decode manager and its wrappers: 128-byte aligned, with the
// allocation's own address and, for a block mapped on its own, its mapped
// length kept in the 16 bytes below the usable pointer.
#ifndef QV_CODECS_SWD_SRC_SWD_MEMORY_H_
#define QV_CODECS_SWD_SRC_SWD_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

namespace qv::swd {

// Null for a size of 0 or when memory is refused.
uint8_t* AlignedAlloc(size_t size);
// The same, cleared to zero; a block of a huge page or more is mapped on its
// own, in huge pages where the system gives them, and its pages stay
// untouched until used.
uint8_t* AlignedAllocZeroed(size_t size);
void AlignedFree(uint8_t* p);

// Rounds up to a multiple of 16.
inline uint64_t Align16(uint64_t v) { return (v + 15) & ~uint64_t{15}; }

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_SWD_MEMORY_H_
