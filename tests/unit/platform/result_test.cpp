#include "platform/result.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::platform {
namespace {

struct Failure {
  std::string why;
};

Result<int, Failure> parsed(const std::string& text) {
  if (text.empty()) return Failure{"empty"};
  return static_cast<int>(text.size());
}

TEST(ResultTest, MapChangesTheValueAndPassesTheFailureThrough) {
  const auto doubled = parsed("abc").map([](int n) { return std::to_string(n * 2); });
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled.value(), "6");

  bool called = false;
  // The flag shows that the mapping was skipped; the passed-on failure alone would not prove it.
  const auto failed = parsed("").map([&](int n) {
    called = true;
    return n;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().why, "empty");
  EXPECT_FALSE(called);
}

TEST(ResultTest, MapErrorChangesTheFailureAndPassesTheValueThrough) {
  // The failure type changes from Failure to long, with the length of why as the code: "empty"
  // gives 5, "no" gives 2.
  const auto toCode = [](const Failure& f) { return static_cast<long>(f.why.size()); };
  const Result<int, long> value = parsed("ab").mapError(toCode);
  ASSERT_TRUE(value);
  EXPECT_EQ(value.value(), 2);
  const Result<int, long> failure = parsed("").mapError(toCode);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), 5);

  // A default-constructed Result<void, Failure> is the success, with no value to hand over.
  const Result<void, Failure> done;
  EXPECT_TRUE(done.mapError(toCode));
  const Result<void, Failure> undone = Failure{"no"};
  const Result<void, long> mapped = undone.mapError(toCode);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error(), 2);
}

TEST(ResultTest, AndThenRunsTheNextStepOnlyAfterASuccess) {
  const auto next = [](int n) -> Result<std::string, Failure> {
    if (n > 3) return Failure{"too long"};
    return std::string(static_cast<std::size_t>(n), 'x');
  };
  EXPECT_EQ(parsed("ab").andThen(next).value(), "xx");
  EXPECT_EQ(parsed("abcd").andThen(next).error().why, "too long");
  EXPECT_EQ(parsed("").andThen(next).error().why, "empty");

  int runs = 0;
  // After a void Result the next step takes no argument. runs stays at 1 because the second chain
  // starts from a failure.
  const auto step = [&]() -> Result<int, Failure> { return ++runs; };
  const Result<void, Failure> done;
  EXPECT_EQ(done.andThen(step).value(), 1);
  const Result<void, Failure> undone = Failure{"first"};
  EXPECT_EQ(undone.andThen(step).error().why, "first");
  EXPECT_EQ(runs, 1);
}

TEST(ResultTest, AsOptionalKeepsTheValueAndDropsTheFailure) {
  EXPECT_EQ(parsed("abc").asOptional(), 3);
  EXPECT_EQ(parsed("").asOptional(), std::nullopt);
}

// Reading the side a result does not hold is the caller's mistake, which a
// debug build stops at.
TEST(ResultTest, TheWrongSideStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is built into debug builds only";
#else
  const Result<int, Failure> failed = parsed("");
  const Result<int, Failure> made = parsed("a");
  const Result<void, Failure> done;
  EXPECT_DEATH((void)failed.value(), "value\\(\\) of a failed Result");
  EXPECT_DEATH((void)made.error(), "error\\(\\) of a successful Result");
  EXPECT_DEATH((void)done.error(), "error\\(\\) of a successful Result");
#endif
}

}  // namespace
}  // namespace morvane::platform
