// PrivateDataDisplay: the drawing layer of the private-data renderer. It turns lines, polygons,
// texts and pictures into render-library calls (SR_DrawLines, SR_DrawFont, SR_DrawImage) on one
// render handle and sub-port: pixel coordinates are normalised by the window resolution, GB2312
// text becomes Unicode code points, and render-library statuses become player statuses.
#ifndef QV_PLAYER_OVERLAY_PRIVATE_DATA_DISPLAY_H_
#define QV_PLAYER_OVERLAY_PRIVATE_DATA_DISPLAY_H_

#include <stdint.h>

#include <vector>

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
// Null puts the render library back. A stand-in gets every call as it is made (no batching).
void SetPrivateDrawApiForTest(const PrivateDrawApi* api);

// Where the layer sends the lines it has collected: several records, one draw. The render
// library draws them in order, each as its own SR_DrawLines would.
struct PrivateBatchApi {
  int (*draw_lines_ex)(void* handle, int sub_port, tagSRLineParam* lines, int count, int points,
                       bool fill);
};
// Installs `api` for the collected lines (after SetPrivateDrawApiForTest); null: no batching.
void SetPrivateBatchApiForTest(const PrivateBatchApi* api);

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
  // Draws what the layer still holds; the caller's drawing ends with it.
  virtual int Flush() = 0;
};

class PrivateDataDisplay : public IPrivateDataDisplay {
 public:
  static constexpr int kCodePoints = 256;
  static constexpr int kMaxPolygonPoints = 64;
  // Lines held before they are drawn anyway, which bounds what one batch allocates.
  static constexpr int kBatchLines = 4096;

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
  // Lines and outlines wait in the layer (they all go in one draw) until a text, a picture, a
  // filled polygon or this call; drawn in the order they came, they give the same pixels.
  int Flush() override;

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

  // Normalised points, then the lines as ranges of them.
  int Draw(tagSRPointF* points, int count, bool closed, const tagSRColorF& color, int width,
           bool fill);
  struct HeldLine {
    size_t first;
    int count;
    bool closed;
    tagSRColorF color;
    int width;
  };
  std::vector<tagSRPointF> held_points_;
  std::vector<HeldLine> held_;
  std::vector<tagSRLineParam> records_;
  std::vector<tagSRColorF> colors_;
};

// One UTF-8 sequence: its length (0 for none) and the code point in *out.
int utf(const uint8_t* bytes, uint32_t* out);
// Code points up to a zero byte or a bad sequence, then a 0 (when `out` is given; it needs
// room for them all); returns the count.
int Strutf(const uint8_t* bytes, uint32_t* out);

#endif  // QV_PLAYER_OVERLAY_PRIVATE_DATA_DISPLAY_H_
