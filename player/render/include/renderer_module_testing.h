// Test views of the renderer module: a slot's proxy, and the calls the video slot's recording
// proxy received (the video display's place until the display joins the module).
#ifndef QV_PLAYER_RENDER_RENDERER_MODULE_TESTING_H_
#define QV_PLAYER_RENDER_RENDERER_MODULE_TESTING_H_

#include <string>
#include <vector>

#include "irenderer.h"
#include "mp_modules.h"

// The proxy of a stream slot, or null.
IRenderer* RendererSlotProxy(CRenderer* renderer, int stream);
// Every call of `name` a recording proxy received, in order, with its arguments as numbers
// (pointers as addresses); empty for another proxy.
std::vector<std::vector<double>> RecordedCalls(IRenderer* proxy, const std::string& name);
// The names of every call a recording proxy received, in order; empty for another proxy.
std::vector<std::string> RecordedOrder(IRenderer* proxy);
// Process-wide: audio slots made from now on hold a recording proxy instead of the audio
// renderer.
void RendererRecordAudioSlot(bool on);
// The view a recording proxy was made with.
void* RecordedView(IRenderer* proxy);

#endif  // QV_PLAYER_RENDER_RENDERER_MODULE_TESTING_H_
