// qvplay's view flags and the views' presented frames (see qvplay_view.h).
#include "tools/qvplay/qvplay_view.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include "display_views.h"
#include "platform/image_codec.h"
#include "platform/metal.h"
#include "tools/qvplay/qvplay_options.h"

// Parses the view flags and turns the frames the views present into PNGs and one kept last frame.
// Showing marks each view's slot as due; the frame that view presents next reaches Presented,
// which names and writes the file. OpenGL ES layers push their frames through an observer, while
// Metal layers are read back by FlushMetal at the next Showing or in Stop. Begin has to run before
// frames arrive, since the PNG folders are made there. Slots, counters and the kept frame are
// guarded by mu_.
const char kQvplayViewUsage[] =
    "  --scale-type N      with --view: 0 the picture over the whole view, 1 fitted inside it\n"
    "                      with black bands\n"
    "  --second-view WxH   with --view: the same pictures also in a second view (region 1);\n"
    "                      with --png its frames go to DIR/region1\n"
    "  --display gles|metal  with --view: the views' engine (gles)\n"
    "With --view, --png writes what the view presented for each N-th picture shown.\n";

void QvplayAddViewOptions(std::vector<option>* all) {
  const option mine[] = {{"scale-type", required_argument, nullptr, kQvplayScaleType},
                         {"second-view", required_argument, nullptr, kQvplaySecondView},
                         {"display", required_argument, nullptr, kQvplayDisplay}};
  QvplayAppendOptions(all, mine);
}

bool QvplayViewOption(int code, const char* arg, QvplayViewFlags* f, bool* ok) {
  *ok = true;
  switch (code) {
    case kQvplayScaleType: {
      char* end = nullptr;
      const long t = strtol(arg, &end, 10);
      *ok = end != arg && *end == '\0' && (t == 0 || t == 1);
      if (*ok) f->scale_type = static_cast<int>(t);
      return true;
    }
    case kQvplaySecondView: {
      int w = 0, h = 0;
      char extra = 0;
      *ok = sscanf(arg, "%dx%d%c", &w, &h, &extra) == 2 && w > 0 && h > 0 && w <= 8192 && h <= 8192;
      if (*ok) f->second_w = w, f->second_h = h;
      return true;
    }
    case kQvplayDisplay:
      *ok = strcmp(arg, "gles") == 0 || strcmp(arg, "metal") == 0;
      f->metal = strcmp(arg, "metal") == 0;
      return true;
    // Not a view flag: the false result lets the caller try the code elsewhere, and *ok stays
    // true.
    default:
      return false;
  }
}

QvplayViewFrames::QvplayViewFrames(std::shared_ptr<platform::View> main, std::string png_dir,
                                   long every, bool keep_last)
    : png_dir_(std::move(png_dir)), every_(every > 0 ? every : 1), keep_last_(keep_last) {
  slots_.reserve(2);
  slots_.push_back(Slot{std::move(main), nullptr, nullptr, png_dir_});
}

QvplayViewFrames::~QvplayViewFrames() { Stop(); }

bool QvplayViewFrames::Begin(std::string* error) {
  if (png_dir_.empty()) return true;
  // The parent comes first because mkdir makes one level only. A folder left from an earlier run
  // is accepted, and region1 is made even without a second view.
  for (const std::string& d : {png_dir_, png_dir_ + "/region1"}) {
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot make " + d + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

void QvplayViewFrames::AddSecond(std::shared_ptr<platform::View> second) {
  std::lock_guard<std::mutex> g(mu_);
  if (slots_.size() < 2)
    slots_.push_back(Slot{std::move(second), nullptr, nullptr, png_dir_ + "/region1"});
}

// The display makes its view inside the host view (on the main queue); the view tree may be
// read from any thread.
void QvplayViewFrames::Attach(size_t i) {
  // The caller holds mu_. Until the display has put its view inside the host nothing is found, so
  // each Showing tries again; once a layer is known this returns at once.
  Slot& s = slots_[i];
  if (s.layer != nullptr || s.metal != nullptr || s.host == nullptr) return;
  for (const auto& v : s.host->subviews()) {
    if (auto gl = std::dynamic_pointer_cast<OpenGLDisplayView>(v); gl != nullptr) {
      s.layer = gl->eagl_layer();
    } else if (auto mv = std::dynamic_pointer_cast<MetalDisplayView>(v); mv != nullptr) {
      s.metal = mv->getMetalLayer();
    }
  }
  // An observer has the layer read back every frame it presents: only when frames are wanted.
  if (s.layer != nullptr && (!png_dir_.empty() || (i == 0 && keep_last_))) {
    // The observer holds a bare this, so Stop has to remove it before the object goes away.
    s.layer->SetObserver([this, i](const platform::PresentedFrame& f) { Presented(i, f); });
  }
}

void QvplayViewFrames::Showing(int32_t stamp) {
  const auto now = std::chrono::steady_clock::now();
  // Comes before the slots are marked again, as the Metal layer still holds the previous picture
  // and its n and stamp are needed for the name. It also takes mu_ itself, so it cannot run under
  // the lock below.
  FlushMetal(false);
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_) return;
  const uint64_t n = shown_++;
  if (n == 0) first_wall_ = now, first_stamp_ = stamp;
  last_wall_ = now, last_stamp_ = stamp;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Attach(i);
    // With every_ 3, pictures 0, 3, 6 and so on are due, which gives 9 PNGs per view for 25
    // pictures.
    if (!png_dir_.empty() && n % static_cast<uint64_t>(every_) == 0) {
      slots_[i].due = true, slots_[i].n = n, slots_[i].stamp = stamp;
    }
  }
}

// On the display thread, inside the view's presentation.
void QvplayViewFrames::Presented(size_t i, const platform::PresentedFrame& f) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    // Before the due test, so the kept frame follows every presented frame handed in here, not
    // just each N-th.
    if (i == 0 && keep_last_) last_ = f;
    Slot& s = slots_[i];
    if (!s.due) return;
    // Cleared at once, so a repeated presentation of the same picture writes no second file.
    s.due = false;
    char name[64];
    // Picture 3 with stamp 120 becomes /pic000003_120ms.png.
    snprintf(name, sizeof name, "/pic%06llu_%dms.png", static_cast<unsigned long long>(s.n),
             s.stamp);
    path = s.dir + name;
  }
  // The PNG is encoded and written without mu_, so other threads are not held up by the disk.
  std::string error;
  const bool ok = platform::WritePngFile(path, f.rgba.data(), f.width, f.height,
                                         static_cast<size_t>(f.width) * 4, false, &error);
  if (!ok) fprintf(stderr, "qvplay: %s not written: %s\n", path.c_str(), error.c_str());
  std::lock_guard<std::mutex> g(mu_);
  ++(ok ? written_ : failed_);
}

// The Metal views present inside the render library, without an observer: the picture
// announced last has been presented by the time the next one is announced (both on the display
// thread), or by the end.
bool QvplayViewFrames::ReadMetal(void* layer, platform::PresentedFrame* f) {
  int w = 0, h = 0;
  // The first call passes no buffer and only asks for the size; the second fills the pixels.
  if (layer == nullptr || QMetalLayerReadPresented(layer, nullptr, &w, &h) != 1 || w < 1 || h < 1) {
    return false;
  }
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  if (QMetalLayerReadPresented(layer, bgra.data(), &w, &h) != 1) return false;
  f->width = w, f->height = h;
  f->rgba.resize(bgra.size());
  for (size_t p = 0; p < bgra.size(); p += 4) {
    // Swaps blue and red, BGRA to RGBA.
    f->rgba[p] = bgra[p + 2], f->rgba[p + 1] = bgra[p + 1], f->rgba[p + 2] = bgra[p];
    f->rgba[p + 3] = bgra[p + 3];
  }
  return true;
}

void QvplayViewFrames::FlushMetal(bool at_end) {
  for (size_t i = 0;; ++i) {
    void* layer;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (i >= slots_.size()) return;
      // At the end the main view's frame is also read when no PNG is due; Presented then keeps it
      // and writes nothing.
      const bool wanted = slots_[i].due || (at_end && i == 0 && keep_last_);
      layer = stopped_ || !wanted ? nullptr : slots_[i].metal;
    }
    platform::PresentedFrame f;
    // Runs with mu_ released, because Presented locks it again.
    if (layer != nullptr && ReadMetal(layer, &f)) Presented(i, f);
  }
}

void QvplayViewFrames::Stop() {
  // Has to precede stopped_, after which FlushMetal reads nothing and Presented drops frames. A
  // second Stop, as from the destructor, therefore takes no more frames.
  FlushMetal(true);
  std::vector<std::shared_ptr<platform::EaglLayer>> layers;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    for (const Slot& s : slots_) layers.push_back(s.layer);
  }
  for (const auto& l : layers) {
    if (l != nullptr) l->SetObserver(nullptr);
  }
}

// Hands out a copy; the kept frame stays and can be taken again.
bool QvplayViewFrames::TakeLast(platform::PresentedFrame* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (last_.rgba.empty()) return false;
  *out = last_;
  return true;
}

// Counts files, not pictures: one due picture adds two when both views write it.
uint64_t QvplayViewFrames::written() const {
  std::lock_guard<std::mutex> g(mu_);
  return written_;
}

// Counts failed file writes only; a Metal read-back that gives no frame adds to neither counter.
uint64_t QvplayViewFrames::failed() const {
  std::lock_guard<std::mutex> g(mu_);
  return failed_;
}

uint64_t QvplayViewFrames::shown() const {
  std::lock_guard<std::mutex> g(mu_);
  return shown_;
}

double QvplayViewFrames::Pace() const {
  std::lock_guard<std::mutex> g(mu_);
  // Widened before subtracting so that distant stamps cannot overflow. Stamps 0 to 960 shown over
  // 1000 ms give about 1.04; above 1 is slower than the clock.
  const int64_t media = static_cast<int64_t>(last_stamp_) - first_stamp_;
  if (media <= 0) return 0;
  return std::chrono::duration<double, std::milli>(last_wall_ - first_wall_).count() /
         static_cast<double>(media);
}
