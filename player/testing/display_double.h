// The video display's stand-in for the renderer module's video slot, until the display joins
// the module: one real frame queue; a picture is "shown" by handing its frame information to the
// registered display callback. Audio goes through the module's real audio renderer.
#ifndef QV_PLAYER_TESTING_DISPLAY_DOUBLE_H_
#define QV_PLAYER_TESTING_DISPLAY_DOUBLE_H_

#include "irenderer.h"
#include "mp_modules.h"

class CMPManager;

// The maker the renderer module takes for its video slot (RendererSetVideoDisplayMaker).
IRenderer* MPMakeDisplayDouble(CRenderer* renderer, CMPManager* owner, void* view, int port);

// Installs the stand-in as the video slot of every renderer module made from now on.
void MPUseDisplayDouble();

#endif  // QV_PLAYER_TESTING_DISPLAY_DOUBLE_H_
