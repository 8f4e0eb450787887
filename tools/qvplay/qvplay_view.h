// qvplay's view flags and what the views presented: the display's scale type, a second view
// (region 1, the same pictures through a sub-port of the main view's render port), and the
// PNGs of --png taken from the views' presented frames when the pictures are shown in a view.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_VIEW_H_
#define QV_TOOLS_QVPLAY_QVPLAY_VIEW_H_

#include <getopt.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/display_layer.h"
#include "platform/eagl.h"

struct QvplayViewFlags {
  int scale_type = -1;             // --scale-type N: 0 the whole view, 1 fitted with bands
  int second_w = 0, second_h = 0;  // --second-view WxH
  bool metal = false;              // --display metal (else gles)
};

// getopt_long codes of the view flags.
enum { kQvplayScaleType = 1600, kQvplaySecondView, kQvplayDisplay };
// Appends the view flags to `all` (which ends with the zero entry, kept last).
void QvplayAddViewOptions(std::vector<option>* all);
extern const char kQvplayViewUsage[];
// Whether `code` is a view flag; `*ok` false for a bad value.
bool QvplayViewOption(int code, const char* arg, QvplayViewFlags* f, bool* ok);

// The frames the display's views present. Each shown picture is announced (Showing, on the
// display thread, before the views draw it); the next frame each view presents is that picture.
// Every N-th one is written as DIR/pic<n>_<stamp>ms.png (the main view) and
// DIR/region1/pic<n>_<stamp>ms.png (the second view), n counting the pictures shown from 0.
class QvplayViewFrames {
 public:
  // `png_dir` empty: no PNGs. The main view's last frame is kept only with `keep_last`.
  QvplayViewFrames(std::shared_ptr<platform::View> main, std::string png_dir, long every,
                   bool keep_last);
  ~QvplayViewFrames();
  QvplayViewFrames(const QvplayViewFrames&) = delete;
  QvplayViewFrames& operator=(const QvplayViewFrames&) = delete;

  // Makes the PNG folders; false with the reason.
  bool Begin(std::string* error);
  // The second view, once the port shows pictures in it.
  void AddSecond(std::shared_ptr<platform::View> second);
  // The picture with this stamp is about to be drawn.
  void Showing(int32_t stamp);
  // No more frames are taken.
  void Stop();
  // The main view's last presented frame (with `keep_last`); false before the first.
  bool TakeLast(platform::PresentedFrame* out);
  uint64_t written() const;
  uint64_t failed() const;
  uint64_t shown() const;
  // Wall-clock span over media span of the pictures shown (0 before two with different stamps).
  double Pace() const;

 private:
  struct Slot {
    std::shared_ptr<platform::View> host;
    std::shared_ptr<platform::EaglLayer> layer;
    void* metal = nullptr;  // a Metal view's layer: read back when a frame of it is wanted
    std::string dir;
    bool due = false;
    uint64_t n = 0;
    int32_t stamp = 0;
  };
  void Attach(size_t i);
  void Presented(size_t i, const platform::PresentedFrame& f);
  // A Metal view's last presented drawable, as a presented frame; false for none.
  static bool ReadMetal(void* layer, platform::PresentedFrame* f);
  // Metal views: the frame presented for the picture announced before, read back when a PNG of
  // it is due (or, `at_end`, when the last frame is kept).
  void FlushMetal(bool at_end);

  const std::string png_dir_;
  const long every_;
  const bool keep_last_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  uint64_t shown_ = 0, written_ = 0, failed_ = 0;
  std::chrono::steady_clock::time_point first_wall_, last_wall_;
  int32_t first_stamp_ = 0, last_stamp_ = 0;
  bool stopped_ = false;
  platform::PresentedFrame last_;
};

#endif  // QV_TOOLS_QVPLAY_QVPLAY_VIEW_H_
