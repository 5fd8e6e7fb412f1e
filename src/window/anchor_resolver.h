#pragma once
// Resolves a table of anchor constraints to frames. Free of Qt, so that the
// rules can be tested on small tables; AnchorLayout feeds it the window's views.
//
// Rules (a subset of what a full constraint solver does, enough for a fixed
// window):
//   - Each constraint reads `item.attribute RELATION other.otherAttribute +
//     constant` (with no other item: `item.attribute RELATION constant`, size
//     attributes only). It is directed: it sets the first item's attribute from
//     the other one, which must be resolved first. Cycles are reported.
//   - The two axes are independent and solved one after the other, x first, so
//     that an item's intrinsic height may depend on its resolved width.
//   - An axis of an item is fixed by any two of its four attributes (leading or
//     top, trailing or bottom, centre, size). Where the equalities leave only one,
//     the item's intrinsic size fills in; where they leave none, it is unplaced.
//   - Inequalities are applied once an item's axis is otherwise complete. An
//     intrinsic size gives way to them (the item shrinks or grows around the
//     attribute that an equality fixed); an attribute fixed by an equality does not.
//   - Leading is left and trailing is right: the layout is left-to-right only.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace morvane {

enum class AnchorAttribute { leading, trailing, top, bottom, width, height, centerX, centerY };

enum class AnchorRelation { equal, lessThanOrEqual, greaterThanOrEqual };

// Item references are indexes into the layout's items, or one of these.
inline constexpr int anchorContent = -1;  // the area being laid out
inline constexpr int anchorNone = -2;     // no other item: the constant alone

struct AnchorConstraint {
  int item;
  AnchorAttribute attribute;
  AnchorRelation relation;
  int other;
  AnchorAttribute otherAttribute;
  double constant;
};

struct AnchorFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double right() const { return x + width; }
  double bottom() const { return y + height; }
  double centerY() const { return y + height / 2; }
  bool operator==(const AnchorFrame&) const = default;
};

// What an item would like to be when the table leaves its size open.
struct IntrinsicSizes {
  std::function<double(int item)> width;
  std::function<double(int item, double resolvedWidth)> height;
};

struct AnchorResolution {
  // One frame per item, in item order; unplaced items keep a zero frame.
  std::vector<AnchorFrame> frames;
  // Empty when every constraint held and every item was placed.
  std::vector<std::string> problems;

  bool ok() const { return problems.empty(); }
};

AnchorResolution resolveAnchors(const std::vector<AnchorConstraint>& constraints,
                                std::size_t itemCount, const AnchorFrame& content,
                                const IntrinsicSizes& intrinsic);

const char* anchorAttributeName(AnchorAttribute attribute);
std::ostream& operator<<(std::ostream& out, const AnchorFrame& frame);

}  // namespace morvane
