// The SR_* C API: every call finds its port, holds the port's mutex and forwards to the
// handle's render manager.
#include "sr_api.h"

#include "port_table.h"
#include "render_log.h"

namespace {

// SR_GetSDKVersion hands out this pointer itself, so callers receive static storage that they must
// neither free nor write to.
constexpr const char* kVersion = "V2.2.0.20,build20230414_svn81101";

// Looks the handle up, holds its port's mutex for the call and runs `body` on the manager.
template <typename Body>
int PortChecked(void* handle, Body&& body) {
  // PortChecked goes from handle to port, from port to mutex, and only then to the manager. A body
  // that reaches the back end therefore runs with the port locked from start to end.
  CRenderPortToHandle& ports = RenderPorts();
  const int port = ports.HandleToPort(handle);
  // One unsigned comparison covers both bad cases: a port of -1 becomes 4294967295 and fails the
  // test just as an index past the last port does.
  if (static_cast<unsigned>(port) >= kRenderPortCount) return SR_ERR_HANDLE;
  // The mutex is recursive, so a draw callback may make a locked call on its own handle from the
  // displaying thread without blocking itself. Calls on this port from other threads wait.
  CSRLock lock(ports.PortMutex(port));
  // The manager is fetched after the lock is held because SR_DestroyHandle frees the port under
  // this same mutex. A null pointer here means there is nothing left to call.
  CSRManager* manager = ports.PortToHandle(port);
  if (manager == nullptr) return SR_ERR_HANDLE;
  return body(manager);
}

// The drawing calls run inside a draw callback, while SR_Display holds the port's mutex, so
// they take only the table mutex: enough to refuse a handle that is not a live manager.
template <typename Body>
int Drawing(void* handle, Body&& body) {
  // A null handle is refused before the table is consulted. There is no range test on the port as
  // in PortChecked, so an unknown handle has to come back from PortToHandle as null.
  if (handle == nullptr) return SR_ERR_HANDLE;
  CRenderPortToHandle& ports = RenderPorts();
  CSRManager* manager = ports.PortToHandle(ports.HandleToPort(handle));
  if (manager == nullptr) return SR_ERR_HANDLE;
  return body(manager);
}

// The macro expects a variable named `handle` in the calling function and at least one argument
// after the method name. The member pointer names the interface method, and since those methods
// are virtual the call lands in whichever back end SR_Init chose.
#define SR_FORWARD(method, ...) \
  PortChecked(handle, [&](CSRManager* m) { return m->Forward(&CSRRender::method, __VA_ARGS__); })

}  // namespace

extern "C" {

// The handle given to the caller is the manager pointer of the port just taken. It has no back end
// yet, so forwarded calls answer SR_ERR_ORDER until SR_Init succeeds in creating one. A null
// return means that no port could be taken.
void* SR_CreateHandle(void) {
  CRenderPortToHandle& ports = RenderPorts();
  int port = -1;
  if (!ports.GetPort(&port)) return nullptr;
  CSRLock lock(ports.PortMutex(port));
  return ports.PortToHandle(port);
}

int SRRenderPortsInUse(void) { return RenderPorts().InUse(); }

// Destruction waits for the port's mutex, so an upload or display running on another thread
// finishes before the port is freed.
int SR_DestroyHandle(void* handle) {
  CRenderPortToHandle& ports = RenderPorts();
  const int port = ports.HandleToPort(handle);
  if (static_cast<unsigned>(port) >= kRenderPortCount) return SR_ERR_HANDLE;
  // The guard unlocks after FreePort returns, so the port's mutex has to outlive the manager that
  // FreePort gives up.
  CSRLock lock(ports.PortMutex(port));
  ports.FreePort(port);
  return SR_OK;
}

// This goes to the manager's own Init, not through Forward, because Forward refuses calls while no
// back end exists and this is the call that creates it.
int SR_Init(void* handle, tagSRPixelFormat format, tagSRRenderEngine engine) {
  return PortChecked(handle, [&](CSRManager* m) { return m->Init(format, engine); });
}

int SR_AddSubPort(void* handle, int* subPort, void* layer, tagSRDisplayEffect effect) {
  return SR_FORWARD(AddSubPort, subPort, layer, effect);
}

// The interface's default for this method returns SR_OK, so success from a back end that does not
// override it does not show that the mode changed.
int SR_SetRenderMode(void* handle, int subPort, tagSRDisplayEffect effect, bool renderToTarget) {
  return SR_FORWARD(SetRenderMode, subPort, effect, renderToTarget);
}

int SR_DelSubPort(void* handle, int subPort) { return SR_FORWARD(DelSubPort, subPort); }

int SR_UpdateFrameData(void* handle, uint8_t* data, int width, int height, tagSRCropInfo* crop,
                       tagSRSpliceParam* splice, void* subPortRef) {
  // The upload passes through the manager, which remembers the result: after a failure SR_Display
  // is refused until a later upload succeeds.
  return PortChecked(handle, [&](CSRManager* m) {
    return m->UpdateFrameData(data, width, height, crop, splice, subPortRef);
  });
}

// The port's mutex stays held for the whole display, draw callbacks included. A slow callback
// therefore delays every locked call that other threads make on this handle.
int SR_Display(void* handle, int subPort) {
  return PortChecked(handle, [&](CSRManager* m) { return m->Display(subPort); });
}

int SR_SetDisplayRect(void* handle, int subPort, tagSRRectF* rect, tagSRSetRectType type) {
  return SR_FORWARD(SetDisplayRect, subPort, rect, type);
}

// `user` travels beside the callback untouched by this layer, so whatever it points to has to stay
// valid for as long as the callback is registered.
int SR_SetCallBack(void* handle, int subPort, SRDrawCallBack callback, void* user,
                   tagSRCallBackType type) {
  return SR_FORWARD(SetCallBack, subPort, callback, user, type);
}

// The arguments are ignored, so even a null handle gets SR_ERR_SUPPORT here and not SR_ERR_HANDLE.
int SR_SetVerticalSync(void*, bool) { return SR_ERR_SUPPORT; }

int SR_SetAntialias(void* handle, int subPort, bool on) {
  return SR_FORWARD(SetAntialias, subPort, on);
}

// This does not take the port's mutex and relies on the display around it for exclusion, so it
// belongs inside a draw callback.
int SR_DrawLines(void* handle, int subPort, tagSRPointF* points, int count, bool closed,
                 tagSRColorF* color, int lineWidth, bool fill) {
  return Drawing(handle, [&](CSRManager* m) {
    return m->Forward(&CSRRender::DrawLines, subPort, points, count, closed, color, lineWidth,
                      fill);
  });
}

int SR_DrawLinesEx(void* handle, int subPort, tagSRLineParam* lines, int count, int points,
                   bool fill) {
  // Unlike the other drawing calls this one uses a manager method, which checks the sub-port range
  // before it forwards.
  return Drawing(
      handle, [&](CSRManager* m) { return m->DrawLinesEx(subPort, lines, count, points, fill); });
}

// Setting the font path is a locked call although drawing text is not, so from another thread it
// waits until a running display has ended.
int SR_SetFontPath(void* handle, int subPort, const char* path) {
  return SR_FORWARD(SetFontPath, subPort, path);
}

int SR_DrawFont(void* handle, int subPort, wchar_t* text, tagSRPointF* position, tagSRColorF* color,
                int glyphWidth, int glyphHeight, bool background, tagSRColorF* backgroundColor,
                float value) {
  return Drawing(handle, [&](CSRManager* m) {
    return m->Forward(&CSRRender::DrawFont, subPort, text, position, color, glyphWidth, glyphHeight,
                      background, backgroundColor, value);
  });
}

int SR_DrawFontEx(void* handle, int subPort, tagSRFontParam* fonts, int count) {
  return Drawing(handle, [&](CSRManager* m) {
    return m->Forward(&CSRRender::DrawFontEx, subPort, fonts, count);
  });
}

int SR_DrawImage(void* handle, int subPort, uint8_t* pixels, int width, int height,
                 tagSRRectF* target, tagSRPixelFormat format, float alpha) {
  return Drawing(handle, [&](CSRManager* m) {
    return m->Forward(&CSRRender::DrawImage, subPort, pixels, width, height, target, format, alpha);
  });
}

// No count comes with `rects`, so how many rectangles are read is the back end's rule and the
// caller has to supply at least that many.
int SR_DrawMosaic(void* handle, int subPort, tagSRRectF* rects, int blockSize) {
  return Drawing(handle, [&](CSRManager* m) {
    return m->Forward(&CSRRender::DrawMosaic, subPort, rects, blockSize);
  });
}

int SR_SetFishParam(void* handle, int subPort, tagSRFishParam* param) {
  return SR_FORWARD(SetFishParam, subPort, param);
}
int SR_GetFishParam(void* handle, int subPort, tagSRFishParam* param) {
  return SR_FORWARD(GetFishParam, subPort, param);
}
int SR_SetPTZPort(void* handle, int ptzSubPort) { return SR_FORWARD(SetPTZPort, ptzSubPort); }
int SR_GetPTZPort(void* handle, float x, float y, int* subPort) {
  return SR_FORWARD(GetPTZPort, x, y, subPort);
}
int SR_SetPTZColor(void* handle, int subPort, tagSRColorF* color) {
  return SR_FORWARD(SetPTZColor, subPort, color);
}
int SR_GetPTZColor(void* handle, int subPort, tagSRColorF* color) {
  return SR_FORWARD(GetPTZColor, subPort, color);
}
int SR_SetPTZDisplayMode(void* handle, tagSRPTZDisplayMode mode) {
  return SR_FORWARD(SetPTZDisplayMode, mode);
}
int SR_SetViewParam(void* handle, int subPort, tagSRViewType view, float value) {
  return SR_FORWARD(SetViewParam, subPort, view, value);
}
int SR_GetViewParam(void* handle, int subPort, tagSRViewType view, float* value) {
  return SR_FORWARD(GetViewParam, subPort, view, value);
}
int SR_GetSpecialViewParam(void* handle, int subPort, tagSRSpecialViewType special,
                           tagSRViewType view, float* value) {
  return SR_FORWARD(GetSpecialViewParam, subPort, special, view, value);
}
int SR_SetImagePostProcess(void* handle, int subPort, tagSRPostProcType type, float value) {
  return SR_FORWARD(SetImagePostProcess, subPort, type, value);
}
int SR_GetImagePostProcess(void* handle, int subPort, tagSRPostProcType type, float* value) {
  return SR_FORWARD(GetImagePostProcess, subPort, type, value);
}

// No handle and no lock are needed, so the version can be read before a handle is created.
int SR_GetSDKVersion(const char** version) {
  if (version == nullptr) return SR_ERR_PARAM;
  *version = kVersion;
  return SR_OK;
}

// Call this before SR_CaptureScreen: that call receives a bare pointer without a length, so the
// buffer must already be large enough for the capture.
int SR_GetCaptureSize(void* handle, int subPort, int* width, int* height, int* bytes) {
  return SR_FORWARD(GetCaptureSize, subPort, width, height, bytes);
}
int SR_CaptureScreen(void* handle, int subPort, uint8_t* buffer) {
  return SR_FORWARD(CaptureScreen, subPort, buffer);
}
int SR_SetRenderState(void* handle, int subPort, tagSRRenderStateType state, float value) {
  return SR_FORWARD(SetRenderState, subPort, state, value);
}
int SR_Set3DModelParam(void* handle, int subPort, tagSR3DModelParam param, float value) {
  return SR_FORWARD(Set3DModelParam, subPort, param, value);
}
int SR_SetAnimation(void* handle, int subPort, tagSRAnimationType type, int step, int steps) {
  return SR_FORWARD(SetAnimation, subPort, type, step, steps);
}
// A back end that does not override this answers SR_ERR_SUPPORT, as do SR_SetWndResolution and
// SR_SetIOSFlutterFlag.
int SR_GetHWDTexture(void* handle, unsigned* texture) { return SR_FORWARD(GetHWDTexture, texture); }
int SR_SetWndResolution(void* handle, int subPort, int width, int height) {
  return SR_FORWARD(SetWndResolution, subPort, width, height);
}
int SR_SetPixelFormatTranslation(void* handle, tagSRPixelFormat format) {
  return SR_FORWARD(SetPixelFormatTranslation, format);
}
int SR_SetIOSFlutterFlag(void* handle) {
  // Written out in full because SR_FORWARD places a comma after the method name and so cannot
  // serve a method without arguments.
  return PortChecked(handle,
                     [&](CSRManager* m) { return m->Forward(&CSRRender::SetIOSFlutterFlag); });
}

// The log functions take no handle and answer 1 for success and 0 for failure, unlike the SR_
// codes returned by the render calls.
int SR_RegisterLogCallBack(SRLogCallBack callback, void* user) {
  VIRAV_LOG::LogWrapper* log = VIRAV_LOG::LogWrapper::GetInstance();
  if (log == nullptr) return 0;
  // The level is set before the callback, so the new callback does not start out under whatever
  // level was in force earlier.
  log->SetLevelSwitch(0);
  log->SetCallback(callback, user);
  return 1;
}

int SR_OpenDebugLogByCB(int levelSwitch, SRLogCallBack callback, void* user) {
  // Levels 0 to 4 pass. Both 5 and -1 return 0 here, before the log is touched.
  if (static_cast<unsigned>(levelSwitch) > 4) return 0;
  VIRAV_LOG::LogWrapper* log = VIRAV_LOG::LogWrapper::GetInstance();
  if (log == nullptr) return 0;
  log->SetLevelSwitch(levelSwitch);
  log->SetCallback(callback, user);
  return 1;
}

int SR_OpenDebugLogByFile(int fileMode, bool enable, int levelSwitch, const char* pathPrefix,
                          int fileSize) {
  // All three numbers are checked before the log is changed: mode 0 or 1, level 0 to 4, and a size
  // that may be zero but not negative.
  if (static_cast<unsigned>(fileMode) > 1 || static_cast<unsigned>(levelSwitch) > 4 ||
      fileSize < 0) {
    return 0;
  }
  VIRAV_LOG::LogWrapper* log = VIRAV_LOG::LogWrapper::GetInstance();
  if (log == nullptr) return 0;
  // The level is already changed when the file settings are applied, so it stays changed even if
  // SetFileOutParam then fails.
  log->SetLevelSwitch(levelSwitch);
  // SetFileOutParam reports success as 0, and this turns it into the 1 that the log functions
  // return.
  return log->SetFileOutParam(fileMode, enable, pathPrefix, fileSize) == 0 ? 1 : 0;
}

}  // extern "C"
