// PrivateDataDisplay: the drawing layer of the private-data renderer. It turns lines, polygons,
// texts and pictures into render-library calls (SR_DrawLines, SR_DrawFont, SR_DrawImage) on one
// render handle and sub-port: pixel coordinates are normalised by the window resolution, GB2312
// text becomes Unicode code points, and render-library statuses become player statuses.
#ifndef QV_PLAYER_OVERLAY_PRIVATE_DATA_DISPLAY_H_
#define QV_PLAYER_OVERLAY_PRIVATE_DATA_DISPLAY_H_

#include <stdint.h>

#include "idisplay.h"
#include "sr_api.h"

typedef struct tagVRPoint {
  float fX, fY;
} tagVRPoint;

// Normalised to the window; a text is placed by its top-left corner.
typedef struct tagVRRectF {
  float fTop, fBottom, fLeft, fRight;
} tagVRRectF;

// The render-library calls the layer makes; tests put a recording double in.
struct PrivateDrawApi {
  int (*draw_lines)(void* handle, int sub_port, tagSRPointF* points, int count, bool closed,
                    tagSRColorF* color, int width, bool fill);
  int (*draw_font)(void* handle, int sub_port, wchar_t* text, tagSRPointF* position,
                   tagSRColorF* color, int glyph_width, int glyph_height, bool background,
                   tagSRColorF* background_color, float angle);
  int (*draw_image)(void* handle, int sub_port, uint8_t* pixels, int width, int height,
                    tagSRRectF* target, tagSRPixelFormat format, float alpha);
};
// Null puts the render library back.
void SetPrivateDrawApiForTest(const PrivateDrawApi* api);

class IPrivateDataDisplay {
 public:
  virtual ~IPrivateDataDisplay() = default;
  virtual int SetWindowResolution(uint32_t width, uint32_t height) = 0;
  virtual int DrawLine(tagVRPoint* p1, tagVRPoint* p2, tagVRPoint* p3, tagVRPoint* p4,
                       tagVRColor* color, int width, int a, int b, int c) = 0;
  virtual int DrawFont(tagVRRectF* rect, const char* text, int width, int height, tagVRColor* color,
                       int gb2312, int background, tagVRColor* background_color) = 0;
  virtual int DrawPicture(uint8_t* pixels, int width, int height, tagSRRectF* rect,
                          tagSRPixelFormat format, float opacity) = 0;
  virtual int DrawPolygon(tagVRPoint** points, int count, int fill, tagVRColor* color,
                          int width) = 0;
};

class PrivateDataDisplay : public IPrivateDataDisplay {
 public:
  static constexpr int kCodePoints = 256;
  static constexpr int kMaxPolygonPoints = 64;

  PrivateDataDisplay(int port, int value, void* render, int sub_port);
  ~PrivateDataDisplay() override;

  int SetWindowResolution(uint32_t width, uint32_t height) override;
  // a and b set: p1 to p2, normalised. Otherwise p1 to p4, in pixels (normalised with c).
  int DrawLine(tagVRPoint* p1, tagVRPoint* p2, tagVRPoint* p3, tagVRPoint* p4, tagVRColor* color,
               int width, int a, int b, int c) override;
  int DrawFont(tagVRRectF* rect, const char* text, int width, int height, tagVRColor* color,
               int gb2312, int background, tagVRColor* background_color) override;
  int DrawPicture(uint8_t* pixels, int width, int height, tagSRRectF* rect, tagSRPixelFormat format,
                  float opacity) override;
  // Points in pixels; at most kMaxPolygonPoints.
  int DrawPolygon(tagVRPoint** points, int count, int fill, tagVRColor* color, int width) override;

  const uint32_t* code_points() const { return code_points_; }
  int value() const { return value_; }

 private:
  int port_;
  int value_;
  void* render_;
  int sub_port_;
  uint32_t code_points_[kCodePoints];
  char converted_[256];
  uint32_t window_width_ = 0, window_height_ = 0;
};

// One UTF-8 sequence: its length (0 for none) and the code point in *out.
int utf(const uint8_t* bytes, uint32_t* out);
// Code points up to a zero byte or a bad sequence, then a 0 (when `out` is given; it needs
// room for them all); returns the count.
int Strutf(const uint8_t* bytes, uint32_t* out);

#endif  // QV_PLAYER_OVERLAY_PRIVATE_DATA_DISPLAY_H_
