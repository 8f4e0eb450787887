// The container engines live in caller memory (GetMemSize, then Create in
// the memory given): one place that sizes, allocates and creates them for
// the demuxers, and keeps nothing when any step fails.
#ifndef QV_DEMUX_SRC_DIZA_ENGINE_MEMORY_H_
#define QV_DEMUX_SRC_DIZA_ENGINE_MEMORY_H_

#include <stdint.h>

#include <memory>
#include <new>

#include "diza_api.h"

namespace qv::demux {

// `size`: the bytes the engine's GetMemSize asked for, negative when it
// refused the parameters (0x8000000B). `create(memory, handle)` builds the
// engine in the memory, true on success (else 0x8000000B); 0x80000003 when
// the memory cannot be had.
template <typename CreateFn>
int32_t CreateEngineInMemory(int64_t size, std::unique_ptr<uint64_t[]>* memory, void** handle,
                             CreateFn create) {
  *handle = nullptr;
  memory->reset();
  if (size < 0) return DIZA_E_CORE;
  memory->reset(new (std::nothrow) uint64_t[(static_cast<uint64_t>(size) + 7) / 8]);
  if (!*memory) return DIZA_E_MEMORY;
  if (!create(static_cast<void*>(memory->get()), handle)) {
    memory->reset();
    *handle = nullptr;
    return DIZA_E_CORE;
  }
  return DIZA_OK;
}

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_DIZA_ENGINE_MEMORY_H_
