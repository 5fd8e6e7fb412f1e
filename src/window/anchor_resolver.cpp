/*
 * Turns a table of anchor constraints into one frame per item and a list of what went wrong.
 * resolveAnchors first marks the constraints that make no sense, then runs an AxisSolver for x and
 * another for y; y comes second because the height callback is given the width that x produced. A
 * solver goes round in a loop: equalities set values, two known values give the other two,
 * inequalities adjust the result, and the item becomes final, which is when other items may read
 * it. Intrinsic sizes fill in only when that loop is stuck. A problem is recorded and does not
 * stop the rest from being solved.
 */
#include "window/anchor_resolver.h"

#include <array>
#include <cmath>
#include <optional>
#include <sstream>

namespace morvane {
namespace {

constexpr double epsilon = 1e-6;

enum class Axis { x, y };

// The four attributes of one axis: leading/top, trailing/bottom, centre, size.
enum Slot : int { low, high, center, size, slotCount };

Axis axisOf(AnchorAttribute a) {
  switch (a) {
    case AnchorAttribute::leading:
    case AnchorAttribute::trailing:
    case AnchorAttribute::width:
    case AnchorAttribute::centerX:
      return Axis::x;
    case AnchorAttribute::top:
    case AnchorAttribute::bottom:
    case AnchorAttribute::height:
    case AnchorAttribute::centerY:
      return Axis::y;
  }
  return Axis::x;
}

Slot slotOf(AnchorAttribute a) {
  switch (a) {
    case AnchorAttribute::leading:
    case AnchorAttribute::top:
      return low;
    case AnchorAttribute::trailing:
    case AnchorAttribute::bottom:
      return high;
    case AnchorAttribute::centerX:
    case AnchorAttribute::centerY:
      return center;
    case AnchorAttribute::width:
    case AnchorAttribute::height:
      return size;
  }
  return low;
}

using Values = std::array<double, slotCount>;

// All four values from two different known ones.
Values fromPair(Slot a, double va, Slot b, double vb) {
  // Sorting the pair leaves six cases instead of twelve, so the chain below relies on the order
  // low, high, center, size. Example: center 70 and high 100 become high, center; the size is 2 *
  // (100 - 70) = 60, low is 100 - 60 = 40, and the result is {40, 100, 70, 60}.
  if (a > b) {
    std::swap(a, b);
    std::swap(va, vb);
  }
  double lo = 0;
  double sz = 0;
  if (a == low && b == high) {
    lo = va, sz = vb - va;
  } else if (a == low && b == center) {
    lo = va, sz = 2 * (vb - va);
  } else if (a == low && b == size) {
    lo = va, sz = vb;
  } else if (a == high && b == center) {
    sz = 2 * (va - vb), lo = va - sz;
  } else if (a == high && b == size) {
    sz = vb, lo = va - vb;
  } else {  // center, size
    sz = vb, lo = va - vb / 2;
  }
  return {lo, lo + sz, lo + sz / 2, sz};
}

// What is known of one item on one axis. As set() derives the rest once two values are there, an
// entry holds none, one or all four values between calls.
struct AxisState {
  std::array<std::optional<double>, slotCount> value;
  std::array<bool, slotCount> pinned{};  // set by a constraint, not by an intrinsic size
  bool final = false;                    // complete, and its inequalities applied

  int known() const {
    int n = 0;
    for (const auto& v : value) n += v.has_value();
    return n;
  }
  bool complete() const { return known() == slotCount; }

  // Fills in the rest once two values are known; false on a contradiction.
  bool derive() {
    if (known() < 2) return true;
    int first = -1;
    int second = -1;
    for (int s = 0; s < slotCount; ++s) {
      if (!value[s]) continue;
      if (first < 0) {
        first = s;
      } else {
        second = s;
        break;
      }
    }
    const Values all = fromPair(Slot(first), *value[first], Slot(second), *value[second]);
    for (int s = 0; s < slotCount; ++s) {
      if (value[s] && std::abs(*value[s] - all[s]) > epsilon) return false;
      value[s] = all[s];
    }
    return true;
  }

  bool set(Slot s, double v, bool isPinned) {
    // The value that came first wins: a different one is refused, and neither value nor pin
    // changes. One that agrees within epsilon can still add a pin to a value that was only
    // derived.
    if (value[s] && std::abs(*value[s] - v) > epsilon) return false;
    value[s] = v;
    pinned[s] = pinned[s] || isPinned;
    return derive();
  }

  // Moves slot `s` to `v`, letting the unpinned size give way around a pinned
  // position (or, for a size, keeping the pinned position). False if nothing can give.
  bool adjust(Slot s, double v) {
    if (pinned[s]) return false;
    std::optional<Slot> keep;
    for (Slot p : {low, high, center}) {
      if (p != s && pinned[p]) {
        keep = p;
        break;
      }
    }
    // With no pinned position there is nothing to hold on to; with a pinned size, a position could
    // move only by breaking that size or the kept position.
    if (!keep || (s != size && pinned[size])) return false;
    // Example: low pinned at 96 with an intrinsic size of 500 puts high at 596. Adjusting high to
    // 496 keeps 96 and shrinks the size to 400.
    const Values all = fromPair(s, v, *keep, *value[*keep]);
    for (int i = 0; i < slotCount; ++i) value[i] = all[i];
    pinned[s] = true;
    return true;
  }
};

bool isSize(AnchorAttribute a) { return slotOf(a) == size; }

// Constraints are counted from 1 in the message but items from 0, as in the table: index 2 may
// read "constraint 3 (item 0 width)".
std::string describe(std::size_t index, const AnchorConstraint& c) {
  std::ostringstream out;
  out << "constraint " << index + 1 << " (item " << c.item << ' ' << anchorAttributeName(c.attribute)
      << ')';
  return out.str();
}

// Solves one axis of the whole table. The constraints, validity flags and problem list are held by
// reference and must outlive the solver.
class AxisSolver {
 public:
  AxisSolver(Axis axis, const std::vector<AnchorConstraint>& constraints,
             const std::vector<bool>& valid, std::size_t itemCount, const AnchorFrame& content,
             std::vector<std::string>& problems)
      : axis_(axis),
        constraints_(constraints),
        valid_(valid),
        items_(itemCount),
        content_(content),
        problems_(problems) {}

  // Repeats until a round changes nothing. It ends because each step happens at most once: an
  // equality is applied, an item becomes final, or an item is given its intrinsic size.
  std::vector<AxisState> solve(const std::function<double(int)>& intrinsicSize) {
    std::vector<bool> applied(constraints_.size(), false);
    for (;;) {
      bool progress = applyEqualities(applied);
      progress = finishComplete() || progress;
      if (progress) continue;
      // Stuck: items that no pending equality will touch take their intrinsic size.
      for (std::size_t i = 0; i < items_.size(); ++i) {
        AxisState& state = items_[i];
        // An item with no value is passed over, since a size alone would not say where it lies.
        // One that has only its size is left for the same reason; both are reported after the
        // loop.
        if (state.complete() || state.value[size] || state.known() == 0) continue;
        // A size filled in too early could contradict an equality that is merely waiting for
        // another item to become final.
        if (hasPendingEquality(int(i), applied)) continue;
        if (!state.set(size, intrinsicSize(int(i)), false)) {
          problems_.push_back("item " + std::to_string(i) + ": intrinsic size contradicts its anchors");
        }
        progress = true;
      }
      if (!progress) break;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!items_[i].final) {
        problems_.push_back("item " + std::to_string(i) + (axis_ == Axis::x ? ": x" : ": y") +
                            " not determined (missing anchor or a cycle)");
      }
    }
    return items_;
  }

 private:
  // Invalid constraints belong to neither axis, which keeps their bad item indexes away from
  // items_ in the methods below.
  bool inAxis(std::size_t index) const {
    return valid_[index] && axisOf(constraints_[index].attribute) == axis_;
  }

  // The other side's value, when it is known.
  std::optional<double> otherValue(const AnchorConstraint& c) const {
    if (c.other == anchorNone) return c.constant;
    const Slot slot = slotOf(c.otherAttribute);
    if (c.other == anchorContent) {
      const double lo = axis_ == Axis::x ? content_.x : content_.y;
      const double sz = axis_ == Axis::x ? content_.width : content_.height;
      // With a content area at x 0 and 520 wide, trailing with constant -24 gives 520 - 24 = 496.
      return fromPair(low, lo, size, sz)[slot] + c.constant;
    }
    const AxisState& other = items_[std::size_t(c.other)];
    // A complete item that is not yet final may still be moved by its inequalities, so its value
    // must not be handed out.
    if (!other.final) return std::nullopt;
    return *other.value[slot] + c.constant;
  }

  // Other items become final only in finishComplete(), so a chain of dependent items needs a
  // further round for each link.
  bool applyEqualities(std::vector<bool>& applied) {
    bool progress = false;
    for (std::size_t k = 0; k < constraints_.size(); ++k) {
      const AnchorConstraint& c = constraints_[k];
      if (applied[k] || !inAxis(k) || c.relation != AnchorRelation::equal) continue;
      const std::optional<double> v = otherValue(c);
      if (!v) continue;
      // Marked even when set() refuses the value; otherwise the same contradiction would count as
      // progress in each round and solve() would never end.
      applied[k] = true;
      progress = true;
      if (!items_[std::size_t(c.item)].set(slotOf(c.attribute), *v, true)) {
        problems_.push_back(describe(k, c) + ": contradicts the constraints before it");
      }
    }
    return progress;
  }

  // An equality caught in a cycle stays pending for good, so an incomplete item that has one gets
  // no intrinsic size and is reported as not determined.
  bool hasPendingEquality(int item, const std::vector<bool>& applied) const {
    for (std::size_t k = 0; k < constraints_.size(); ++k) {
      if (!applied[k] && inAxis(k) && constraints_[k].item == item &&
          constraints_[k].relation == AnchorRelation::equal) {
        return true;
      }
    }
    return false;
  }

  // Applies the inequalities of complete items whose other sides are final.
  bool finishComplete() {
    bool progress = false;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      AxisState& state = items_[i];
      if (state.final || !state.complete()) continue;
      bool ready = true;
      // All of the item's inequalities must be ready before the first is applied, because the item
      // becomes final in the same step and is not visited again.
      for (std::size_t k = 0; k < constraints_.size() && ready; ++k) {
        const AnchorConstraint& c = constraints_[k];
        if (inAxis(k) && c.item == int(i) && c.relation != AnchorRelation::equal) {
          ready = otherValue(c).has_value();
        }
      }
      if (!ready) continue;
      for (std::size_t k = 0; k < constraints_.size(); ++k) {
        const AnchorConstraint& c = constraints_[k];
        if (!inAxis(k) || c.item != int(i) || c.relation == AnchorRelation::equal) continue;
        const double bound = *otherValue(c);
        const Slot slot = slotOf(c.attribute);
        const double current = *state.value[slot];
        const bool holds = c.relation == AnchorRelation::lessThanOrEqual ? current <= bound + epsilon
                                                                          : current >= bound - epsilon;
        if (!holds && !state.adjust(slot, bound)) {
          problems_.push_back(describe(k, c) + ": cannot be satisfied");
        }
      }
      // Reported, yet the item still becomes final and its frame keeps the negative size: leading
      // 100 with trailing 80 gives -20.
      if (*state.value[size] < -epsilon) {
        problems_.push_back("item " + std::to_string(i) + ": negative size");
      }
      state.final = true;
      progress = true;
    }
    return progress;
  }

  Axis axis_;
  const std::vector<AnchorConstraint>& constraints_;
  const std::vector<bool>& valid_;
  std::vector<AxisState> items_;
  AnchorFrame content_;
  std::vector<std::string>& problems_;
};

}  // namespace

AnchorResolution resolveAnchors(const std::vector<AnchorConstraint>& constraints,
                                std::size_t itemCount, const AnchorFrame& content,
                                const IntrinsicSizes& intrinsic) {
  AnchorResolution result;
  result.frames.resize(itemCount);

  // Checks what a table can get wrong before anything is solved.
  std::vector<bool> valid(constraints.size(), true);
  const auto inRange = [itemCount](int item) { return item >= 0 && std::size_t(item) < itemCount; };
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    // Only the first fault that matches is reported, and the constraint then takes no part in
    // either axis. With anchorNone the otherAttribute is never read, so it is not checked.
    const AnchorConstraint& c = constraints[k];
    const char* fault = nullptr;
    if (!inRange(c.item)) {
      fault = "no such item";
    } else if (c.other == anchorNone) {
      if (!isSize(c.attribute)) fault = "a position needs another item";
    } else if (c.other != anchorContent && !inRange(c.other)) {
      fault = "no such other item";
    } else if (c.other == c.item) {
      fault = "relates an item to itself";
    } else if (axisOf(c.attribute) != axisOf(c.otherAttribute)) {
      fault = "relates the two axes";
    } else if (isSize(c.attribute) != isSize(c.otherAttribute)) {
      fault = "relates a size to a position";
    }
    if (fault) {
      valid[k] = false;
      result.problems.push_back(describe(k, c) + ": " + fault);
    }
  }

  AxisSolver xSolver(Axis::x, constraints, valid, itemCount, content, result.problems);
  const std::vector<AxisState> xs = xSolver.solve(intrinsic.width);
  for (std::size_t i = 0; i < itemCount; ++i) {
    if (!xs[i].final) continue;
    result.frames[i].x = *xs[i].value[low];
    result.frames[i].width = *xs[i].value[size];
  }

  // The x pass must have stored its widths by now, as the height callback reads them. An item
  // whose x was not determined passes width 0.
  AxisSolver ySolver(Axis::y, constraints, valid, itemCount, content, result.problems);
  const std::vector<AxisState> ys =
      ySolver.solve([&](int item) { return intrinsic.height(item, result.frames[std::size_t(item)].width); });
  for (std::size_t i = 0; i < itemCount; ++i) {
    if (!ys[i].final) continue;
    result.frames[i].y = *ys[i].value[low];
    result.frames[i].height = *ys[i].value[size];
  }
  return result;
}

const char* anchorAttributeName(AnchorAttribute attribute) {
  switch (attribute) {
    case AnchorAttribute::leading: return "leading";
    case AnchorAttribute::trailing: return "trailing";
    case AnchorAttribute::top: return "top";
    case AnchorAttribute::bottom: return "bottom";
    case AnchorAttribute::width: return "width";
    case AnchorAttribute::height: return "height";
    case AnchorAttribute::centerX: return "centerX";
    case AnchorAttribute::centerY: return "centerY";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const AnchorFrame& frame) {
  return out << '{' << frame.x << ", " << frame.y << ", " << frame.width << " x " << frame.height << '}';
}

}  // namespace morvane
