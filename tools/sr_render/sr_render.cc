// sr_render: draws one frame of a YUV file through the render library (one sub-port on a
// headless OpenGL ES context), with overlays drawn from the sub-port's draw callback as a
// display view draws them, and writes what the view shows as a PNG.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/tool_args.h"
#include "common/tool_io.h"
#include "font_manager.h"
#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "platform/image_codec.h"
#include "platform/metal.h"
#include "sr_api.h"

namespace {

constexpr const char* kTool = "sr_render";

// The stream is a parameter because --help prints to stdout, while a bad command line prints to
// stderr and keeps stdout clear for results.
void Usage(FILE* out) {
  fprintf(out,
          "usage: sr_render -i FILE -o out.png [options]\n"
          "       sr_render --dump-system-font FILE\n"
          "  -i FILE            Y4M (4:2:0), or raw frames with --size and --format\n"
          "  -o FILE            the PNG to write\n"
          "  --size WxH         size of raw frames\n"
          "  --format F         raw layout: yv12, i420, nv12 or nv21 (default i420)\n"
          "  --frame N          the frame to draw, from 0 (default 0)\n"
          "  --window WxH       the view's size (default the frame's)\n"
          "  --effect N         display effect of the sub-port (default 0)\n"
          "  --src T,B,L,R      source rectangle, fractions of the picture\n"
          "  --dst T,B,L,R      destination rectangle, fractions of the window\n"
          "  --crop FW,FH,B,L,R,T  the frame is a crop of a FW x FH picture in memory\n"
          "  --rotate D         0, 90, 180 or 270\n"
          "  --flip h|v         mirror horizontally or vertically\n"
          "  --post LIST        brightness=V,contrast=V,saturation=V,hue=V,sharpness=V,blur=N\n"
          "  --direct           draw from the frame's planes (render-to-target off)\n"
          "  --engine E         opengles (engine 6, the default), metal (engine 7 into a\n"
          "                     layer of the Metal-shaped GPU layer) or both: each picture\n"
          "                     through both, the Metal one written as NAME.metal.png, and\n"
          "                     the largest per-channel difference printed\n"
          "fisheye (effects 1 to 9 and 24):\n"
          "  --fish L,R,T,B[,black]  the lens circle's box, fractions of the picture (may\n"
          "                     overhang it); black: blacken outside the circle (effect 1)\n"
          "  --ptz X,Y          PTZ views' position on the circle (fractions of its box)\n"
          "  --range R          PTZ views' range, 0.00001 to 0.6\n"
          "  --angle A          panoramas' wide-scan angle, radians\n"
          "  --subports E,E,... one sub-port per effect, each drawn into its own PNG\n"
          "                     (-o a.png gives a.0.png, a.1.png, ...); the window sub-port\n"
          "                     (effect 1 or 5 to 9) carries the PTZ marks\n"
          "  --marks 1|2        PTZ marks on the window sub-port: squares or outlines\n"
          "  --pick X,Y         print the sub-port whose mark holds (X,Y) of the window\n"
          "3D effects (10, 13 to 22; the mesh is drawn for RGBA, the default):\n"
          "  --pitch A, --yaw A, --zoom Z  view values (radians; the camera's scale)\n"
          "  --model H,R        cylinder height and radius (effects 13, 14)\n"
          "  --anim TYPE:STEP/COUNT  draw one step of a transition (types 1, 2 on effects\n"
          "                     18, 19; 3 to 8 on effects 20, 21)\n"
          "  --anim-all TYPE:COUNT DIR  draw every step 0..COUNT into DIR/animTYPE_STEP.png\n"
          "  --capture          write SR_CaptureScreen's picture instead of the view\n"
          "overlays, drawn in this order from the sub-port's draw callback:\n"
          "  --mosaic T,B,L,R:SIZE  pixelate the rectangle (fractions of the video) in\n"
          "                     SIZE x SIZE-pixel blocks\n"
          "  --image FILE:T,B,L,R:ALPHA[:yv12|rgb565|rgba]  blend a picture into the\n"
          "                     rectangle: a PNG (sent as RGBA or packed to RGB565) or a\n"
          "                     4:2:0 Y4M (sent as YV12)\n"
          "  --block \"x,y x,y x,y ...:RRGGBBAA\"  a filled convex polygon (repeatable;\n"
          "                     all in one call)\n"
          "  --line \"x,y x,y ...:RRGGBBAA:WIDTH[:closed]\"  a polyline (repeatable; all in\n"
          "                     one call)\n"
          "  --text \"TEXT:x,y:W,H:RRGGBBAA[:bg=RRGGBBAA][:angle=D]\"  UTF-8 text at x,y\n"
          "                     (fractions of the window) in W x H-pixel glyphs (repeatable;\n"
          "                     all in one call)\n"
          "  --font FILE        the texts' font file (default: the system font)\n"
          "  --dump-system-font FILE  write the font file rebuilt from the system font (the\n"
          "                     family is QV_SYSTEM_FONT's first installed one) and stop\n"
          "  -v                 print the render log\n"
          "  --quiet            no summary line\n"
          "  --help             this text\n");
}

void PrintLog(int port, int level, int, const char* text, int error) {
  fprintf(stderr, "%s: log port %d level %d error %d: %s\n", kTool, port, level, error, text);
}

bool ParseSize(const char* text, int* w, int* h) {
  // The upper bound keeps later products small: 16384 x 16384 x 4 bytes is 2^30, which still fits
  // an int. The outputs may have been written even when this returns false.
  return sscanf(text, "%dx%d", w, h) == 2 && *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}

bool ParseRect(const char* text, tagSRRectF* r) {
  char tail = 0;
  // The %c converts only if something follows the fourth number, so a count of exactly 4 means the
  // whole text was used. The order is top, bottom, left, right.
  return sscanf(text, "%f,%f,%f,%f%c", &r->fTop, &r->fBottom, &r->fLeft, &r->fRight, &tail) == 4;
}

// "RRGGBBAA" as colour fractions.
bool ParseColour(const std::string& text, tagSRColorF* c) {
  // Checked by hand because strtoul would also take a sign, leading spaces or "0x". "FF000080"
  // gives red 1, green and blue 0, and alpha 128 / 255, about 0.5.
  if (text.size() != 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  const unsigned long v = strtoul(text.c_str(), nullptr, 16);
  c->fR = static_cast<float>((v >> 24) & 0xFF) / 255.f;
  c->fG = static_cast<float>((v >> 16) & 0xFF) / 255.f;
  c->fB = static_cast<float>((v >> 8) & 0xFF) / 255.f;
  c->fA = static_cast<float>(v & 0xFF) / 255.f;
  return true;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(by, start);
    // Empty parts are kept: "a::b" gives three parts and an empty text gives one empty part. The
    // result therefore has at least one element, and callers may use back() and parts[0] without a
    // test.
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// One polyline or block: its points, colour, width and closed flag.
struct Shape {
  std::vector<tagSRPointF> points;
  tagSRColorF colour{};
  // Blocks keep this default, as their syntax has no width.
  int width = 1;
  bool closed = false;
};

// "x,y x,y ...:RRGGBBAA" followed, for lines, by ":WIDTH[:closed]".
bool ParseShape(const char* text, bool line, Shape* shape) {
  const std::vector<std::string> parts = Split(text, ':');
  // A block has exactly two parts, points and colour. A line has three or four, so its width is
  // required and only "closed" may be left out.
  if (parts.size() < 2 || (!line && parts.size() != 2) ||
      (line && parts.size() != 3 && parts.size() != 4)) {
    return false;
  }
  for (const std::string& point : Split(parts[0], ' ')) {
    // Two spaces in a row, or one at either end, give an empty part that is no point.
    if (point.empty()) continue;
    tagSRPointF p{};
    char tail = 0;
    // Two conversions mean "x,y" and nothing after it; a third would be stray text caught by %c.
    if (sscanf(point.c_str(), "%f,%f%c", &p.fX, &p.fY, &tail) != 2) return false;
    shape->points.push_back(p);
  }
  if (!ParseColour(parts[1], &shape->colour)) return false;
  if (line) {
    unsigned long width = 0;
    if (!qv::tools::ParseUint(parts[2].c_str(), 1000, &width)) return false;
    shape->width = static_cast<int>(width);
    if (parts.size() == 4) {
      if (parts[3] != "closed") return false;
      shape->closed = true;
    }
  } else {
    // A block is filled, so its outline is marked closed without being asked for.
    shape->closed = true;
  }
  // One point is enough to pass here; how many a line or polygon needs is left to the render
  // library.
  return !shape->points.empty();
}

// ParseImage fills the file, target, alpha and format. The pixels and size stay empty until
// LoadImage runs on RenderWith's own copy of the options, so each engine loads the file afresh.
struct Image {
  std::string file;
  tagSRRectF target{};
  float alpha = 1;
  int format = SR_PF_RGBA;
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
};

// "FILE:T,B,L,R:ALPHA[:FORMAT]"; the file name may hold colons.
bool ParseImage(const char* text, Image* image) {
  // Fields are taken from the end, since only the file name may contain colons.
  // "a:b.png:0,1,0,1:0.5:rgb565" loses the format, then alpha 0.5, then the rectangle, and what is
  // left is joined again to "a:b.png".
  std::vector<std::string> parts = Split(text, ':');
  // At least four parts are needed before the last may be a format, so that file, rectangle and
  // alpha remain after it is removed.
  if (parts.size() >= 4 &&
      (parts.back() == "yv12" || parts.back() == "rgb565" || parts.back() == "rgba")) {
    image->format = parts.back() == "yv12"     ? SR_PF_YV12
                    : parts.back() == "rgb565" ? SR_PF_RGB565
                                               : SR_PF_RGBA;
    parts.pop_back();
  }
  if (parts.size() < 3) return false;
  char* end = nullptr;
  image->alpha = strtof(parts.back().c_str(), &end);
  // Refuses both a text with no number in it and a number with something behind it.
  if (end == parts.back().c_str() || *end != '\0') return false;
  parts.pop_back();
  if (!ParseRect(parts.back().c_str(), &image->target)) return false;
  parts.pop_back();
  image->file = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) image->file += ":" + parts[i];
  return !image->file.empty();
}

// UTF-8 to code points; false on a malformed sequence.
bool DecodeUtf8(const std::string& text, std::vector<wchar_t>* out) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte tell how many bytes follow. 9 stands for a byte that
    // can't start a sequence, such as a continuation byte, and is turned down by the next test.
    const size_t extra = c < 0x80         ? 0
                         : (c >> 5) == 6  ? 1
                         : (c >> 4) == 14 ? 2
                         : (c >> 3) == 30 ? 3
                                          : 9;
    // Also catches a sequence cut off by the end of the text, before the loop below would read
    // past it.
    if (extra > 3 || i + extra >= text.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
    // bytes. E2 82 AC starts as 2, becomes (2 << 6) | 2 = 130, and then (130 << 6) | 0x2C =
    // 0x20AC.
    uint32_t v = extra == 0 ? c : c & (0x3Fu >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      // A continuation byte has 10 as its top bits; anything else means the sequence broke off
      // early.
      if ((next >> 6) != 2) return false;
      v = (v << 6) | (next & 0x3Fu);
    }
    out->push_back(static_cast<wchar_t>(v));
    i += extra + 1;
  }
  // The closing zero is stored in the vector because the font record carries a pointer to the text
  // but no length.
  out->push_back(0);
  return true;
}

// One text of --text.
struct Text {
  std::vector<wchar_t> text;
  tagSRPointF position{};
  tagSRColorF colour{}, background{};
  int width = 0, height = 0;
  // Tells a background that was given from the zeroed default; without it the font record gets a
  // null background.
  bool has_background = false;
  float angle = 0;
};

// "TEXT:x,y:W,H:RRGGBBAA[:bg=RRGGBBAA][:angle=D]"; the text may hold colons.
bool ParseText(const char* spec, Text* t) {
  std::vector<std::string> parts = Split(spec, ':');
  // Options are peeled off the end in either order. The loop stops at four parts, the least a text
  // needs, so a text that itself looks like "bg=..." isn't eaten when nothing else is left.
  while (parts.size() > 4 &&
         (parts.back().rfind("bg=", 0) == 0 || parts.back().rfind("angle=", 0) == 0)) {
    const std::string option = parts.back();
    parts.pop_back();
    if (option.rfind("bg=", 0) == 0) {
      if (!ParseColour(option.substr(3), &t->background)) return false;
      t->has_background = true;
    } else {
      char* end = nullptr;
      // 6 is the length of "angle=", so the number starts right after it.
      t->angle = strtof(option.c_str() + 6, &end);
      if (end == option.c_str() + 6 || *end != '\0') return false;
    }
  }
  // From here the fields come off backwards: colour, glyph size, position.
  // "a:b:0.1,0.2:16,24:FFFFFFFF" leaves "a" and "b", which are joined again to "a:b".
  if (parts.size() < 4 || !ParseColour(parts.back(), &t->colour)) return false;
  parts.pop_back();
  char tail = 0;
  if (sscanf(parts.back().c_str(), "%d,%d%c", &t->width, &t->height, &tail) != 2) return false;
  parts.pop_back();
  if (sscanf(parts.back().c_str(), "%f,%f%c", &t->position.fX, &t->position.fY, &tail) != 2) {
    return false;
  }
  parts.pop_back();
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += ":" + parts[i];
  return DecodeUtf8(text, &t->text);
}

// ParseArgs fills this, and LoadFrame may replace width and height with those of a Y4M header.
// RenderWith takes it by value and changes its copy, so a second engine starts from the same
// settings. The has_ flags separate a value that was given from a default, and only given ones are
// sent to the library.
struct Options {
  std::string in, out, format = "i420";
  int width = 0, height = 0, window_w = 0, window_h = 0;
  unsigned long frame = 0, effect = 0;
  bool has_src = false, has_dst = false, has_crop = false;
  tagSRRectF src{}, dst{};
  tagSRCropInfo crop{};
  // -1 means no rotation was asked for; 0 is a real value and is sent.
  int rotate = -1;
  char flip = 0;
  std::vector<std::pair<int, float>> post;
  bool direct = false, capture = false, verbose = false, quiet = false;
  std::string engine = "opengles";  // opengles, metal or both
  std::vector<Shape> lines, blocks;
  std::vector<Image> images;
  std::vector<Text> texts;
  std::string font, dump_font;
  bool has_mosaic = false;
  tagSRRectF mosaic{};
  int mosaic_size = 0;
  // Fisheye settings, sent as the kinds of SR_SetFishParam.
  bool has_fish = false, has_ptz = false, has_range = false, has_angle = false;
  bool has_pick = false;
  // Holds the circle, position, range and angle together. RenderWith sends copies of it, one kind
  // per call, chosen by nUpdateType.
  tagSRFishParam fish{};
  // Left empty without --subports; RenderWith then adds `effect` as the single entry.
  std::vector<int> subports;
  int marks = 0;
  float pick_x = 0, pick_y = 0;
  // 3D views.
  bool has_pitch = false, has_yaw = false, has_zoom = false, has_model = false;
  float pitch = 0, yaw = 0, zoom = 0, model_height = 0, model_radius = 0;
  // Animation: one step, or every step into a folder.
  int anim_type = 0, anim_step = 0, anim_count = 1;
  bool anim_all = false;
  std::string anim_dir;
};

bool ParseFloats(const char* text, int min_count, int max_count, float* out) {
  const std::vector<std::string> parts = Split(text, ',');
  // The count is checked before anything is written, so `out` needs room for max_count values and
  // no more. After a bad number the values before it have already been stored.
  if (static_cast<int>(parts.size()) < min_count || static_cast<int>(parts.size()) > max_count) {
    return false;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    char* end = nullptr;
    out[i] = strtof(parts[i].c_str(), &end);
    if (end == parts[i].c_str() || *end != '\0') return false;
  }
  return true;
}

bool ParsePost(const char* text, Options* o) {
  static const struct {
    const char* name;
    int type;
  } kNames[] = {{"brightness", SR_PPT_BRIGHTNESS}, {"hue", SR_PPT_HUE},
                {"saturation", SR_PPT_SATURATION}, {"contrast", SR_PPT_CONTRAST},
                {"sharpness", SR_PPT_SHARPNESS},   {"blur", SR_PPT_BLUR}};
  std::string list = text;
  size_t start = 0;
  // The test is <= so that a trailing comma is followed by one more, empty item, which fails for
  // want of an "=". A list ending without a comma leaves by the break.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    int type = 0;
    for (const auto& n : kNames) {
      if (item.compare(0, eq, n.name) == 0 && strlen(n.name) == eq) type = n.type;
    }
    char* end = nullptr;
    const float v = strtof(item.c_str() + eq + 1, &end);
    // Type 0 stands for a name not found in the table, which relies on the SR_PPT_ constants used
    // there not being 0.
    if (type == 0 || end == item.c_str() + eq + 1 || *end != '\0') return false;
    // Entries keep their order and may repeat. RenderWith applies them one after the other, so the
    // last value sent for a name is the later one on the command line.
    o->post.emplace_back(type, v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !o->post.empty();
}

// Returns 0 to go on or 2 for a bad command line; --help exits straight away. Each branch leaves
// its verdict in `ok` and its value in `v`, and the common check at the bottom of the loop reports
// both.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    bool ok = true;
    if (a == "--help") {
      Usage(stdout);
      exit(0);
    } else if (a == "-i") {
      // The comma expression stores the value and yields true, so only a missing argument makes
      // this fail.
      ok = (v = next()) != nullptr && (o->in = v, true);
    } else if (a == "-o") {
      ok = (v = next()) != nullptr && (o->out = v, true);
    } else if (a == "--size") {
      ok = (v = next()) != nullptr && ParseSize(v, &o->width, &o->height);
    } else if (a == "--format") {
      ok = (v = next()) != nullptr && (o->format = v, true);
    } else if (a == "--frame") {
      ok = (v = next()) != nullptr && qv::tools::ParseUint(v, 1000000, &o->frame);
    } else if (a == "--window") {
      ok = (v = next()) != nullptr && ParseSize(v, &o->window_w, &o->window_h);
    } else if (a == "--effect") {
      ok = (v = next()) != nullptr && qv::tools::ParseUint(v, 24, &o->effect);
    } else if (a == "--src") {
      ok = (v = next()) != nullptr && (o->has_src = ParseRect(v, &o->src));
    } else if (a == "--dst") {
      ok = (v = next()) != nullptr && (o->has_dst = ParseRect(v, &o->dst));
    } else if (a == "--crop") {
      tagSRCropInfo& c = o->crop;
      char tail = 0;
      ok =
          (v = next()) != nullptr && sscanf(v, "%d,%d,%d,%d,%d,%d%c", &c.nFullWidth, &c.nFullHeight,
                                            &c.nBottom, &c.nLeft, &c.nRight, &c.nTop, &tail) == 6;
      o->has_crop = ok;
    } else if (a == "--rotate") {
      unsigned long d = 0;
      // The limit of 270 together with the remainder test leaves just 0, 90, 180 and 270.
      ok = (v = next()) != nullptr && qv::tools::ParseUint(v, 270, &d) && d % 90 == 0;
      o->rotate = static_cast<int>(d);
    } else if (a == "--flip") {
      ok = (v = next()) != nullptr && (strcmp(v, "h") == 0 || strcmp(v, "v") == 0);
      if (ok) o->flip = v[0];
    } else if (a == "--post") {
      ok = (v = next()) != nullptr && ParsePost(v, o);
    } else if (a == "--direct") {
      o->direct = true;
    } else if (a == "--engine" && i + 1 < argc) {
      // The branch condition already made sure a value follows. With --engine as the last argument
      // that condition is false, and it ends up in the unknown-option branch.
      o->engine = argv[++i];
      if (o->engine != "opengles" && o->engine != "metal" && o->engine != "both") {
        fprintf(stderr, "%s: --engine takes opengles, metal or both\n", kTool);
        return 2;
      }
    } else if (a == "--capture") {
      o->capture = true;
    } else if (a == "--line" || a == "--block") {
      Shape shape;
      // The shape is stored even if parsing failed, which does no harm because a false `ok` ends
      // the run.
      ok = (v = next()) != nullptr && ParseShape(v, a == "--line", &shape);
      (a == "--line" ? o->lines : o->blocks).push_back(shape);
    } else if (a == "--text") {
      Text text;
      ok = (v = next()) != nullptr && ParseText(v, &text);
      o->texts.push_back(text);
    } else if (a == "--font") {
      ok = (v = next()) != nullptr && (o->font = v, true);
    } else if (a == "--dump-system-font") {
      ok = (v = next()) != nullptr && (o->dump_font = v, true);
    } else if (a == "--image") {
      Image image;
      ok = (v = next()) != nullptr && ParseImage(v, &image);
      o->images.push_back(image);
    } else if (a == "--mosaic") {
      const std::vector<std::string> parts =
          (v = next()) != nullptr ? Split(v, ':') : Split("", ':');
      long size = 0;
      // Without a value, Split("") above returned a single part, so the list can be inspected
      // without a null test of its own; `v` is checked first anyway.
      ok = v != nullptr && parts.size() == 2 && ParseRect(parts[0].c_str(), &o->mosaic) &&
           sscanf(parts[1].c_str(), "%ld", &size) == 1;
      o->mosaic_size = static_cast<int>(size);
      o->has_mosaic = ok;
    } else if (a == "--fish") {
      float f[4] = {0, 0, 0, 0};
      std::string box = (v = next()) != nullptr ? v : "";
      const std::string black = ",black";
      // ",black" is recognised only as a suffix and only with something in front of it. It is cut
      // off before the four numbers are parsed, because ParseFloats would count it as a fifth.
      o->fish.bBlack = box.size() > black.size() &&
                       box.compare(box.size() - black.size(), black.size(), black) == 0;
      if (o->fish.bBlack) box.resize(box.size() - black.size());
      ok = v != nullptr && ParseFloats(box.c_str(), 4, 4, f);
      // The box is given as left, right, top, bottom, unlike --src and --dst, which start with top
      // and bottom.
      o->fish.fRXLeft = f[0], o->fish.fRXRight = f[1], o->fish.fRYTop = f[2];
      o->fish.fRYBottom = f[3];
      o->has_fish = ok;
    } else if (a == "--ptz") {
      float f[2] = {0, 0};
      ok = (v = next()) != nullptr && ParseFloats(v, 2, 2, f);
      o->fish.fPTZX = f[0], o->fish.fPTZY = f[1];
      o->has_ptz = ok;
    } else if (a == "--range") {
      ok = (v = next()) != nullptr && ParseFloats(v, 1, 1, &o->fish.fPTZRange);
      o->has_range = ok;
    } else if (a == "--angle") {
      ok = (v = next()) != nullptr && ParseFloats(v, 1, 1, &o->fish.fWideScanAngle);
      o->has_angle = ok;
    } else if (a == "--subports") {
      ok = (v = next()) != nullptr;
      for (const std::string& e : ok ? Split(v, ',') : std::vector<std::string>()) {
        unsigned long effect = 0;
        // Once an entry fails, `ok` stays false and the remaining ones aren't parsed.
        ok = ok && qv::tools::ParseUint(e.c_str(), 24, &effect);
        o->subports.push_back(static_cast<int>(effect));
      }
      // Split gives at least one entry, so an empty list only occurs when the value was missing.
      // At most 32 sub-ports are accepted.
      ok = ok && !o->subports.empty() && o->subports.size() <= 32;
    } else if (a == "--marks") {
      unsigned long m = 0;
      ok = (v = next()) != nullptr && qv::tools::ParseUint(v, 2, &m) && m >= 1;
      o->marks = static_cast<int>(m);
    } else if (a == "--pick") {
      float f[2] = {0, 0};
      ok = (v = next()) != nullptr && ParseFloats(v, 2, 2, f);
      o->pick_x = f[0], o->pick_y = f[1];
      o->has_pick = ok;
    } else if (a == "--pitch" || a == "--yaw" || a == "--zoom") {
      float* value = a == "--pitch" ? &o->pitch : a == "--yaw" ? &o->yaw : &o->zoom;
      ok = (v = next()) != nullptr && ParseFloats(v, 1, 1, value);
      (a == "--pitch" ? o->has_pitch : a == "--yaw" ? o->has_yaw : o->has_zoom) = ok;
    } else if (a == "--anim") {
      char tail = 0;
      ok = (v = next()) != nullptr &&
           sscanf(v, "%d:%d/%d%c", &o->anim_type, &o->anim_step, &o->anim_count, &tail) == 3;
      // The step may equal the count, so a transition of 10 has the eleven steps 0 to 10.
      ok = ok && o->anim_type >= 1 && o->anim_type <= 8 && o->anim_count >= 1 &&
           o->anim_count <= 1000 && o->anim_step >= 0 && o->anim_step <= o->anim_count;
    } else if (a == "--anim-all") {
      char tail = 0;
      ok = (v = next()) != nullptr &&
           sscanf(v, "%d:%d%c", &o->anim_type, &o->anim_count, &tail) == 2 && o->anim_type >= 1 &&
           o->anim_type <= 8 && o->anim_count >= 1 && o->anim_count <= 1000;
      // This option takes two arguments; `v` now points to the folder, which is what an error
      // message would show.
      ok = ok && (v = next()) != nullptr && (o->anim_dir = v, true);
      o->anim_all = ok;
    } else if (a == "--model") {
      float f[2] = {0, 0};
      ok = (v = next()) != nullptr && ParseFloats(v, 2, 2, f);
      o->model_height = f[0], o->model_radius = f[1];
      o->has_model = ok;
    } else if (a == "-v") {
      o->verbose = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "%s: bad argument %s%s%s\n", kTool, a.c_str(), v ? " " : "", v ? v : "");
      Usage(stderr);
      return 2;
    }
  }
  // Dumping the font neither reads nor draws a frame, so it is the one mode that needs no -i and
  // -o.
  if (o->dump_font.empty() && (o->in.empty() || o->out.empty())) {
    Usage(stderr);
    return 2;
  }
  return 0;
}

// The frame's bytes and layout: a 4:2:0 Y4M frame, or raw frames of the given size.
int LoadFrame(Options* o, std::vector<uint8_t>* frame, int* format) {
  // The file is read whole and the frame copied out of it. The result is 0, 1 when the file
  // doesn't reach the wanted frame, or 2 when the input or its description can't be used.
  std::vector<uint8_t> bytes;
  if (!qv::tools::ReadInput(kTool, o->in, &bytes)) return 2;
  size_t offset = 0;
  if (bytes.size() >= 10 && memcmp(bytes.data(), "YUV4MPEG2 ", 10) == 0) {
    const auto end = std::find(bytes.begin(), bytes.end(), '\n');
    const std::string header(bytes.begin(), end);
    // The space in front keeps a letter inside another header field from matching. A header with
    // no C field is taken as 4:2:0, the Y4M default.
    const size_t w_at = header.find(" W"), h_at = header.find(" H"), c_at = header.find(" C");
    if (w_at == std::string::npos || h_at == std::string::npos ||
        (c_at != std::string::npos && header.compare(c_at + 2, 3, "420") != 0)) {
      fprintf(stderr, "%s: %s: only 4:2:0 Y4M is read\n", kTool, o->in.c_str());
      return 2;
    }
    // atoi stops at the space after the digits. Any --size is replaced here, since the header
    // knows the size.
    o->width = atoi(header.c_str() + w_at + 2);
    o->height = atoi(header.c_str() + h_at + 2);
    if (o->width < 2 || o->height < 2 || o->width > 16384 || o->height > 16384) {
      fprintf(stderr, "%s: %s: bad picture size\n", kTool, o->in.c_str());
      return 2;
    }
    *format = SR_PF_I420;
    // One past the header's newline. A file with no newline puts this beyond the end, which is why
    // the search below clamps it.
    offset = static_cast<size_t>(end - bytes.begin()) + 1;
    // 4:2:0 takes one and a half bytes a pixel: 460,800 for 640x480.
    const size_t picture = static_cast<size_t>(o->width) * o->height * 3 / 2;
    for (unsigned long n = 0;; ++n) {
      // A FRAME line may carry parameters, so its length isn't fixed. The picture starts after its
      // newline, and frames have to be walked one by one rather than computed.
      const size_t line =
          std::find(bytes.begin() + std::min(offset, bytes.size()), bytes.end(), '\n') -
          bytes.begin();
      // The length test comes first so that memcmp stays inside the buffer. Without a newline
      // `line` is the file's size, and the last condition then fails too.
      if (offset + 5 > bytes.size() || memcmp(&bytes[offset], "FRAME", 5) != 0 ||
          line + 1 + picture > bytes.size()) {
        fprintf(stderr, "%s: %s has no frame %lu\n", kTool, o->in.c_str(), o->frame);
        return 1;
      }
      if (n == o->frame) {
        frame->assign(bytes.begin() + line + 1, bytes.begin() + line + 1 + picture);
        return 0;
      }
      offset = line + 1 + picture;
    }
  }
  // Raw data doesn't tell its size. ParseSize never stores 0 when it succeeds, so 0 means --size
  // was left out.
  if (o->width == 0) {
    fprintf(stderr, "%s: raw input needs --size\n", kTool);
    return 2;
  }
  const struct {
    const char* name;
    int format;
  } kFormats[] = {
      {"yv12", SR_PF_YV12}, {"i420", SR_PF_I420}, {"nv12", SR_PF_NV12}, {"nv21", SR_PF_NV21}};
  *format = 0;
  for (const auto& f : kFormats) {
    if (o->format == f.name) *format = f.format;
  }
  if (*format == 0) {
    fprintf(stderr, "%s: unknown format %s\n", kTool, o->format.c_str());
    return 2;
  }
  // A crop names the picture in memory; the frame drawn is the crop's size.
  const int mem_w = o->has_crop ? o->crop.nFullWidth : o->width;
  const int mem_h = o->has_crop ? o->crop.nFullHeight : o->height;
  const size_t size = static_cast<size_t>(mem_w) * mem_h * 3 / 2;
  // Frames lie back to back: at 640x480, frame 2 starts at byte 921,600 and needs a file of at
  // least 1,382,400 bytes. The zero test catches a crop whose full size was given as 0.
  if (size == 0 || (o->frame + 1) * size > bytes.size()) {
    fprintf(stderr, "%s: %s has no frame %lu of %dx%d\n", kTool, o->in.c_str(), o->frame, mem_w,
            mem_h);
    return 1;
  }
  frame->assign(bytes.begin() + o->frame * size, bytes.begin() + (o->frame + 1) * size);
  return 0;
}

// Kept for main's comparison of the two engines, in the same row and channel order for both, so
// equal indexes mean the same pixel and channel.
struct Picture {
  std::vector<uint8_t> rgba;  // top row first
  int width = 0, height = 0;
};

// BGRA (a Metal layer or capture) to RGBA in place; the rows stay top first.
void BgraToRgba(std::vector<uint8_t>* pixels) {
  // Red and blue trade places while green and alpha stay. The + 3 stops the loop before an
  // incomplete last pixel.
  for (size_t i = 0; i + 3 < pixels->size(); i += 4) std::swap((*pixels)[i], (*pixels)[i + 2]);
}

// The layer's last presented picture: RGBA, the top row first.
std::vector<uint8_t> Presented(void* layer) {
  int w = 0, h = 0;
  // The first call passes no buffer and only asks for the size; the second fills a buffer made to
  // fit. Either failing gives an empty vector, which the drawing code reports as no picture.
  if (QMetalLayerReadPresented(layer, nullptr, &w, &h) != 1) return {};
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  if (QMetalLayerReadPresented(layer, pixels.data(), &w, &h) != 1) return {};
  BgraToRgba(&pixels);
  return pixels;
}

// Always returns 1, so a caller can report a library error and leave in one statement.
int Fail(const char* what, int code) {
  fprintf(stderr, "%s: %s failed: 0x%08x\n", kTool, what, static_cast<unsigned>(code));
  return 1;
}

// Reads an image in the layout it is sent in: YV12 from a Y4M's first frame, RGBA or RGB565
// (5-6-5 bits, little-endian) from a PNG.
int LoadImage(Image* image) {
  if (image->format == SR_PF_YV12) {
    // A fresh Options means frame 0 and no size, so LoadFrame can serve for overlays too. A file
    // that isn't Y4M is turned away there for lack of a size.
    Options y4m;
    y4m.in = image->file;
    std::vector<uint8_t> i420;
    int format = 0;
    if (int r = LoadFrame(&y4m, &i420, &format); r != 0) return r;
    if (format != SR_PF_I420) {
      fprintf(stderr, "%s: %s: a YV12 image comes from a Y4M file\n", kTool, image->file.c_str());
      return 2;
    }
    image->width = y4m.width;
    image->height = y4m.height;
    const size_t luma = static_cast<size_t>(y4m.width) * y4m.height;
    const size_t chroma = static_cast<size_t>(y4m.width / 2) * (y4m.height / 2);
    // I420 stores U before V and YV12 the other way round, so the last plane is copied before the
    // middle one. For 4x4, luma is bytes 0 to 15, V is then taken from 20 to 23 and U from 16 to
    // 19.
    image->pixels.assign(i420.begin(), i420.begin() + luma);
    image->pixels.insert(image->pixels.end(), i420.begin() + luma + chroma,
                         i420.begin() + luma + 2 * chroma);
    image->pixels.insert(image->pixels.end(), i420.begin() + luma, i420.begin() + luma + chroma);
    return 0;
  }
  platform::RgbaPicture picture;
  std::string error;
  if (!platform::ReadPngFile(image->file, &picture, &error)) {
    fprintf(stderr, "%s: %s: %s\n", kTool, image->file.c_str(), error.c_str());
    return 2;
  }
  image->width = picture.width;
  image->height = picture.height;
  if (image->format == SR_PF_RGBA) {
    image->pixels = std::move(picture.pixels);
    return 0;
  }
  image->pixels.resize(static_cast<size_t>(picture.width) * picture.height * 2);
  // Two bytes a pixel are written, so half the buffer's size is the number of pixels. The source's
  // alpha is dropped.
  for (size_t i = 0; i < image->pixels.size() / 2; ++i) {
    const uint8_t* p = &picture.pixels[i * 4];
    // Keeps the top 5, 6 and 5 bits. (255, 128, 0) gives 31 << 11 plus 32 << 5 = 0xFC00, stored as
    // 00 FC with the low byte first.
    const unsigned v = ((p[0] >> 3u) << 11u) | ((p[1] >> 2u) << 5u) | (p[2] >> 3u);
    image->pixels[2 * i] = static_cast<uint8_t>(v & 0xFF);
    image->pixels[2 * i + 1] = static_cast<uint8_t>(v >> 8u);
  }
  return 0;
}

// What the draw callback draws, and the first failure of its calls.
struct Overlays {
  void* handle = nullptr;
  Options* options = nullptr;
  // The callback returns nothing, so a failure is parked here with the call's name, and the
  // drawing code looks at it after SR_Display.
  int failed = SR_OK;
  const char* what = nullptr;
  // Not reset between pictures, so the summary line shows the running total for this engine.
  int calls = 0;
};

// Draws every overlay of the options, as a display view does from its draw callback.
void DrawOverlays(int sub, void*, void* user) {
  auto* overlays = static_cast<Overlays*>(user);
  Options& o = *overlays->options;
  void* handle = overlays->handle;
  // The draw call has already run when this is entered, as it is an argument. Every call is
  // counted, later overlays are still drawn after a failure, and only the first error is kept.
  auto check = [&](const char* what, int r) {
    ++overlays->calls;
    if (r != SR_OK && overlays->failed == SR_OK) {
      overlays->failed = r;
      overlays->what = what;
    }
  };
  // The mosaic comes first, so that the overlays after it are drawn over the pixelated area and
  // not pixelated themselves.
  if (o.has_mosaic) check("SR_DrawMosaic", SR_DrawMosaic(handle, sub, &o.mosaic, o.mosaic_size));
  for (Image& image : o.images) {
    check("SR_DrawImage",
          SR_DrawImage(handle, sub, image.pixels.data(), image.width, image.height, &image.target,
                       static_cast<tagSRPixelFormat>(image.format), image.alpha));
  }
  // Two passes through the same call: filled blocks with 1, then polylines with 0, so lines end up
  // on top of blocks.
  for (int fill = 1; fill >= 0; --fill) {
    std::vector<Shape>& shapes = fill ? o.blocks : o.lines;
    if (shapes.empty()) continue;
    std::vector<tagSRLineParam> records;
    int total = 0;
    for (Shape& shape : shapes) {
      // The record points into the shape itself. The loop variable must stay a reference, since
      // pointers into a copy would dangle by the time of the call.
      records.push_back({shape.points.data(), static_cast<int>(shape.points.size()), shape.closed,
                         &shape.colour, shape.width});
      // The library wants the number of points over all records as well as the number of records.
      total += static_cast<int>(shape.points.size());
    }
    check("SR_DrawLinesEx", SR_DrawLinesEx(handle, sub, records.data(),
                                           static_cast<int>(records.size()), total, fill != 0));
  }
  if (!o.texts.empty()) {
    std::vector<tagSRFontParam> records;
    for (Text& t : o.texts) {
      // These are pointers too, valid because o.texts isn't changed until the call has returned.
      records.push_back({t.text.data(), &t.position, &t.colour, t.width, t.height, t.has_background,
                         t.has_background ? &t.background : nullptr, t.angle});
    }
    check("SR_DrawFontEx",
          SR_DrawFontEx(handle, sub, records.data(), static_cast<int>(records.size())));
  }
}

// Writes the font file rebuilt from the system font.
int DumpSystemFont(const std::string& path) {
  // Works without a GL context; main calls it before making one.
  CLoadSystemFont font;
  const int r = font.GetSystemFont();
  if (r != SR_OK) {
    fprintf(stderr, "%s: no system font: 0x%08x\n", kTool, static_cast<unsigned>(r));
    return 1;
  }
  FILE* f = fopen(path.c_str(), "wb");
  // A short write counts as failure just like a file that can't be opened, and only an opened file
  // is closed.
  if (f == nullptr ||
      fwrite(font.GetSystemFontData(), 1, static_cast<size_t>(font.GetSystemFontSize()), f) !=
          static_cast<size_t>(font.GetSystemFontSize())) {
    if (f != nullptr) fclose(f);
    fprintf(stderr, "%s: cannot write %s\n", kTool, path.c_str());
    return 2;
  }
  fclose(f);
  fprintf(stderr, "%s: %s rebuilt from %s, %ld bytes, written to %s\n", kTool,
          font.identity().c_str(), font.identity().c_str() + 7, font.GetSystemFontSize(),
          path.c_str());
  return 0;
}

}  // namespace

// Draws every sub-port through `engine` and writes its PNGs; `pictures` gets each picture
// (RGBA, top row first) in the order drawn.
int RenderWith(Options o, int engine, std::vector<uint8_t>& frame, int format, int frame_w,
               int frame_h, platform::GlOffscreenView* view, bool suffix_metal,
               std::vector<Picture>* pictures, std::vector<void*>* layers) {
  // `o` is this call's own copy and is changed below. Index `i` means the same sub-port in
  // o.subports and `subs`, and for Metal also in `layers`, so `layers` must be empty when a Metal
  // run starts; the OpenGL ES run adds nothing to it.
  std::string error;
  // Registered before the handle exists, so that messages from creating and initialising it are
  // printed too.
  if (o.verbose) SR_RegisterLogCallBack(PrintLog, nullptr);
  void* handle = SR_CreateHandle();
  const bool metal = engine == SR_RE_METAL;
  int r = SR_Init(handle, static_cast<tagSRPixelFormat>(format),
                  static_cast<tagSRRenderEngine>(engine));
  if (r != SR_OK) return Fail("SR_Init", r);
  // Taken before the default entry is added, so that a --subports list of just one effect still
  // gets numbered file names.
  const bool several = !o.subports.empty();
  if (!several) o.subports.push_back(static_cast<int>(o.effect));
  if (o.direct) {
    for (size_t i = 0; i < o.subports.size(); ++i) {
      // Runs before the sub-ports are added, so it names them by position and effect rather than
      // by the number SR_AddSubPort gives back.
      SR_SetRenderMode(handle, static_cast<int>(i), o.subports[i], false);
    }
  }
  if (o.marks != 0) SR_SetPTZDisplayMode(handle, o.marks);
  std::vector<int> subs;
  for (int effect : o.subports) {
    int sub = -1;
    // A Metal sub-port draws into its own layer, whose drawable size is the window's.
    void* layer = metal ? QMetalLayerCreate(o.window_w, o.window_h) : nullptr;
    if (metal && layer == nullptr) return Fail("QMetalLayerCreate", 0);
    // Stored before the sub-port is added, so main destroys the layer even if that step fails.
    if (layer != nullptr) layers->push_back(layer);
    if ((r = SR_AddSubPort(handle, &sub, layer, effect)) != SR_OK) {
      return Fail("SR_AddSubPort", r);
    }
    // An OpenGL ES sub-port gets a null window, so there is nothing to read a size from and it has
    // to be told.
    if (!metal && (r = SR_SetWndResolution(handle, sub, o.window_w, o.window_h)) != SR_OK) {
      return Fail("SR_SetWndResolution", r);
    }
    subs.push_back(sub);
  }
  // The circle is shared by every fisheye sub-port; the other kinds go to the sub-ports
  // whose effect takes them.
  if (o.has_fish) {
    tagSRFishParam p = o.fish;
    // nUpdateType selects which fields a call sets: 1 the circle, 2 the wide-scan angle, 3 the PTZ
    // range, 4 the PTZ position. As the circle is shared, sending it to the first sub-port is
    // enough.
    p.nUpdateType = 1;
    if ((r = SR_SetFishParam(handle, subs[0], &p)) != SR_OK) return Fail("fisheye circle", r);
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    const int e = o.subports[i];
    // These are the effects that receive the PTZ range and position. A setting given for a
    // sub-port of another effect is passed over without an error.
    const bool ptz = e == 2 || e == 3 || e == 4 || e == 24;
    tagSRFishParam p = o.fish;
    // Only effects 5 to 8 are sent the angle.
    if (o.has_angle && e >= 5 && e <= 8) {
      p.nUpdateType = 2;
      if ((r = SR_SetFishParam(handle, subs[i], &p)) != SR_OK) return Fail("wide-scan angle", r);
    }
    if (o.has_range && ptz) {
      p.nUpdateType = 3;
      if ((r = SR_SetFishParam(handle, subs[i], &p)) != SR_OK) return Fail("PTZ range", r);
    }
    if (o.has_ptz && ptz) {
      p.nUpdateType = 4;
      if ((r = SR_SetFishParam(handle, subs[i], &p)) != SR_OK) return Fail("PTZ position", r);
    }
  }
  if (o.has_pick) {
    int picked = -1;
    // Asked after the circle, range and position are set, since the marks follow from them. A
    // failed lookup is printed as its result code with sub-port -1 and doesn't stop the drawing.
    r = SR_GetPTZPort(handle, o.pick_x, o.pick_y, &picked);
    printf("pick %g,%g: result 0x%08x sub-port %d\n", o.pick_x, o.pick_y, static_cast<unsigned>(r),
           r == SR_OK ? picked : -1);
  }
  for (Image& image : o.images) {
    // Loaded before any drawing, because the draw callback can only hand over pixels that are
    // already in memory.
    if (int r = LoadImage(&image); r != 0) return r;
  }
  tagSRCropInfo* crop = o.has_crop ? &o.crop : nullptr;
  Overlays overlays;
  overlays.handle = handle;
  overlays.options = &o;
  for (size_t i = 0; i < subs.size(); ++i) {
    // A copy rather than a const reference, because SR_UpdateFrameData takes a pointer to the
    // sub-port number.
    int sub = subs[i];
    if (!o.font.empty() && (r = SR_SetFontPath(handle, sub, o.font.c_str())) != SR_OK) {
      return Fail("SR_SetFontPath", r);
    }
    // 3D sub-ports take no draw callback: set it only for overlays.
    const bool any_overlay = o.has_mosaic || !o.images.empty() || !o.lines.empty() ||
                             !o.blocks.empty() || !o.texts.empty();
    // The library keeps the address of `overlays`, so it has to live as long as drawing can
    // happen; it lasts to the end of this function, past SR_DestroyHandle.
    if (any_overlay && (r = SR_SetCallBack(handle, sub, DrawOverlays, &overlays, 0)) != SR_OK) {
      return Fail("SR_SetCallBack", r);
    }
    if (o.has_model) {
      // Parameter 1 is the cylinder's height and 2 its radius.
      if ((r = SR_Set3DModelParam(handle, sub, 1, o.model_height)) != SR_OK ||
          (r = SR_Set3DModelParam(handle, sub, 2, o.model_radius)) != SR_OK) {
        return Fail("SR_Set3DModelParam", r);
      }
    }
    view->Bind();
    // The first upload makes the conversion that post-processing of render-to-target
    // sub-ports tunes; the settings apply from the second.
    if ((r = SR_UpdateFrameData(handle, frame.data(), frame_w, frame_h, crop, nullptr, &sub)) !=
        SR_OK) {
      return Fail("SR_UpdateFrameData", r);
    }
    // Tested against 0 and not for truth, so that an explicit "--rotate 0" is sent as well.
    if (o.rotate >= 0 && (r = SR_SetRenderState(handle, sub, SR_RST_ROTATE,
                                                static_cast<float>(o.rotate))) != SR_OK) {
      return Fail("rotation", r);
    }
    if (o.flip != 0 &&
        (r = SR_SetRenderState(handle, sub,
                               o.flip == 'h' ? SR_RST_HORIZONTAL_FLIP : SR_RST_VERTICAL_FLIP, 1)) !=
            SR_OK) {
      return Fail("flip", r);
    }
    if (o.has_src && (r = SR_SetDisplayRect(handle, sub, &o.src, SR_RT_SOURCE)) != SR_OK) {
      return Fail("source rectangle", r);
    }
    if (o.has_dst && (r = SR_SetDisplayRect(handle, sub, &o.dst, SR_RT_DESTINATION)) != SR_OK) {
      return Fail("destination rectangle", r);
    }
    for (const auto& [type, value] : o.post) {
      if ((r = SR_SetImagePostProcess(handle, sub, static_cast<tagSRPostProcType>(type), value)) !=
          SR_OK) {
        return Fail("post-processing", r);
      }
    }
    if ((r = SR_UpdateFrameData(handle, frame.data(), frame_w, frame_h, crop, nullptr, &sub)) !=
        SR_OK) {
      return Fail("SR_UpdateFrameData", r);
    }
    const struct {
      bool set;
      tagSRViewType view;
      float value;
      const char* what;
    } views[] = {{o.has_pitch, SR_VT_PITCH, o.pitch, "pitch"},
                 {o.has_yaw, SR_VT_YAW, o.yaw, "yaw"},
                 {o.has_zoom, SR_VT_ZOOM, o.zoom, "zoom"}};
    for (const auto& v : views) {
      // Only values given on the command line are sent; the others keep the library's own
      // defaults.
      if (v.set && (r = SR_SetViewParam(handle, sub, v.view, v.value)) != SR_OK) {
        return Fail(v.what, r);
      }
    }
    // One draw of the sub-port into `out`.
    auto draw = [&](std::string out) -> int {
      // Bound again for every picture, as an animation draws several after one upload. `out` is a
      // copy because a suffix may be put into it below.
      view->Bind();
      if ((r = SR_Display(handle, sub)) != SR_OK) return Fail("SR_Display", r);
      // SR_Display can succeed while a call inside the callback failed, so both have to be
      // checked.
      if (overlays.failed != SR_OK) return Fail(overlays.what, overlays.failed);
      // A Metal picture is read back from this sub-port's own layer, while OpenGL ES sub-ports
      // share the one offscreen view and are read before the next is drawn.
      std::vector<uint8_t> pixels = metal ? Presented(layers->at(i)) : view->Present();
      int out_w = o.window_w, out_h = o.window_h;
      if (o.capture) {
        int bytes = 0;
        // Cleared so that a size the library leaves unset is caught by the check below instead of
        // passing as the window's.
        out_w = out_h = 0;
        if ((r = SR_GetCaptureSize(handle, sub, &out_w, &out_h, &bytes)) != SR_OK) {
          return Fail("SR_GetCaptureSize", r);
        }
        // The library states how many bytes it will write, and the buffer has to exist at that
        // size before the capture.
        pixels.assign(static_cast<size_t>(bytes), 0);
        if ((r = SR_CaptureScreen(handle, sub, pixels.data())) != SR_OK) {
          return Fail("SR_CaptureScreen", r);
        }
        if (metal) BgraToRgba(&pixels);
        // Looked at again because a capture may run the draw callback once more.
        if (overlays.failed != SR_OK) return Fail(overlays.what, overlays.failed);
      }
      // GL rows run from the bottom; a PNG's from the top.
      const size_t row = static_cast<size_t>(out_w) * 4;
      // Nothing presented (or a picture of another size) has no rows to copy.
      if (out_w < 1 || out_h < 1 || pixels.size() != row * static_cast<size_t>(out_h)) {
        fprintf(stderr, "%s: no %dx%d picture to write (%zu bytes)\n", kTool, out_w, out_h,
                pixels.size());
        return 1;
      }
      // Metal pictures already have the top row first.
      std::vector<uint8_t> top_first;
      if (metal) {
        top_first = std::move(pixels);
      } else {
        top_first.resize(pixels.size());
        for (int y = 0; y < out_h; ++y) {
          // Row 0 of the PNG comes from the last row: with a height of 4, rows 0, 1, 2, 3 are read
          // from 3, 2, 1, 0.
          memcpy(&top_first[y * row], &pixels[(out_h - 1 - y) * row], row);
        }
      }
      pictures->push_back(Picture{top_first, out_w, out_h});
      if (several || suffix_metal) {
        const size_t dot = out.rfind('.');
        const std::string suffix =
            (several ? "." + std::to_string(i) : std::string()) + (suffix_metal ? ".metal" : "");
        // The suffix goes in front of the extension: "a.png" becomes "a.1.metal.png" for the
        // second sub-port on Metal when both engines run. A dot with a slash after it belongs to a
        // folder, as in "out.d/pic", so there the suffix goes at the end.
        out = dot == std::string::npos || out.find('/', dot) != std::string::npos
                  ? out + suffix
                  : out.substr(0, dot) + suffix + out.substr(dot);
      }
      if (!platform::WritePngFile(out, top_first.data(), out_w, out_h, row, false, &error)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", kTool, out.c_str(), error.c_str());
        return 2;
      }
      if (!o.quiet) {
        fprintf(stderr,
                "%s: frame %lu of %dx%d drawn %s into %dx%d with effect %d and %d overlay calls, "
                "%s %dx%d written to %s\n",
                kTool, o.frame, frame_w, frame_h,
                o.direct ? "directly" : "through the render target", o.window_w, o.window_h,
                o.subports[i], overlays.calls, o.capture ? "capture" : "view", out_w, out_h,
                out.c_str());
      }
      return 0;
    };
    if (o.anim_type != 0) {
      // A single step is a range of one, so both modes share the loop.
      const int first = o.anim_all ? 0 : o.anim_step;
      const int last = o.anim_all ? o.anim_count : o.anim_step;
      for (int step = first; step <= last; ++step) {
        if ((r = SR_SetAnimation(handle, sub, o.anim_type, step, o.anim_count)) != SR_OK) {
          return Fail("SR_SetAnimation", r);
        }
        std::string out = o.out;
        if (o.anim_all) {
          char name[64];
          // At least two digits keep up to 100 files in order by name: step 5 of type 3 is
          // "/anim3_05.png". With several sub-ports the suffix added in draw keeps them from
          // overwriting each other.
          snprintf(name, sizeof name, "/anim%d_%02d.png", o.anim_type, step);
          out = o.anim_dir + name;
        }
        if (int rc = draw(out); rc != 0) return rc;
      }
    } else if (int rc = draw(o.out); rc != 0) {
      return rc;
    }
  }
  SR_DestroyHandle(handle);
  return 0;
}

int main(int argc, char** argv) {
  Options o;
  if (int r = ParseArgs(argc, argv, &o); r != 0) return r;
  // Leaves before a frame or a GL context is needed.
  if (!o.dump_font.empty()) return DumpSystemFont(o.dump_font);
  std::vector<uint8_t> frame;
  int format = 0;
  if (int r = LoadFrame(&o, &frame, &format); r != 0) return r;
  int frame_w = o.width, frame_h = o.height;
  if (o.has_crop) {
    // The library is given the crop's size as the frame and the full picture's through the crop
    // record. Left 0, right 1920, top 0 and bottom 1080 in a 1920x1088 picture give 1920x1080.
    frame_w = o.crop.nRight - o.crop.nLeft;
    frame_h = o.crop.nBottom - o.crop.nTop;
  }
  // A width of 0 means --window wasn't given, as ParseSize accepts only positive sizes.
  if (o.window_w == 0) {
    o.window_w = frame_w;
    o.window_h = frame_h;
  }
  std::string error;
  // Needed for a Metal-only run as well, since RenderWith binds the offscreen view for either
  // engine.
  auto context = platform::GlContext::Create(platform::GlContext::Api::kGles2, nullptr, &error);
  if (!context || !context->MakeCurrent()) {
    fprintf(stderr, "%s: no OpenGL ES context: %s\n", kTool, error.c_str());
    return 2;
  }
  auto view = platform::GlOffscreenView::Create(o.window_w, o.window_h);
  if (!view) {
    fprintf(stderr, "%s: no %dx%d view\n", kTool, o.window_w, o.window_h);
    return 2;
  }
  std::vector<Picture> gles, metal;
  std::vector<void*> layers;
  int rc = 0;
  // Written as "not metal" so that it covers both "opengles" and "both"; the Metal run below is
  // chosen the same way and is skipped if this one failed.
  if (o.engine != "metal") {
    rc = RenderWith(o, SR_RE_OPENGLES, frame, format, frame_w, frame_h, view.get(), false, &gles,
                    &layers);
  }
  if (rc == 0 && o.engine != "opengles") {
    rc = RenderWith(o, SR_RE_METAL, frame, format, frame_w, frame_h, view.get(), o.engine == "both",
                    &metal, &layers);
  }
  // Destroyed here and not in RenderWith, so that they outlive the handle drawing into them and
  // are freed on its error returns too.
  for (void* layer : layers) QMetalLayerDestroy(layer);
  if (rc != 0 || o.engine != "both") return rc;
  // The loop below pairs pictures by index, which needs equally many on both sides.
  if (gles.size() != metal.size()) {
    fprintf(stderr, "%s: the engines drew %zu and %zu pictures\n", kTool, gles.size(),
            metal.size());
    return 1;
  }
  for (size_t k = 0; k < gles.size(); ++k) {
    // Equal sizes also make the two byte arrays equally long, which the inner loop relies on when
    // it indexes both.
    if (gles[k].width != metal[k].width || gles[k].height != metal[k].height) {
      fprintf(stderr, "%s: picture %zu is %dx%d on OpenGL ES and %dx%d on Metal\n", kTool, k,
              gles[k].width, gles[k].height, metal[k].width, metal[k].height);
      return 1;
    }
    int largest = 0;
    double squares = 0;
    for (size_t j = 0; j < gles[k].rgba.size(); ++j) {
      // The bytes are promoted to int before the subtraction, so a negative difference is no
      // problem. Alpha is compared like the colours.
      const int d = abs(gles[k].rgba[j] - metal[k].rgba[j]);
      largest = std::max(largest, d);
      squares += static_cast<double>(d) * d;
    }
    // The 1 avoids a division by zero for an empty picture.
    const double mse = squares / static_cast<double>(std::max<size_t>(1, gles[k].rgba.size()));
    // Identical pictures have no error to divide by and print "inf". If every byte is off by 1,
    // the mean square is 1 and the result about 48.13 dB. The difference is only reported: the
    // exit code stays 0 however large it is.
    printf("picture %zu: largest difference %d, PSNR %s dB\n", k, largest,
           mse == 0 ? "inf" : std::to_string(10 * log10(255.0 * 255.0 / mse)).c_str());
  }
  return 0;
}
