// The anchor resolver on small tables: placement, intrinsic sizes, the
// inequalities that intrinsic sizes give way to, and the faults it reports.

#include "window/anchor_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace morvane {
namespace {

using A = AnchorAttribute;
using R = AnchorRelation;

// Expected frames read as x, y, width, height, and the content's edges lie at 0, 200, 0 and 100. A
// negative offset from its trailing or bottom edge therefore points inwards: trailing -10 means x
// = 190.
constexpr AnchorFrame content{0, 0, 200, 100};

// The natural sizes a case gives its items. An item missing from all three maps measures 0 in both
// directions, so a case lists only the sizes that matter to it.
struct Sizes {
  std::map<int, double> width;
  std::map<int, double> height;
  // Text-like items: height = area / width.
  std::map<int, double> area;

  // The setters work on a temporary only. The comma stores the value first and then moves the
  // whole object into the result, so calls chain as in `Sizes{}.w(1, 40).h(1, 10)`.
  Sizes w(int item, double v) && { return width[item] = v, std::move(*this); }
  Sizes h(int item, double v) && { return height[item] = v, std::move(*this); }
  Sizes textArea(int item, double v) && { return area[item] = v, std::move(*this); }
};

// Both callbacks capture their own copy of the maps, so they stay valid after the case's `Sizes`
// or a temporary argument has gone.
IntrinsicSizes intrinsicFrom(const Sizes& sizes) {
  return {[sizes](int item) { return sizes.width.count(item) ? sizes.width.at(item) : 0.0; },
          [sizes](int item, double width) {
            // An area takes precedence over a fixed height and makes the height depend on the
            // width passed in: area 800 at width 160 gives 5. A resolver that asked with the
            // intrinsic width 999 would get a different height.
            if (sizes.area.count(item)) return sizes.area.at(item) / width;
            return sizes.height.count(item) ? sizes.height.at(item) : 0.0;
          }};
}

// Item 0: a 20 x 20 square at (10, 10), the anchor for the rest.
const std::vector<AnchorConstraint> square = {
    {0, A::leading, R::equal, anchorContent, A::leading, 10},
    {0, A::top, R::equal, anchorContent, A::top, 10},
    {0, A::width, R::equal, anchorNone, A::width, 20},
    {0, A::height, R::equal, anchorNone, A::height, 20},
};

// The four rows of the square come first, so the first row a case adds is constraint 5 in the
// resolver's messages, which count from 1. The fault table relies on this; a row added to `square`
// would shift those numbers.
std::vector<AnchorConstraint> withSquare(std::vector<AnchorConstraint> rest) {
  std::vector<AnchorConstraint> all = square;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

struct PlacementCase {
  std::string name;
  std::vector<AnchorConstraint> constraints;
  std::size_t items;
  Sizes sizes;
  std::vector<AnchorFrame> expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of the raw bytes of the struct.
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, ResolvesToTheExpectedFrames) {
  const PlacementCase& c = GetParam();
  const AnchorResolution r = resolveAnchors(c.constraints, c.items, content, intrinsicFrom(c.sizes));
  // The guard matters because the message is also built when the list of problems is empty, where
  // `front()` is undefined.
  EXPECT_TRUE(r.ok()) << (r.problems.empty() ? "" : r.problems.front());
  // A fatal check, because the loop below indexes `r.frames` by the expected count.
  ASSERT_EQ(r.frames.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(r.frames[i], c.expected[i]) << "item " << i;
  }
}

// The same tables with their rows reversed: the result must not depend on order.
TEST_P(Placement, DoesNotDependOnTheOrderOfTheRows) {
  const PlacementCase& c = GetParam();
  // Reversing puts the rows of dependent items ahead of the square they hang on, so a resolver
  // that made one pass from top to bottom would meet item 1 before item 0 had a place.
  std::vector<AnchorConstraint> reversed(c.constraints.rbegin(), c.constraints.rend());
  const AnchorResolution r = resolveAnchors(reversed, c.items, content, intrinsicFrom(c.sizes));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.frames, c.expected);
}

// The capped case, traced: item 1 starts at 30 + 5 = 35 and must end by 200 - 10 = 190, so its 500
// shrinks to 155. Item 2 shares that trailing edge and is 30 wide, so it starts at 160. In the
// minimum width case the centre stays at 100 while 20 grows to 60, which gives x = 70. In the last
// case item 0 ends at 196 and starts at 146, so item 1 ends at 136 and starts at 96.
INSTANTIATE_TEST_SUITE_P(
    Tables, Placement,
    testing::Values(
        PlacementCase{"fixed square", square, 1, {}, {{10, 10, 20, 20}}},
        PlacementCase{"beside, centred, intrinsic size",
                      withSquare({{1, A::leading, R::equal, 0, A::trailing, 5},
                                  {1, A::centerY, R::equal, 0, A::centerY, 0}}),
                      2,
                      Sizes{}.w(1, 40).h(1, 10),
                      {{10, 10, 20, 20}, {35, 15, 40, 10}}},
        PlacementCase{"inequality that holds leaves the intrinsic width",
                      withSquare({{1, A::leading, R::equal, 0, A::trailing, 5},
                                  {1, A::top, R::equal, anchorContent, A::top, 0},
                                  {1, A::trailing, R::lessThanOrEqual, anchorContent, A::trailing, -10}}),
                      2,
                      Sizes{}.w(1, 100).h(1, 10),
                      {{10, 10, 20, 20}, {35, 0, 100, 10}}},
        PlacementCase{"inequality caps the intrinsic width, and dependents see the cap",
                      withSquare({{1, A::leading, R::equal, 0, A::trailing, 5},
                                  {1, A::top, R::equal, anchorContent, A::top, 0},
                                  {1, A::trailing, R::lessThanOrEqual, anchorContent, A::trailing, -10},
                                  {2, A::trailing, R::equal, 1, A::trailing, 0},
                                  {2, A::width, R::equal, anchorNone, A::width, 30},
                                  {2, A::top, R::equal, 1, A::bottom, 1}}),
                      3,
                      Sizes{}.w(1, 500).h(1, 10).h(2, 4),
                      {{10, 10, 20, 20}, {35, 0, 155, 10}, {160, 11, 30, 4}}},
        PlacementCase{"minimum width grows an intrinsic size around its centre",
                      withSquare({{1, A::centerX, R::equal, anchorContent, A::centerX, 0},
                                  {1, A::bottom, R::equal, anchorContent, A::bottom, 0},
                                  {1, A::width, R::greaterThanOrEqual, anchorNone, A::width, 60}}),
                      2,
                      Sizes{}.w(1, 20).h(1, 10),
                      {{10, 10, 20, 20}, {70, 90, 60, 10}}},
        PlacementCase{"pinned to both edges; height for the resolved width",
                      withSquare({{1, A::leading, R::equal, anchorContent, A::leading, 20},
                                  {1, A::trailing, R::equal, anchorContent, A::trailing, -20},
                                  {1, A::top, R::equal, 0, A::bottom, 8}}),
                      2,
                      Sizes{}.w(1, 999).textArea(1, 800),
                      {{10, 10, 20, 20}, {20, 38, 160, 5}}},
        PlacementCase{"anchored by its trailing and bottom edges to another item",
                      {{0, A::trailing, R::equal, anchorContent, A::trailing, -4},
                       {0, A::bottom, R::equal, anchorContent, A::bottom, -6},
                       {0, A::width, R::equal, anchorNone, A::width, 50},
                       {1, A::trailing, R::equal, 0, A::leading, -10},
                       {1, A::centerY, R::equal, 0, A::centerY, 0},
                       {1, A::width, R::equal, anchorNone, A::width, 40}},
                      2,
                      Sizes{}.h(0, 20).h(1, 20),
                      {{146, 74, 50, 20}, {96, 74, 40, 20}}}),
    test_support::CaseName{});

struct FaultCase {
  std::string name;
  std::vector<AnchorConstraint> constraints;
  std::size_t items;
  std::string expectedProblem;  // a part of the first problem reported
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreReportedNotHidden) {
  const FaultCase& c = GetParam();
  // Item 1 has a size of 10 x 10, so a fault on it comes from its missing or circular position and
  // not from a missing size.
  const AnchorResolution r =
      resolveAnchors(c.constraints, c.items, content, intrinsicFrom(Sizes{}.w(1, 10).h(1, 10)));
  // Fatal, since the next check reads the first problem.
  ASSERT_FALSE(r.ok());
  // Only the first problem is compared, and only in part, so a case does not fix the rest of the
  // wording or any problems that follow.
  EXPECT_NE(r.problems.front().find(c.expectedProblem), std::string::npos) << r.problems.front();
  // Even a failed resolution returns one frame per item, so a caller can index the frames without
  // checking `ok()` first.
  EXPECT_EQ(r.frames.size(), c.items);
}

// The square spans x from 10 to 30. The first case asks its trailing edge to be 200 and the second
// asks it to be at most 15; both clash with equalities already given. In the cycle each item's
// leading edge waits for the other's trailing edge, so neither x can be found although both widths
// are known.
INSTANTIATE_TEST_SUITE_P(
    Tables, Faults,
    testing::Values(
        FaultCase{"equalities that contradict",
                  withSquare({{0, A::trailing, R::equal, anchorContent, A::trailing, 0}}), 1,
                  "constraint 5 (item 0 trailing): contradicts"},
        FaultCase{"an inequality against pinned edges",
                  withSquare({{0, A::trailing, R::lessThanOrEqual, anchorContent, A::leading, 15}}), 1,
                  "constraint 5 (item 0 trailing): cannot be satisfied"},
        FaultCase{"a cycle",
                  {{0, A::leading, R::equal, 1, A::trailing, 0},
                   {1, A::leading, R::equal, 0, A::trailing, 0},
                   {0, A::top, R::equal, anchorContent, A::top, 0},
                   {1, A::top, R::equal, anchorContent, A::top, 0}},
                  2, "item 0: x not determined"},
        FaultCase{"an item with no vertical anchor", withSquare({{1, A::leading, R::equal, 0, A::trailing, 0}}), 2,
                  "item 1: y not determined"},
        FaultCase{"a position without another item",
                  withSquare({{0, A::leading, R::equal, anchorNone, A::leading, 3}}), 1,
                  "a position needs another item"},
        FaultCase{"the two axes related", withSquare({{0, A::leading, R::equal, anchorContent, A::top, 0}}), 1,
                  "relates the two axes"},
        FaultCase{"a size related to a position",
                  withSquare({{0, A::width, R::equal, anchorContent, A::leading, 0}}), 1,
                  "relates a size to a position"},
        FaultCase{"an item out of range", withSquare({{3, A::width, R::equal, anchorNone, A::width, 0}}), 1,
                  "no such item"}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
