// The fisheye parameter manager: combination rules, circle, range and position checks, the
// mappings between the circle and the panoramas, outlines, marks, picking and colours. The
// mapped points are judged by an independent numpy evaluation (fish_model.py).
#include "fish_param_manager.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The remaining fields stay zero. nUpdateType tells the manager which of them a call is about: the
// tests use 1 for the circle, 2 for the wide-scan angle, 3 for the range and 4 for the position.
tagSRFishParam Kind(int kind) {
  tagSRFishParam p{};
  p.nUpdateType = kind;
  return p;
}

// Takes the bounds as left, right, top, bottom, in fractions of the frame. Its result is returned
// unchecked so that tests can expect refusals.
int SetCircle(CFishParamManager& m, int port, float l, float r, float t, float b) {
  tagSRFishParam p = Kind(1);
  p.fRXLeft = l, p.fRXRight = r, p.fRYTop = t, p.fRYBottom = b;
  return m.SetFishParam(port, &p);
}

int SetRange(CFishParamManager& m, int port, float range) {
  tagSRFishParam p = Kind(3);
  p.fPTZRange = range;
  return m.SetFishParam(port, &p);
}

int SetPosition(CFishParamManager& m, int port, float x, float y) {
  tagSRFishParam p = Kind(4);
  p.fPTZX = x, p.fPTZY = y;
  return m.SetFishParam(port, &p);
}

// Returns a copy, so a record taken before a change can be compared with one taken after. If the
// port has no record the test is marked as failed, and a zeroed record avoids reading through
// null.
tagSRFECParam Record(CFishParamManager& m, int port) {
  tagSRFECParam* r = nullptr;
  EXPECT_EQ(m.GetRenderParam(port, &r), SR_OK);
  return r != nullptr ? *r : tagSRFECParam{};
}

TEST(FishParamManager, OneWindowPortAndTheCombinationRules) {
  CFishParamManager m;
  ASSERT_EQ(m.AddSubPortFishParam(0, 1), SR_OK);
  EXPECT_EQ(m.AddSubPortFishParam(1, 7), SR_ERR_SUPPORT);  // a second window effect
  // -2 is neither a port nor the -1 that stands for no window, so the check below also proves that
  // the call wrote its result.
  int window = -2;
  ASSERT_EQ(m.GetWndPort(&window), SR_OK);
  EXPECT_EQ(window, 0);
  EXPECT_EQ(m.AddSubPortFishParam(0, 2), SR_ERR_ORDER);  // the port has its record
  // 32 and -1 lie just outside the valid ports 0 to 31.
  EXPECT_EQ(m.AddSubPortFishParam(32, 2), SR_ERR_PARAM);
  EXPECT_EQ(m.AddSubPortFishParam(-1, 2), SR_ERR_PARAM);
  ASSERT_EQ(m.AddSubPortFishParam(2, 24), SR_OK);  // the sector view needs effect 1 shown
  // Removing the window is allowed while the sector view on port 2 stays. That remaining view is
  // what makes the next panorama fail.
  EXPECT_EQ(m.DelSubPortFishParam(0), SR_OK);
  ASSERT_EQ(m.GetWndPort(&window), SR_OK);
  EXPECT_EQ(window, -1);
  EXPECT_EQ(m.AddSubPortFishParam(0, 6), SR_ERR_SUPPORT);  // 180 panorama beside a PTZ view
  ASSERT_EQ(m.DelSubPortFishParam(2), SR_OK);
  // The same effect on the same port succeeds once port 2 is gone, which shows that the earlier
  // refusal came from the combination alone.
  ASSERT_EQ(m.AddSubPortFishParam(0, 6), SR_OK);
  EXPECT_EQ(m.AddSubPortFishParam(1, 2), SR_ERR_SUPPORT);   // PTZ beside a 180 panorama
  EXPECT_EQ(m.AddSubPortFishParam(1, 24), SR_ERR_SUPPORT);  // the window is not effect 1
  m.DelSubPortFishParam(0);

  // Effects 18 and 19 exclude each other.
  CFishParamManager wall;
  ASSERT_EQ(wall.AddSubPortFishParam(0, 18), SR_OK);
  EXPECT_EQ(wall.AddSubPortFishParam(1, 19), SR_ERR_SUPPORT);
  // The placement still follows effect 18, so the refused effect 19 left no trace in it.
  EXPECT_EQ(wall.placement(), 1);
}

TEST(FishParamManager, ACeilingPlacementTakesCeilingAndFreeEffectsOnly) {
  CFishParamManager m;
  ASSERT_EQ(m.AddSubPortFishParam(0, 2), SR_OK);
  // The first effect mounted settles the placement: 3 is the ceiling.
  EXPECT_EQ(m.placement(), 3);
  // Port 0 already holds effect 2. The counter moves on after each effect, so the port freed
  // inside the loop is not used again.
  int port = 1;
  for (int effect : {1, 10, 11, 12, 17, 22, 23, 5, 13, 15, 20}) {
    // Effect 1 came first and sits on port 1. It has to go before 5, which needs the window place
    // too.
    if (effect == 5) m.DelSubPortFishParam(1);  // the window port is taken by effect 1
    EXPECT_EQ(m.AddSubPortFishParam(port, effect), SR_OK) << effect;
    ++port;
  }
  for (int effect : {3, 4, 7, 9, 14, 18}) {
    // The port does not advance here, so it stays free and the refusals can be put down to the
    // effects.
    EXPECT_EQ(m.AddSubPortFishParam(port, effect), SR_ERR_SUPPORT) << effect;
  }
  // Floor effects wait until every mounted sub-port is gone; the free ones may stay.
  for (int p = 0; p < port; ++p) {
    tagSRFECParam* r = nullptr;
    // Place type 4 marks the effects that fit any placement. Those are left mounted on purpose, so
    // that the next check sees placement 0 while records still exist.
    if (m.GetRenderParam(p, &r) == SR_OK && CFishParamManager::GetPlaceType(r->effect) != 4) {
      m.DelSubPortFishParam(p);
    }
  }
  EXPECT_EQ(m.placement(), 0);
  // Port 31 is the highest valid one, beyond those used above. Effect 3 then moves the same
  // manager from ceiling to floor.
  EXPECT_EQ(m.AddSubPortFishParam(31, 3), SR_OK);
  EXPECT_EQ(m.placement(), 2);
}

TEST(FishParamManager, CircleChecks) {
  CFishParamManager m;
  ASSERT_EQ(m.AddSubPortFishParam(0, 1), SR_OK);
  // Left, right, top and bottom with the expected result. The rows share one manager, so the order
  // matters: the second accepted row must be the one that survives.
  struct Case {
    float l, r, t, b;
    int result;
  } cases[] = {
      {0, 1, 0, 1, SR_OK},
      {0.4f, 1, 0, 1, SR_ERR_PARAM},  // open bounds
      {0, 0.6f, 0, 1, SR_ERR_PARAM},
      {-0.5f, 1.3f, 0, 1, SR_ERR_PARAM},
      {0.1f, 1.2f, 0, 1, SR_ERR_PARAM},  // L + R outside (0.8, 1.2)
      {0.05f, 0.95f, -0.2f, 1.2f, SR_OK},
      {NAN, 1, 0, 1, SR_ERR_PARAM},
      {0, INFINITY, 0, 1, SR_ERR_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetCircle(m, 0, c.l, c.r, c.t, c.b), c.result) << c.l << " " << c.r;
  }
  tagSRFishParam read{};
  ASSERT_EQ(m.GetFishParam(0, &read), SR_OK);
  // 0.05 comes from the last accepted row. The NaN and infinity rows after it were refused and
  // must not have overwritten it.
  EXPECT_FLOAT_EQ(read.fRXLeft, 0.05f);  // the refused ones changed nothing
  EXPECT_FLOAT_EQ(read.fRYBottom, 1.2f);
  const tagSRFECParam r = Record(m, 0);
  // The renderer's record carries the same circle under other field names; fRY1 is the top bound.
  EXPECT_FLOAT_EQ(r.fRY1, -0.2f);

  CFishParamManager arc;
  ASSERT_EQ(arc.AddSubPortFishParam(0, 19), SR_OK);
  // L + R is 1.1, inside the general limits, so it is effect 19's own rule that refuses the
  // positive left bound.
  EXPECT_EQ(SetCircle(arc, 0, 0.05f, 1.05f, 0.1f, 0.9f), SR_ERR_PARAM);  // 19 needs L <= 0
  EXPECT_EQ(SetCircle(arc, 0, -0.1f, 1.1f, 0.1f, 0.9f), SR_OK);
  // The circle returns to the whole frame with the last record.
  arc.DelSubPortFishParam(0);
  ASSERT_EQ(arc.AddSubPortFishParam(0, 1), SR_OK);
  // If the circle had survived its last record, this would read the -0.1 set above.
  EXPECT_FLOAT_EQ(Record(arc, 0).fRX1, 0);
}

TEST(FishParamManager, RangesAndZooms) {
  CFishParamManager m;
  ASSERT_EQ(m.AddSubPortFishParam(0, 1), SR_OK);
  ASSERT_EQ(m.AddSubPortFishParam(1, 2), SR_OK);
  ASSERT_EQ(m.AddSubPortFishParam(2, 24), SR_OK);
  // A new PTZ view starts with range 0.005, which the renderer sees as zoom 0.835. The two values
  // are read through different calls.
  EXPECT_FLOAT_EQ(Record(m, 1).fZoom, 0.835f);
  tagSRFishParam copy{};
  ASSERT_EQ(m.GetFishParam(1, &copy), SR_OK);
  EXPECT_NEAR(copy.fPTZRange, 0.005f, 1e-7);
  EXPECT_FLOAT_EQ(copy.fPTZX, 0.5f);
  EXPECT_EQ(SetRange(m, 1, 0.6f), SR_OK);
  // The largest range, 0.6, gives zoom 5.
  EXPECT_FLOAT_EQ(Record(m, 1).fZoom, 5.0f);
  // Just under the smallest accepted range; 0.61 below is just over the largest.
  EXPECT_EQ(SetRange(m, 1, 0.0000099f), SR_ERR_PARAM);
  EXPECT_EQ(SetRange(m, 1, NAN), SR_ERR_PARAM);
  EXPECT_EQ(SetRange(m, 1, 0.61f), SR_ERR_PARAM);
  // Three refusals later the zoom is still that of the last accepted range.
  EXPECT_FLOAT_EQ(Record(m, 1).fZoom, 5.0f);
  // The sector view: set up at (0.5, 0.25) looking half way down, zoom 0.505 for any range.
  const tagSRFECParam sector = Record(m, 2);
  EXPECT_FLOAT_EQ(sector.fZoom, 0.505f);
  // 0.7071068 is the cosine of pi/4, half of the pi/2 tilt reached at the rim.
  EXPECT_FLOAT_EQ(sector.fVAngleCos, 0.7071068f);
  ASSERT_EQ(m.GetFishParam(2, &copy), SR_OK);
  EXPECT_FLOAT_EQ(copy.fPTZY, 0.25f);
  EXPECT_FLOAT_EQ(copy.fPTZRange, 0.025f);
  for (float range : {0.005f, 0.1f, 0.6f}) {
    // The range is accepted and reported as success although the zoom of this view does not depend
    // on it.
    EXPECT_EQ(SetRange(m, 2, range), SR_OK) << range;
    EXPECT_FLOAT_EQ(Record(m, 2).fZoom, 0.505f) << range;
  }
  // Ranges and positions belong to PTZ views; wide-scan angles to panoramas 5 to 8.
  EXPECT_EQ(SetRange(m, 0, 0.1f), SR_ERR_SUPPORT);
  tagSRFishParam angle = Kind(2);
  angle.fWideScanAngle = 1;
  EXPECT_EQ(m.SetFishParam(1, &angle), SR_ERR_SUPPORT);
  // Update kind 5 is not one that a PTZ view takes.
  tagSRFishParam other = Kind(5);
  EXPECT_EQ(m.SetFishParam(1, &other), SR_ERR_SUPPORT);
  // Port 5 is a valid number with nothing mounted, which gives the order error and not the
  // parameter error.
  EXPECT_EQ(m.SetFishParam(5, &angle), SR_ERR_ORDER);  // no record
  EXPECT_EQ(m.SetFishParam(1, nullptr), SR_ERR_PARAM);
}

TEST(FishParamManager, CeilingPositionsGiveTheirAnglesOrAreRefused) {
  CFishParamManager m;
  ASSERT_EQ(m.AddSubPortFishParam(0, 2), SR_OK);
  EXPECT_EQ(SetPosition(m, 0, 0.5f, 0.5f), SR_OK);
  tagSRFECParam r = Record(m, 0);
  // At the centre there is no tilt and no direction, so both angles are 0: cosine 1 and sine 0.
  EXPECT_FLOAT_EQ(r.fHAngleCos, 1);
  EXPECT_FLOAT_EQ(r.fHAngleSin, 0);
  EXPECT_FLOAT_EQ(r.fVAngleCos, 1);
  EXPECT_FLOAT_EQ(r.fVAngleSin, 0);
  // The point is 0.2 from the centre of a circle with radius 0.5. That is 0.4 of the way to the
  // rim, and 0.4 x pi/2 gives the tilt of 0.2 pi expected below.
  EXPECT_EQ(SetPosition(m, 0, 0.5f, 0.3f), SR_OK);
  r = Record(m, 0);
  EXPECT_NEAR(r.fHAngleCos, 1, 1e-6);
  EXPECT_NEAR(r.fHAngleSin, 0, 1e-6);
  EXPECT_NEAR(r.fVAngleCos, cos(0.2 * kPi), 1e-6);
  EXPECT_NEAR(r.fVAngleSin, sin(0.2 * kPi), 1e-6);
  // At the rim the tilt is pi/2 and the view's edge lies behind it.
  EXPECT_EQ(SetPosition(m, 0, 0.5f, 0), SR_ERR_PARAM);
  // The distance from the centre is about 0.57, more than the radius of 0.5.
  EXPECT_EQ(SetPosition(m, 0, 0.9f, 0.9f), SR_ERR_PARAM);  // outside the circle
  EXPECT_EQ(SetPosition(m, 0, NAN, 0.5f), SR_ERR_PARAM);
  r = Record(m, 0);
  EXPECT_NEAR(r.fVAngleSin, sin(0.2 * kPi), 1e-6);  // unchanged by the refusals
  // The sector view refuses points outside the circle with its own code.
  ASSERT_EQ(m.AddSubPortFishParam(1, 24), SR_OK);
  EXPECT_EQ(SetPosition(m, 1, 0.95f, 0.95f), SR_ERR_OUTSIDE_CIRCLE);
  // This point is inside the circle at distance 0.4. It is accepted but pulled in along its
  // direction to distance 0.25, which is why y reads 0.75 below.
  EXPECT_EQ(SetPosition(m, 1, 0.5f, 0.9f), SR_OK);
  tagSRFishParam copy{};
  ASSERT_EQ(m.GetFishParam(1, &copy), SR_OK);
  EXPECT_NEAR(copy.fPTZY, 0.75f, 1e-6);  // held on the ring at half the radius
}

TEST(FishParamManager, ColoursAndTheirOverrides) {
  CFishParamManager m;
  tagSRColorF c{};
  // Colours belong to port numbers and not to records: nothing is mounted, yet ports 12 and 5 have
  // default colours.
  ASSERT_EQ(m.GetPTZColor(12, &c), SR_OK);
  EXPECT_FLOAT_EQ(c.fR, 0.375f);
  EXPECT_FLOAT_EQ(c.fB, 0.375f);
  EXPECT_FLOAT_EQ(c.fA, 1);
  ASSERT_EQ(m.GetPTZColor(5, &c), SR_OK);
  EXPECT_FLOAT_EQ(c.fR, 0.5f);
  EXPECT_FLOAT_EQ(c.fG, 0);
  tagSRColorF blue{0, 0, 0.5f, 1};
  ASSERT_EQ(m.SetPTZColor(12, &blue), SR_OK);
  ASSERT_EQ(m.GetPTZColor(12, &c), SR_OK);
  EXPECT_FLOAT_EQ(c.fB, 0.5f);
  EXPECT_FLOAT_EQ(c.fR, 0);
  // A colour with four zeros does not paint the port black; it removes the override and the
  // default returns.
  tagSRColorF zero{0, 0, 0, 0};
  ASSERT_EQ(m.SetPTZColor(12, &zero), SR_OK);
  ASSERT_EQ(m.GetPTZColor(12, &c), SR_OK);
  EXPECT_FLOAT_EQ(c.fR, 0.375f);
  // 32 is the first port past the end.
  EXPECT_EQ(m.GetPTZColor(32, &c), SR_ERR_PARAM);
  EXPECT_EQ(m.SetPTZColor(0, nullptr), SR_ERR_PARAM);
}

TEST(FishParamManager, CeilingPanoramaMappingsAndFragments) {
  CFishParamManager m;
  ASSERT_EQ(m.AddSubPortFishParam(0, 5), SR_OK);
  tagSRPointF p{};
  // The bottom of the circle is the panorama's seam, x = 0, and the top lies half way round at
  // 0.5.
  ASSERT_EQ(m.FishToPano(0.5f, 1, &p), SR_OK);
  EXPECT_NEAR(p.fX, 0, 1e-6);
  ASSERT_EQ(m.FishToPano(0.5f, 0, &p), SR_OK);
  EXPECT_NEAR(p.fX, 0.5, 1e-6);
  // Distance 0.1 on a radius of 0.5 is exactly one fifth, the inner edge of the unrolled ring,
  // which becomes y = 1.
  ASSERT_EQ(m.FishToPano(0.6f, 0.5f, &p), SR_OK);
  EXPECT_NEAR(p.fY, 1, 1e-6);
  EXPECT_EQ(m.FishToPano(0.5f, 0.5f, &p), SR_ERR_SUPPORT);  // the centre has no direction
  EXPECT_EQ(m.FishToPano(0.55f, 0.5f, &p), SR_ERR_PARAM);   // inside the inner fifth
  // Maps a panorama point to the circle and back again, so an error in either direction shows up
  // as a difference.
  ASSERT_EQ(m.PanoToFish(0.25f, 0.5f, &p), SR_OK);
  tagSRPointF back{};
  ASSERT_EQ(m.FishToPano(p.fX, p.fY, &back), SR_OK);
  EXPECT_NEAR(back.fX, 0.25, 1e-5);
  EXPECT_NEAR(back.fY, 0.5, 1e-5);

  // A view looking across the seam at the bottom of the circle crosses it twice; one to
  // the left does not.
  ASSERT_EQ(m.SetPTZDisplayMode(2), SR_OK);
  ASSERT_EQ(m.AddSubPortFishParam(1, 2), SR_OK);
  ASSERT_EQ(m.AddSubPortFishParam(2, 2), SR_OK);
  ASSERT_EQ(SetPosition(m, 1, 0.5f, 0.75f), SR_OK);
  ASSERT_EQ(SetPosition(m, 2, 0.2f, 0.5f), SR_OK);
  int fragments = 0;
  ASSERT_EQ(m.GetPTZFragmentNum(1, &fragments), SR_OK);
  // Two crossings cut the closed outline into three pieces: the outline starts inside one stretch,
  // so that stretch is split into the first and last fragments.
  EXPECT_EQ(fragments, 3);
  const tagSRPointF* first = nullptr;
  const tagSRPointF* last = nullptr;
  int first_n = 0, last_n = 0;
  ASSERT_EQ(m.GetPTZFragmentPoints(1, &first, &first_n, 0), SR_OK);
  ASSERT_EQ(m.GetPTZFragmentPoints(1, &last, &last_n, 2), SR_OK);
  ASSERT_GT(first_n, 0);
  ASSERT_GT(last_n, 0);
  // Compared exactly because the closing point should be a copy of the first, not a newly mapped
  // one.
  EXPECT_EQ(last[last_n - 1].fX, first[0].fX);  // closed with the first point
  EXPECT_EQ(last[last_n - 1].fY, first[0].fY);
  ASSERT_EQ(m.GetPTZFragmentNum(2, &fragments), SR_OK);
  EXPECT_EQ(fragments, 1);
  ASSERT_EQ(m.GetPTZFragmentPoints(2, &first, &first_n, 0), SR_OK);
  EXPECT_EQ(first[first_n - 1].fX, first[0].fX);
  // With one fragment the only valid index is 0.
  EXPECT_EQ(m.GetPTZFragmentPoints(2, &first, &first_n, 1), SR_ERR_PARAM);
  // Port 0 shows the panorama and is no PTZ view, so it has no outline to cut.
  EXPECT_EQ(m.GetPTZFragmentNum(0, &fragments), SR_ERR_ORDER);
}

TEST(FishParamManager, CuttingStopsAtTheLastBoundarySlot) {
  // An outline that crosses the seam at every point: 1023 jumps, 100 fragments at most.
  std::vector<tagSRPointF> points(CFishParamManager::kOutlinePoints);
  // Alternates between x = 0.1 and 0.9. Each step of 0.8 is more than half the panorama's width
  // and counts as a crossing of the seam.
  for (size_t i = 0; i < points.size(); ++i) points[i] = {i % 2 ? 0.9f : 0.1f, 0.5f};
  // One less than the buffer holds, which leaves exactly one slot for the closing point.
  int count = static_cast<int>(points.size()) - 1;
  // N fragments have N + 1 boundaries, so the array needs one entry more than the fragment limit.
  std::vector<int> bounds(CFishParamManager::kFragments + 1, -1);
  EXPECT_EQ(CFishParamManager::CutFragments(points.data(), &count, bounds.data()),
            CFishParamManager::kFragments);
  EXPECT_EQ(count, CFishParamManager::kOutlinePoints);  // 1023 points and the closing one
  // Each of the first 99 fragments holds a single point, so the last one starts at index 99 and
  // takes all the remaining points up to the count.
  EXPECT_EQ(bounds[99], 99);
  EXPECT_EQ(bounds[100], count);
  // A full buffer is not closed past its end.
  count = CFishParamManager::kOutlinePoints;
  EXPECT_EQ(CFishParamManager::CutFragments(points.data(), &count, bounds.data()),
            CFishParamManager::kFragments);
  EXPECT_EQ(count, CFishParamManager::kOutlinePoints);
}

TEST(FishParamManager, PickingInBothModes) {
  CFishParamManager m;
  ASSERT_EQ(m.AddSubPortFishParam(0, 1), SR_OK);
  ASSERT_EQ(m.AddSubPortFishParam(3, 2), SR_OK);
  ASSERT_EQ(m.AddSubPortFishParam(4, 2), SR_OK);
  ASSERT_EQ(SetPosition(m, 3, 0.3f, 0.5f), SR_OK);
  ASSERT_EQ(SetPosition(m, 4, 0.7f, 0.5f), SR_OK);
  int port = -1;
  EXPECT_EQ(m.GetPTZPort(0.3f, 0.5f, &port), SR_ERR_SUPPORT);  // mode 0 draws no marks
  ASSERT_EQ(m.SetPTZDisplayMode(1), SR_OK);
  // The marks in mode 1 are squares reaching 0.05 from their centre. (0.71, 0.54) is 0.01 and 0.04
  // away from port 4's position, so it hits.
  ASSERT_EQ(m.GetPTZPort(0.71f, 0.54f, &port), SR_OK);
  EXPECT_EQ(port, 4);
  EXPECT_TRUE(m.IsPTZSelected(4));
  // The centre is 0.2 from both marks. A miss is an error and also clears the selection made
  // before.
  EXPECT_EQ(m.GetPTZPort(0.5f, 0.5f, &port), SR_ERR_PARAM);
  EXPECT_FALSE(m.IsPTZSelected(4));
  tagSRPointF square[4];
  int count = 0;
  ASSERT_EQ(m.GetPTZPoints(3, square, &count, 1), SR_OK);
  ASSERT_EQ(count, 4);
  // Port 3 sits at (0.3, 0.5): 0.3 - 0.05 is the left edge and 0.5 + 0.05 the bottom one.
  EXPECT_NEAR(square[0].fX, 0.25, 1e-6);
  EXPECT_NEAR(square[2].fY, 0.55, 1e-6);

  ASSERT_EQ(m.SetPTZDisplayMode(2), SR_OK);
  // In mode 2 the hit test works on the view's outline, and the view's own position lies inside
  // it.
  ASSERT_EQ(m.GetPTZPort(0.3f, 0.5f, &port), SR_OK);
  EXPECT_EQ(port, 3);
  EXPECT_EQ(m.SetPTZPort(4), SR_OK);
  EXPECT_TRUE(m.IsPTZSelected(4));
  EXPECT_FALSE(m.IsPTZSelected(3));
  // Port 0 is the window and cannot be selected. The failed call still drops the previous
  // selection, as the next line checks.
  EXPECT_EQ(m.SetPTZPort(0), SR_ERR_PARAM);  // no outline
  EXPECT_FALSE(m.IsPTZSelected(4));
  // An unknown mode is accepted when set, and picking in it is then refused.
  ASSERT_EQ(m.SetPTZDisplayMode(7), SR_OK);
  EXPECT_EQ(m.GetPTZPort(0.3f, 0.5f, &port), SR_ERR_SUPPORT);
  // Without a window port there is no picture to point at, so the error changes from unsupported
  // to out of order.
  m.DelSubPortFishParam(0);
  EXPECT_EQ(m.GetPTZPort(0.3f, 0.5f, &port), SR_ERR_ORDER);
  EXPECT_EQ(m.ComputePTZPoints(), SR_ERR_ORDER);
}

// Every outline point of PTZ views of the four PTZ effects, and their panorama forms, against
// numpy's evaluation of the same mappings.
TEST(FishParamManager, OutlinesMatchTheModel) {
  // The comparison depends on the system's Python having numpy, so that is tested before any case
  // runs.
  QV_REQUIRE_JUDGE(system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0,
                   "python3-numpy");
  // Window effect, PTZ effect, position, range and circle. Some circles are stretched or inset, so
  // that a mapping which ignores the bounds would not pass; the last row has no panorama.
  struct Case {
    int window, effect;
    float x, y, range, l, r, t, b;
  } cases[] = {
      {5, 2, 0.5f, 0.75f, 0.02f, 0, 1, 0, 1},         {5, 2, 0.3f, 0.35f, 0.1f, 0, 1, -0.1f, 1.1f},
      {7, 3, 0.65f, 0.4f, 0.05f, 0, 1, 0, 1},         {9, 4, 0.6f, 0.45f, 0.05f, -0.1f, 1.1f, 0, 1},
      {1, 24, 0.3f, 0.6f, 0.02f, 0.05f, 0.95f, 0, 1},
  };
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/render78_fishXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/outline.txt";
  for (const Case& c : cases) {
    CFishParamManager m;
    ASSERT_EQ(m.AddSubPortFishParam(0, c.window), SR_OK);
    // The circle is set before the PTZ view is mounted and placed, so the view's position and
    // angles refer to the circle under test.
    ASSERT_EQ(SetCircle(m, 0, c.l, c.r, c.t, c.b), SR_OK);
    ASSERT_EQ(m.AddSubPortFishParam(1, c.effect), SR_OK);
    ASSERT_EQ(SetRange(m, 1, c.range), SR_OK) << c.effect;
    ASSERT_EQ(SetPosition(m, 1, c.x, c.y), SR_OK) << c.effect;
    ASSERT_EQ(m.SetPTZDisplayMode(2), SR_OK);
    const tagSRFECParam r = Record(m, 1);
    const tagSRFECParam w = Record(m, 0);
    std::ofstream out(path);
    // Nine significant digits are enough to carry a float through text without loss.
    out.precision(9);
    // The first line holds everything the model needs: effects, circle, the view's angles and
    // zoom, and the window's angle. The angles come from the manager, so this test judges the
    // outline mapping and not how the angles were found.
    out << c.window << " " << c.effect << " " << c.l << " " << c.r << " " << c.t << " " << c.b
        << " " << r.fHAngleCos << " " << r.fHAngleSin << " " << r.fVAngleCos << " " << r.fVAngleSin
        << " " << r.fZoom << " " << w.fAngle << "\n";
    const int n = m.circle_outline_count(1);
    out << n << "\n";
    for (int i = 0; i < n; ++i) {
      out << m.circle_outline(1)[i].fX << " " << m.circle_outline(1)[i].fY << "\n";
    }
    // Sized for the longest outline, since GetPTZPoints is not told how much room it has.
    std::vector<tagSRPointF> image(CFishParamManager::kOutlinePoints);
    int image_n = 0;
    ASSERT_EQ(m.GetPTZPoints(1, image.data(), &image_n, 2), SR_OK);
    out << image_n << "\n";
    for (int i = 0; i < image_n; ++i) out << image[i].fX << " " << image[i].fY << "\n";
    int fragments = 0;
    std::vector<tagSRPointF> pano;
    // A window without a panorama form is skipped here, and its file then carries an empty list of
    // panorama points.
    if (m.GetPTZFragmentNum(1, &fragments) == SR_OK) {
      for (int f = 0; f < fragments; ++f) {
        const tagSRPointF* points = nullptr;
        int count = 0;
        ASSERT_EQ(m.GetPTZFragmentPoints(1, &points, &count, f), SR_OK);
        // The fragments are joined in order into one list, and the header line below gives both
        // the fragment count and the total number of points.
        pano.insert(pano.end(), points, points + count);
      }
    }
    out << fragments << " " << pano.size() << "\n";
    for (const tagSRPointF& p : pano) out << p.fX << " " << p.fY << "\n";
    // Closing flushes the file, which must be complete before the other process opens it.
    out.close();
    char line[256] = {};
    // Error output is merged in, so a Python failure appears in the verdict text and fails the
    // check with its message.
    FILE* judge = popen(
        ("/usr/bin/python3 '" QV_SOURCE_DIR "/render/sr/tests/fish_model.py' '" + path + "' 2>&1")
            .c_str(),
        "r");
    ASSERT_NE(judge, nullptr);
    std::string verdict;
    while (fgets(line, sizeof line, judge) != nullptr) verdict += line;
    pclose(judge);
    // rfind with position 0 tests only the beginning, so the verdict must start with "ok" and may
    // go on after it.
    EXPECT_EQ(verdict.rfind("ok", 0), 0u) << "effect " << c.effect << ": " << verdict;
  }
  system((std::string("rm -rf '") + dir + "'").c_str());
}

}  // namespace
