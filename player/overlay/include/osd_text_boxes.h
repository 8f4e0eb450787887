// The on-screen text boxes a type-9 private block carries: the block is the record itself (the
// decoder keeps its first 4,448 bytes), a count byte and up to 37 boxes of 120 bytes.
#ifndef QV_PLAYER_OVERLAY_OSD_TEXT_BOXES_H_
#define QV_PLAYER_OVERLAY_OSD_TEXT_BOXES_H_

#include <stdint.h>

#define OSD_MAX_TEXT_BOXES 37
#define OSD_TEXT_BYTES 60

typedef struct _OSD_TEXT_BOX_ {
  uint8_t background;  // non-zero: the text sits on its background colour
  uint8_t reserved0[3];
  float background_color[4];  // red, green, blue, opacity in [0, 1]
  float left, top;            // normalised to the window
  float width_factor;         // glyph width as a share of the window width
  float height_factor;        // glyph height as a share of the window height
  float text_color[4];
  char text[OSD_TEXT_BYTES];  // GB2312, ended by a zero or by its 60 bytes
  uint8_t reserved1[8];
} OSD_TEXT_BOX;

typedef struct _OSD_TEXT_BOXES_ {
  uint8_t count;
  uint8_t reserved[7];
  OSD_TEXT_BOX boxes[OSD_MAX_TEXT_BOXES];
} OSD_TEXT_BOXES;

static_assert(sizeof(OSD_TEXT_BOX) == 120, "text box");
static_assert(sizeof(OSD_TEXT_BOXES) == 4448, "type-9 record");

#endif  // QV_PLAYER_OVERLAY_OSD_TEXT_BOXES_H_
