// The back end's private-data renderer (player/overlay).
#ifndef QV_PLAYER_DISPLAY_PRIVATE_RENDERER_H_
#define QV_PLAYER_DISPLAY_PRIVATE_RENDERER_H_

#include "zq_private_renderer.h"

#endif  // QV_PLAYER_DISPLAY_PRIVATE_RENDERER_H_
