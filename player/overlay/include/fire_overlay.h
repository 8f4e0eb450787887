// Fire and ship detection packs as the intelligent-data decoder keeps them (raw bytes of the
// frame's record, little-endian, read by offset), and the state the private-data renderer keeps
// for drawing them.
#ifndef QV_PLAYER_OVERLAY_FIRE_OVERLAY_H_
#define QV_PLAYER_OVERLAY_FIRE_OVERLAY_H_

#include <stdint.h>

#include <vector>

// Fire pack (668 bytes).
#define FIRE_PACK_SIZE 668
#define FIRE_POINT_COUNT 0  // byte
#define FIRE_HIDE_TEXT 1    // byte: 1 hides the texts in modes 2 and 3
#define FIRE_COLOR_A 2      // ARGB1555
#define FIRE_COLOR_B 4      // ARGB1555
#define FIRE_TEXT_COLOR 6   // ARGB1555
#define FIRE_FONT_SCALE 8   // byte, in eighths
#define FIRE_LANGUAGE 9     // byte: 1 English
#define FIRE_DISTANCE 12    // int32 metres, -1 none
#define FIRE_MODE 16        // uint32
#define FIRE_POINTS 20      // first point
#define FIRE_POINT_SIZE 28  // select byte, -, max temperature u16, 2 fractions, 4 box floats
#define FIRE_MAX_POINTS 10

// Ship pack (1460 bytes).
#define SHIP_PACK_SIZE 1460
#define SHIP_MODE 0           // uint32
#define SHIP_COLORS 4         // region, line normal, line alarm, ship normal, ship alarm (u16)
#define SHIP_LINE 16          // two points (4 floats)
#define SHIP_REGION_COUNT 32  // uint32
#define SHIP_REGION 36        // 10 points (floats)
#define SHIP_COUNT 116        // byte
#define SHIP_SHIPS 120        // alarm byte, 3 spare, box (4 floats)
#define SHIP_SHIP_SIZE 20
#define SHIP_MAX_SHIPS 20
#define SHIP_MAX_REGION 10

// Second ship pack (3880 bytes).
#define SHIP2_PACK_SIZE 3880
#define SHIP2_CUSTOM 0  // byte: non-zero, the pack's colours
#define SHIP2_COLORS 4  // region, line normal, line alarm, ship normal, alarm 1, alarm 2
#define SHIP2_LINES 16  // 16 of: enabled, alarm, 2 spare, two points (4 floats)
#define SHIP2_LINE_SIZE 20
#define SHIP2_MAX_LINES 16
#define SHIP2_REGION_COUNT 336  // uint32
#define SHIP2_REGION 340        // 10 points (floats)
#define SHIP2_COUNT 420         // byte
#define SHIP2_SHIPS 424         // id u32, alarm, select, flags, spare, box (4 floats)
#define SHIP2_SHIP_SIZE 24
#define SHIP2_MAX_SHIPS 100

static_assert(FIRE_POINTS + FIRE_MAX_POINTS * FIRE_POINT_SIZE <= FIRE_PACK_SIZE, "fire pack");
static_assert(SHIP_SHIPS + SHIP_MAX_SHIPS * SHIP_SHIP_SIZE <= SHIP_PACK_SIZE, "ship pack");
static_assert(SHIP2_SHIPS + SHIP2_MAX_SHIPS * SHIP2_SHIP_SIZE <= SHIP2_PACK_SIZE, "ship pack 2");

struct FireShipState {
  struct ShipAlarm {
    uint32_t id;
    uint32_t alarm;
    uint32_t stamp;
  };
  // The intelligent-video step's copies, replaced by the frames it draws with a record.
  std::vector<uint8_t> fire, ship, ship2;
  ShipAlarm alarms[SHIP2_MAX_SHIPS] = {};
  uint32_t alarm_count = 0;
};

#endif  // QV_PLAYER_OVERLAY_FIRE_OVERLAY_H_
