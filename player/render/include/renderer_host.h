// What a host of the renderer module (the port layer, tools) sets and reads beyond the player
// manager's interface.
#ifndef QV_PLAYER_RENDER_RENDERER_HOST_H_
#define QV_PLAYER_RENDER_RENDERER_HOST_H_

#include <stdint.h>

#include "irenderer.h"
#include "mp_modules.h"

// The maker of the video slot's proxy. The video display is not part of the module yet: without
// a maker the slot holds a recording proxy; a host installs its display (or a stand-in) here
// before its first renderer module is made. Process-wide; null brings the recording proxy back.
typedef IRenderer* (*RendererVideoDisplayMaker)(CRenderer* renderer, CMPManager* owner, void* view,
                                                int port);
void RendererSetVideoDisplayMaker(RendererVideoDisplayMaker make);

// The audio slot's play statistics: ms played, underruns, blocks waiting in the renderer, bytes
// waiting in the output and ms of sound dropped to keep up. All 0 (and 0x80000005) while the
// slot holds no audio renderer.
int RendererAudioStatistics(CRenderer* renderer, uint64_t* played_ms, uint64_t* underruns,
                            uint32_t* queued_blocks, uint32_t* queued_bytes,
                            uint64_t* dropped_ms = nullptr);

#endif  // QV_PLAYER_RENDER_RENDERER_HOST_H_
