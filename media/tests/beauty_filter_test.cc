// The beauty and lookup filters on llvmpipe against CPU references written from their formulas,
// and the chain's assembly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include "media/qvve_beauty_chain.h"
#include "media/qvve_image_filters.h"
#include "platform/image_codec.h"

namespace {

using platform::gpu::Input;
using platform::gpu::Operation;
using platform::gpu::ProcessingContext;

// RGBA, 0..255 per channel, row 0 first.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  // Returns 0..1. Positions outside the picture read the nearest edge pixel, so the references can
  // sample past the border as a clamped texture does.
  double at(int x, int y, int ch) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return rgba[(static_cast<size_t>(y) * w + x) * 4 + ch] / 255.0;
  }
};

// The same seed gives the same picture, so a failure can be repeated. Alpha is always 255, and
// `lo` and `hi` narrow the colours for tests that depend on brightness.
Picture Noise(int w, int h, uint32_t seed, int lo = 0, int hi = 255) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = i % 4 == 3 ? 255 : d(rng);
  return p;
}

std::shared_ptr<platform::Image> ImageOf(const Picture& p) {
  std::shared_ptr<platform::PixelBuffer> pb;
  EXPECT_EQ(platform::PixelBuffer::Create(p.w, p.h, platform::kPixelFormatBGRA, &pb), 0);
  pb->Lock(0);
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const uint8_t* s = &p.rgba[(static_cast<size_t>(y) * p.w + x) * 4];
      // Rows are found through BytesPerRow, since a pixel buffer may pad its rows beyond 4 * w.
      // Red and blue change places because the buffer stores BGRA.
      uint8_t* d = pb->BaseAddress(0) + y * pb->BytesPerRow(0) + 4 * x;
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
  pb->Unlock(0);
  return platform::Image::WithPixelBuffer(pb);
}

// The reverse of ImageOf: drops any row padding and turns BGRA back into RGBA. The unlock passes
// the same read-only flag as the lock.
Picture PictureOf(const std::shared_ptr<platform::PixelBuffer>& pb) {
  Picture p{pb->width(), pb->height(), {}};
  p.rgba.resize(static_cast<size_t>(p.w) * p.h * 4);
  pb->Lock(platform::kPixelBufferLockReadOnly);
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const uint8_t* s = pb->BaseAddress(0) + y * pb->BytesPerRow(0) + 4 * x;
      uint8_t* d = &p.rgba[(static_cast<size_t>(y) * p.w + x) * 4];
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
  pb->Unlock(platform::kPixelBufferLockReadOnly);
  return p;
}

// `input` through `op` (fed at its index 0 by the receiver), read back as RGBA.
Picture RunFilter(const std::shared_ptr<Operation>& op, const Picture& input) {
  auto source = std::make_shared<QVVEImageCIImageSource>();
  source->AddTarget(op, 0);
  // Asked for before the frame goes in, because the request concerns the next frame processed; the
  // result is then fetched below.
  op->UseNextFrameForImageCapture();
  EXPECT_TRUE(source->inputCIImage(*ImageOf(input), platform::MediaTime::Make(1, 30)));
  auto out = op->NewPixelBufferFromCurrentlyProcessedOutput(platform::kPixelFormatBGRA);
  EXPECT_TRUE(out);
  // MaxError finds no pixels in an empty picture and returns 0, so it is the EXPECT above that
  // reports a failed read.
  return out ? PictureOf(out) : Picture{};
}

// Largest difference in 1/255 levels between the GPU's picture and the reference.
template <typename F>
double MaxError(const Picture& got, F reference) {
  double worst = 0;
  for (int y = 0; y < got.h; ++y) {
    for (int x = 0; x < got.w; ++x) {
      const std::array<double, 3> want = reference(x, y);
      for (int ch = 0; ch < 3; ++ch) {
        // The reference is clamped as an 8-bit target would clamp it, so formulas may run past 1.
        // Alpha is not compared.
        worst = std::max(worst, std::abs(got.at(x, y, ch) - std::clamp(want[ch], 0.0, 1.0)) * 255);
      }
    }
  }
  return worst;
}

double Mix(double a, double b, double t) { return a + (b - a) * t; }

TEST(BeautyFilterTest, WhiteningFollowsItsTable) {
  platform::RgbaPicture table;
  std::string error;
  ASSERT_TRUE(platform::ReadPngFile(QVVEImageResourcePath("qvrtc_media_session_skin_lookup", "png"),
                                    &table, &error))
      << error;
  ASSERT_EQ(table.width, 64);
  // Bilinear lookup at a texture position, clamped at the edges.
  auto lookup = [&](double u, double v, int ch) {
    // Texel centres lie at (i + 0.5) / 64, hence the half subtracted: u = 0.5 / 64 gives texel 0
    // exactly, and u = 1 / 64 lies halfway between texels 0 and 1.
    const double x = std::clamp(u * 64 - 0.5, 0.0, 63.0), y = std::clamp(v * 64 - 0.5, 0.0, 63.0);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, 63), y1 = std::min(y0 + 1, 63);
    auto t = [&](int i, int j) { return table.pixels[(j * 64 + i) * 4 + ch] / 255.0; };
    return Mix(Mix(t(x0, y0), t(x1, y0), x - x0), Mix(t(x0, y1), t(x1, y1), x - x0), y - y0);
  };
  const Picture in = Noise(24, 16, 7);
  // At 1.0 the table's colour replaces the input; at 0.5 the result lies halfway between the two.
  for (double alpha : {1.0, 0.5}) {
    auto filter = std::make_shared<QVVEImageWhiteningFilter>();
    ASSERT_TRUE(filter->ok()) << filter->error();
    ASSERT_TRUE(filter->lookupLoaded());
    filter->setWhiteness(alpha);
    const Picture out = RunFilter(filter, in);
    EXPECT_LE(MaxError(out,
                       [&](int x, int y) {
                         // The table is a 4 by 4 grid of tiles, one for each of 16 blue levels. A
                         // blue of 0.5 becomes 7.5 and is mixed from tiles 7 and 8.
                         const double r = in.at(x, y, 0), g = in.at(x, y, 1),
                                      b = in.at(x, y, 2) * 15;
                         const double lo = std::floor(b), hi = std::ceil(b);
                         std::array<double, 3> o{};
                         for (int ch = 0; ch < 3; ++ch) {
                           auto at = [&](double k) {
                             // Tiles are counted row by row: tile 7 is row 1, column 3, and tile 8
                             // is row 2, column 0.
                             const double row = std::floor(k / 4), col = k - 4 * row;
                             // Red moves across the tile and green down it, from the centre of its
                             // first texel to the centre of its sixteenth. Staying half a texel
                             // inside keeps the bilinear lookup from mixing in the neighbouring
                             // tile.
                             return lookup(col * 0.25 + 0.5 / 64 + (0.25 - 1.0 / 64) * r,
                                           row * 0.25 + 0.5 / 64 + (0.25 - 1.0 / 64) * g, ch);
                           };
                           // When blue falls exactly on a level, both tiles are the same and the
                           // weight is 0.
                           const double n = Mix(at(lo), at(hi), b - lo);
                           o[ch] = Mix(in.at(x, y, ch), n, alpha);
                         }
                         return o;
                       }),
              2.0)
        << "alpha " << alpha;
  }
}

TEST(BeautyFilterTest, RuddyRaisesRedAndSaturates) {
  auto filter = std::make_shared<QVVEImageRuddyFilter>();
  filter->setRuddyness(1.0);
  const Picture in = Noise(16, 8, 3);
  const Picture out = RunFilter(filter, in);
  EXPECT_LE(MaxError(out,
                     [&](int x, int y) {
                       // At full strength red gains 0.05, or 12.75 levels: 100 becomes about 113,
                       // while 250 stops at 255. Green and blue stay as they are.
                       return std::array<double, 3>{std::min(in.at(x, y, 0) + 0.05, 1.0),
                                                    in.at(x, y, 1), in.at(x, y, 2)};
                     }),
            1.0);
}

TEST(BeautyFilterTest, OneBlurPassIsABoxAlongItsAxis) {
  const Picture in = Noise(32, 12, 11);
  for (bool horizontal : {true, false}) {
    auto pass = std::make_shared<QVVEImageGaussPassBlurFilter>(
        QVVEImageGaussianBlurFilter::kVertex5, QVVEImageGaussianBlurFilter::kFragment5);
    ASSERT_TRUE(pass->ok()) << pass->error();
    // Only one offset is set per run, so the other axis must not be blurred at all.
    if (horizontal) {
      pass->setTexelWidthOffset(1.0);
    } else {
      pass->setTexelHeightOffset(1.0);
    }
    const Picture out = RunFilter(pass, in);
    EXPECT_LE(MaxError(out,
                       [&](int x, int y) {
                         std::array<double, 3> o{};
                         for (int i = -5; i <= 5; ++i) {
                           for (int ch = 0; ch < 3; ++ch) {
                             // Eleven taps of equal weight. At the left border the six taps from
                             // -5 to 0 all read pixel 0, thanks to the clamping in at().
                             o[ch] += (horizontal ? in.at(x + i, y, ch) : in.at(x, y + i, ch)) / 11;
                           }
                         }
                         return o;
                       }),
              1.0)
        << (horizontal ? "horizontal" : "vertical");
  }
}

// Inputs of a multi-input filter arrive from their own sources at their own indices.
Picture RunInputs(const std::shared_ptr<Operation>& op, const std::vector<Picture>& inputs) {
  std::vector<std::shared_ptr<QVVEImageCIImageSource>> sources;
  for (size_t i = 0; i < inputs.size(); ++i) {
    sources.push_back(std::make_shared<QVVEImageCIImageSource>());
    // The position in `inputs` is the filter's input index. Connections are all made before the
    // first frame is sent, and `sources` keeps the senders alive until the result has been read.
    sources.back()->AddTarget(op, static_cast<int>(i));
  }
  op->UseNextFrameForImageCapture();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // All inputs carry the same time, as pictures belonging to one frame do.
    EXPECT_TRUE(sources[i]->inputCIImage(*ImageOf(inputs[i]), platform::MediaTime::Make(1, 30)));
  }
  auto out = op->NewPixelBufferFromCurrentlyProcessedOutput(platform::kPixelFormatBGRA);
  EXPECT_TRUE(out);
  return out ? PictureOf(out) : Picture{};
}

TEST(BeautyFilterTest, HighPassAndCombination) {
  const Picture s = Noise(16, 16, 21), b = Noise(16, 16, 22);
  auto high_pass = std::make_shared<QVVEImageHighPassFilter>();
  const Picture h = RunInputs(high_pass, {s, b});
  EXPECT_LE(MaxError(h,
                     [&](int x, int y) {
                       std::array<double, 3> o{};
                       for (int ch = 0; ch < 3; ++ch) {
                         // The square removes the sign, so it does not matter which input is
                         // brighter. The result reaches white at a difference of about 0.144, or
                         // 37 levels; beyond that MaxError clamps the reference.
                         const double d = s.at(x, y, ch) - b.at(x, y, ch);
                         o[ch] = 2 * d * d * 24;
                       }
                       return o;
                     }),
            1.5);  // measured 1.25 where the slope 96 d is steepest

  // A small high pass keeps most of the blur; blue at most 0.2 in either keeps the sharp one.
  const Picture p = Noise(16, 16, 23, 0, 60);
  for (double k0 : {1.0, 0.4}) {
    auto combination = std::make_shared<QVVEImageCombinationFilter>();
    combination->setIntensity(k0);
    // The order is fixed: the sharp picture at index 0, the blurred one at 1 and the high pass at
    // 2.
    const Picture out = RunInputs(combination, {s, b, p});
    EXPECT_LE(MaxError(out,
                       [&](int x, int y) {
                         // The weight for blue rises from 0 at 0.2 to 1 at 0.4, and the smaller
                         // blue of the two pictures decides.
                         const double v = std::clamp(
                             (std::min(s.at(x, y, 2), b.at(x, y, 2)) - 0.2) * 5, 0.0, 1.0);
                         const double m = std::max({p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)});
                         // The first factor equals 0.2 / (m + 0.2): 1 where the high pass is
                         // black, one half at m = 0.2. Strong detail thus keeps more of the sharp
                         // picture. With this input m is at most 60 / 255, so the factor stays
                         // above 0.45.
                         const double k = (1 - m / (m + 0.2)) * v * k0;
                         std::array<double, 3> o{};
                         for (int ch = 0; ch < 3; ++ch)
                           o[ch] = Mix(s.at(x, y, ch), b.at(x, y, ch), k);
                         return o;
                       }),
              1.5)
        << "intensity " << k0;
  }
}

// The smoothing group blurs at half size and combines at full size; on a flat, blue-bright
// picture with little noise the output is the blurred (flatter) picture, and at smoothness 0
// it is the input.
TEST(BeautyFilterTest, SmoothingGroupAtHalfSize) {
  // With blue between 150 and 190 the blue weight is 1 throughout, so smoothing is not held back
  // by dark pixels.
  Picture in = Noise(64, 48, 31, 150, 190);
  // Standard deviation of the green channel, as the root of the mean square minus the squared
  // mean. A blur pulls neighbours together and so lowers it.
  auto spread = [](const Picture& p) {
    double sum = 0, sum2 = 0;
    const int n = p.w * p.h;
    for (int i = 0; i < n; ++i) {
      const double v = p.rgba[static_cast<size_t>(i) * 4 + 1];
      sum += v;
      sum2 += v * v;
    }
    return std::sqrt(sum2 / n - (sum / n) * (sum / n));
  };
  auto group = std::make_shared<QVVEImageSmoothnessFilter>();
  group->setSmoothness(1.0);
  const Picture out = RunFilter(group, in);
  ASSERT_EQ(out.w, 64);
  ASSERT_EQ(out.h, 48);
  EXPECT_LT(spread(out), 0.7 * spread(in));
  // Looked at after a frame has passed, when the half size of 32 by 24 has been derived from the
  // 64 by 48 input.
  for (const auto& f : group->filters()) {
    if (std::dynamic_pointer_cast<QVVEImageCombinationFilter>(f)) {
      EXPECT_TRUE(f->forced_size().empty()) << "the combination runs at the input's size";
    } else {
      EXPECT_EQ(f->forced_size(), (platform::gpu::Size{32, 24}));
    }
  }
  // The same group is used again, so the new level must take effect without building the filters
  // anew.
  group->setSmoothness(0.0);
  EXPECT_LE(MaxError(RunFilter(group, in),
                     [&](int x, int y) {
                       return std::array<double, 3>{in.at(x, y, 0), in.at(x, y, 1), in.at(x, y, 2)};
                     }),
            1.0);
}

TEST(BeautyFilterTest, LookupFilterResourcesAndIdentityAtZero) {
  EXPECT_EQ(QVVEImageBasicFilter::programResourceName(3), "qvrtc_media_session_filter03");
  EXPECT_EQ(QVVEImageBasicFilter::imageResourceName(3), "6000003_image_1");
  auto f3 = QVVEImageBasicFilter::filterWithClassName("QVVEImageBasicFilter_03");
  ASSERT_TRUE(f3);
  EXPECT_EQ(f3->number(), 3);
  ASSERT_TRUE(f3->ok()) << f3->error();
  EXPECT_TRUE(f3->lookupLoaded());
  // An unknown number gives null rather than a filter that lacks its program.
  EXPECT_FALSE(QVVEImageBasicFilter::filterWithClassName("QVVEImageBasicFilter_13"));
  const Picture in = Noise(16, 16, 41);
  // The table is loaded, yet an intensity of 0 must return the input: the lookup result has no
  // weight.
  f3->setIntensity(0.0);
  EXPECT_LE(MaxError(RunFilter(f3, in),
                     [&](int x, int y) {
                       return std::array<double, 3>{in.at(x, y, 0), in.at(x, y, 1), in.at(x, y, 2)};
                     }),
            1.0);
}

// Who follows whom in the chain: the targets of each stage.
std::vector<Input*> TargetsOf(const platform::gpu::Output& o) {
  // Bare pointers serve to compare identity; the chain keeps the filters alive. The input index of
  // a target is left out.
  std::vector<Input*> v;
  for (const auto& t : o.Targets()) v.push_back(t.first.get());
  return v;
}

void Rebuild(QVVEBeautyChain& chain) {
  // Rebuilds are queued on the processing queue; this returns once they have run.
  ProcessingContext::Shared().RunSync([] {});
}

TEST(BeautyChainTest, AssemblyFollowsTheSwitches) {
  auto chain = std::make_shared<QVVEBeautyChain>();
  Input* w = chain->whitenessFilter().get();
  Input* s = chain->smoothnessFilter().get();
  Input* ru = chain->ruddyFilter().get();
  EXPECT_FALSE(chain->wantsFrames());

  struct Case {
    bool beauty;
    uint64_t type;
    bool lookup;  // a lookup filter at the end
  };
  // One chain goes through all cases in turn, so each assembly also has to undo the links of the
  // one before. Types 0 and 13 have no lookup filter.
  for (const Case& c : {Case{true, 0, false}, Case{false, 3, true}, Case{true, 5, true},
                        Case{false, 0, false}, Case{true, 13, false}, Case{false, 13, false}}) {
    SCOPED_TRACE(testing::Message() << "beauty " << c.beauty << " type " << c.type);
    chain->setEnableBeauty(c.beauty);
    chain->setBasicFilterType(c.type);
    Rebuild(*chain);
    auto basic = chain->basicFilter();
    EXPECT_EQ(basic != nullptr, c.lookup);
    if (basic) {
      EXPECT_EQ(static_cast<uint64_t>(basic->number()), c.type);
    }
    // With beauty on, the path is receiver, whitening, smoothing, ruddy and then the lookup filter
    // if there is one. With it off, the receiver feeds the lookup filter directly or nothing at
    // all.
    std::vector<Input*> after_receiver = TargetsOf(*chain->frameReceiver());
    if (c.beauty) {
      EXPECT_EQ(after_receiver, std::vector<Input*>{w});
      EXPECT_EQ(TargetsOf(*chain->whitenessFilter()), std::vector<Input*>{s});
      EXPECT_EQ(TargetsOf(*chain->smoothnessFilter()), std::vector<Input*>{ru});
      EXPECT_EQ(TargetsOf(*chain->ruddyFilter()),
                c.lookup ? std::vector<Input*>{basic.get()} : std::vector<Input*>{});
    } else {
      EXPECT_EQ(after_receiver,
                c.lookup ? std::vector<Input*>{basic.get()} : std::vector<Input*>{});
      // Links left from an earlier case with beauty on must be cut; otherwise the ruddy filter
      // would still feed a lookup filter.
      EXPECT_TRUE(TargetsOf(*chain->ruddyFilter()).empty());
      EXPECT_TRUE(TargetsOf(*chain->whitenessFilter()).empty());
    }
    // The last stage in use is the output. Without any stage it is null, and the chain asks for no
    // frames.
    const std::shared_ptr<Operation> end =
        c.lookup   ? std::static_pointer_cast<Operation>(basic)
        : c.beauty ? std::static_pointer_cast<Operation>(chain->ruddyFilter())
                   : nullptr;
    EXPECT_EQ(chain->outputFilter(), end);
    EXPECT_EQ(chain->wantsFrames(), end != nullptr);
  }

  // The same values again rebuild nothing.
  const uint64_t rebuilds = chain->rebuilds();
  // These are the values of the loop's last case; if that case changes, they must change with it.
  chain->setBasicFilterType(13);
  chain->setEnableBeauty(false);
  Rebuild(*chain);
  EXPECT_EQ(chain->rebuilds(), rebuilds);
}

TEST(BeautyChainTest, FrameThroughTheWholeChain) {
  auto chain = std::make_shared<QVVEBeautyChain>();
  chain->setEnableBeauty(true);
  chain->setBasicFilterType(3);
  Rebuild(*chain);
  auto levels = std::make_shared<QVRTCBeautyParam>();
  // With all strengths at 0 the stages are still connected and run. What is checked is that a
  // frame comes through in 420v at its own size, not its colours.
  levels->whiteness = levels->smoothness = levels->ruddyness = 0;
  chain->setBeautyParam(levels);
  chain->setBasicFilterIntensity(0);
  const Picture in = Noise(48, 64, 51);
  std::shared_ptr<platform::PixelBuffer> out;
  // The chain is run on the processing queue. RunSync returns when the task is done, so capturing
  // locals by reference is fine.
  ProcessingContext::Shared().RunSync(
      [&] { out = chain->processImage(*ImageOf(in), platform::MediaTime::Make(2, 30)); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format(), platform::kPixelFormat420v);
  EXPECT_EQ(out->width(), 48);
  EXPECT_EQ(out->height(), 64);
}

// A lookup image that does not load leaves its filter out: blending towards an empty texture
// would darken the picture while reporting success.
TEST(BeautyChainTest, MissingLookupImagesLeaveTheirFiltersOut) {
  // mkdtemp writes the final name over the X's, so this has to be a modifiable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/qv_resources_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The programs are there, no image is.
  for (int n = 1; n <= 12; ++n) {
    const std::string name = QVVEImageBasicFilter::programResourceName(n);
    // The programs are copied before the variable is set, while the path function still finds the
    // regular resources.
    std::ifstream in(QVVEImageResourcePath(name, "fsh"), std::ios::binary);
    std::ofstream(std::string(folder) + "/" + name + ".fsh", std::ios::binary) << in.rdbuf();
  }
  // Has to stay set until Rebuild returns: the whitening filter looks for its image when the chain
  // is constructed, the lookup filter during the queued rebuild.
  setenv("QVRTC_MEDIA_RESOURCES", folder, 1);
  auto chain = std::make_shared<QVVEBeautyChain>();
  EXPECT_FALSE(chain->whitenessFilter()->lookupLoaded());
  chain->setEnableBeauty(true);
  chain->setBasicFilterType(3);
  Rebuild(*chain);
  // Cleared at once, so that later tests find the regular resources again.
  unsetenv("QVRTC_MEDIA_RESOURCES");
  std::system((std::string("rm -rf ") + folder).c_str());

  // The receiver skips the whitening filter and feeds smoothing directly; with no lookup filter
  // either, the ruddy filter ends the chain.
  EXPECT_EQ(TargetsOf(*chain->frameReceiver()),
            std::vector<Input*>{chain->smoothnessFilter().get()});
  EXPECT_FALSE(chain->basicFilter());
  EXPECT_EQ(chain->outputFilter(), chain->ruddyFilter());
  // Whitening asked at full strength leaves the picture as it is.
  auto levels = std::make_shared<QVRTCBeautyParam>();
  levels->whiteness = 1;
  levels->smoothness = levels->ruddyness = 0;
  chain->setBeautyParam(levels);
  // Values from 60 to 200 stay clear of black and white, so the way through 420v has room on both
  // sides before it clips.
  const Picture in = Noise(32, 32, 61, 60, 200);
  std::shared_ptr<platform::PixelBuffer> out;
  std::shared_ptr<platform::PixelBuffer> bgra;
  ProcessingContext::Shared().RunSync(
      [&] { out = chain->processImage(*ImageOf(in), platform::MediaTime::Make(3, 30)); });
  ASSERT_TRUE(out);
  ASSERT_EQ(platform::PixelBuffer::Create(32, 32, platform::kPixelFormatBGRA, &bgra), 0);
  // The chain delivers 420v, so the result is rendered into BGRA before PictureOf can read it.
  ASSERT_EQ(platform::Image::WithPixelBuffer(out)->Render(bgra.get()), 0);
  const Picture got = PictureOf(bgra);
  double sum_in = 0, sum_out = 0;
  // Adds up red, green and blue, skipping alpha. Shared chroma and rounding in 420v shift single
  // pixels but hardly the total, so the sums are compared, with 3 percent to spare.
  for (size_t i = 0; i < in.rgba.size(); i += 4) {
    sum_in += in.rgba[i] + in.rgba[i + 1] + in.rgba[i + 2];
    sum_out += got.rgba[i] + got.rgba[i + 1] + got.rgba[i + 2];
  }
  EXPECT_NEAR(sum_out / sum_in, 1.0, 0.03) << "brightness kept";
}

}  // namespace
