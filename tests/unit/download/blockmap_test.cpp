#include "download/blockmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "support/case_name.h"
#include "support/gzip.h"

namespace morvane {
namespace {

using test_support::gzip;
namespace failure = blockmap_failure;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::string fileEntry(const std::string& checksums, const std::string& sizes) {
  return R"({"name":"file","offset":0,"checksums":[)" + checksums + R"(],"sizes":[)" + sizes + "]}";
}
std::string blockmapJSON(const std::string& version, const std::string& files) {
  return R"({"version":")" + version + R"(","files":[)" + files + "]}";
}
const std::string kThreeBlocks = blockmapJSON("2", fileEntry(R"("aGVsbG8=","d29ybGQ=","Zm9v")", "100,200,50"));
const Blockmap kThreeBlocksMap{{"aGVsbG8=", "d29ybGQ=", "Zm9v"}, {100, 200, 50}};

using Outcome = std::variant<Blockmap, BlockmapFailure>;

struct ParseCase {
  const char* name;
  std::vector<std::byte> gz;
  std::uint64_t expectedSize;
  Outcome outcome;
  std::uint64_t limit = defaultBlockmapLimit;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::string describe(const BlockmapFailure& f) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, failure::TooLarge>) {
          return "TooLarge{" + std::to_string(x.limit) + (x.inflated ? ", inflated}" : ", fetched}");
        } else if constexpr (std::is_same_v<T, failure::NotGzip>) {
          return "NotGzip";
        } else if constexpr (std::is_same_v<T, failure::Unreadable>) {
          return "Unreadable";
        } else {
          return "DoesNotAddUp{" + std::to_string(x.total) + ", " + std::to_string(x.expected) + "}";
        }
      },
      f);
}

class ParseBlockmapTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBlockmapTest, ReadsOrRefuses) {
  const ParseCase& c = GetParam();
  const auto result = parseBlockmap(c.gz, c.limit, c.expectedSize);
  if (const auto* map = std::get_if<Blockmap>(&c.outcome)) {
    ASSERT_TRUE(result.ok()) << describe(result.error());
    EXPECT_EQ(result.value(), *map);
  } else {
    ASSERT_FALSE(result.ok()) << "read " << result.value().sizes.size() << " blocks";
    EXPECT_EQ(describe(result.error()), describe(std::get<BlockmapFailure>(c.outcome)));
  }
}

const Outcome kUnreadable = BlockmapFailure{failure::Unreadable{}};
const Outcome kNotGzip = BlockmapFailure{failure::NotGzip{}};

// One JSON text over the bound on the number of blocks, with every other
// part well formed.
std::string tooManyBlocks() {
  std::string checksums, sizes;
  for (std::size_t i = 0; i <= maximumBlockCount; ++i) {
    checksums += i ? ",\"a\"" : "\"a\"";
    sizes += i ? ",1" : "1";
  }
  return blockmapJSON("2", fileEntry(checksums, sizes));
}

std::vector<std::byte> concatenated(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::byte> withByteFlipped(std::vector<std::byte> gz, std::size_t fromEnd) {
  gz[gz.size() - fromEnd] ^= std::byte{0x55};
  return gz;
}

INSTANTIATE_TEST_SUITE_P(
    Blockmaps, ParseBlockmapTest,
    ::testing::Values(
        // What a release tool writes, in both versions.
        ParseCase{"real shape version 2", gzip(kThreeBlocks), 350, kThreeBlocksMap},
        ParseCase{"real shape version 1",
                  gzip(blockmapJSON("1", fileEntry(R"("aGVsbG8=","d29ybGQ=","Zm9v")", "100,200,50"))), 350,
                  kThreeBlocksMap},
        ParseCase{"white space, keys in another order, no name or offset",
                  gzip("\n{ \"files\" : [ { \"sizes\" : [ 1 , 2 ] ,\n\"checksums\": [\"x\", \"y\"] } ],"
                       " \"version\" : \"2\" }\n"),
                  3, Blockmap{{"x", "y"}, {1, 2}}},
        ParseCase{"keys of no meaning here are skipped with their values",
                  gzip(R"({"version":"2","tool":{"a":[1,{"b":null}],"c":-1.5},"files":[{"name":"file",)"
                       R"("offset":0,"extra":[["checksums"]],"checksums":["x"],"sizes":[7],"more":true}],)"
                       R"("z":"sizes"})"),
                  7, Blockmap{{"x"}, {7}}},
        ParseCase{"only the first file entry counts",
                  gzip(blockmapJSON("2", fileEntry(R"("x")", "7") + "," + fileEntry(R"("y",5)", "-1,0"))), 7,
                  Blockmap{{"x"}, {7}}},
        ParseCase{"no blocks for an empty archive", gzip(blockmapJSON("2", fileEntry("", ""))), 0, Blockmap{}},
        ParseCase{"gzip of several members in a row",
                  concatenated(gzip(kThreeBlocks.substr(0, 40)), gzip(kThreeBlocks.substr(40))), 350,
                  kThreeBlocksMap},
        ParseCase{"a limit the file just meets", gzip(kThreeBlocks), 350, kThreeBlocksMap,
                  gzip(kThreeBlocks).size()},

        // Sizes that do not add up to the archive's.
        ParseCase{"one byte short of the archive", gzip(kThreeBlocks), 351,
                  BlockmapFailure{failure::DoesNotAddUp{350, 351}}},
        ParseCase{"more than the archive", gzip(kThreeBlocks), 349, BlockmapFailure{failure::DoesNotAddUp{350, 349}}},
        ParseCase{"a sum past 64 bits",
                  gzip(blockmapJSON("2", fileEntry(R"("x","y")", "18446744073709551615,2"))), 1,
                  BlockmapFailure{failure::DoesNotAddUp{kMax, 1}}},

        // JSON of another shape.
        ParseCase{"another version", gzip(blockmapJSON("3", fileEntry(R"("x")", "7"))), 7, kUnreadable},
        ParseCase{"the version as a number",
                  gzip(R"({"version":2,"files":[{"checksums":["x"],"sizes":[7]}]})"), 7, kUnreadable},
        ParseCase{"no version", gzip(R"({"files":[{"checksums":["x"],"sizes":[7]}]})"), 7, kUnreadable},
        ParseCase{"no files", gzip(R"({"version":"2"})"), 0, kUnreadable},
        ParseCase{"an empty list of files", gzip(blockmapJSON("2", "")), 0, kUnreadable},
        ParseCase{"a file entry without sizes", gzip(blockmapJSON("2", R"({"checksums":["x"]})")), 0, kUnreadable},
        ParseCase{"a file entry that is not an object", gzip(blockmapJSON("2", "[]")), 0, kUnreadable},
        ParseCase{"more checksums than sizes", gzip(blockmapJSON("2", fileEntry(R"("x","y")", "7"))), 7, kUnreadable},
        ParseCase{"more sizes than checksums", gzip(blockmapJSON("2", fileEntry(R"("x")", "3,4"))), 7, kUnreadable},
        ParseCase{"a zero size", gzip(blockmapJSON("2", fileEntry(R"("x","y")", "7,0"))), 7, kUnreadable},
        ParseCase{"a negative size", gzip(blockmapJSON("2", fileEntry(R"("x","y")", "8,-1"))), 7, kUnreadable},
        ParseCase{"a fractional size", gzip(blockmapJSON("2", fileEntry(R"("x")", "7.0"))), 7, kUnreadable},
        ParseCase{"a size in exponent form", gzip(blockmapJSON("2", fileEntry(R"("x")", "7e0"))), 7, kUnreadable},
        ParseCase{"a size past 64 bits",
                  gzip(blockmapJSON("2", fileEntry(R"("x")", "18446744073709551616"))), 7, kUnreadable},
        ParseCase{"a size as a string", gzip(blockmapJSON("2", fileEntry(R"("x")", R"("7")"))), 7, kUnreadable},
        ParseCase{"a checksum that is a number", gzip(blockmapJSON("2", fileEntry("12", "7"))), 7, kUnreadable},
        ParseCase{"a checksum that is null", gzip(blockmapJSON("2", fileEntry("null", "7"))), 7, kUnreadable},
        ParseCase{"an empty checksum", gzip(blockmapJSON("2", fileEntry(R"("")", "7"))), 7, kUnreadable},
        ParseCase{"a checksum longer than any real one",
                  gzip(blockmapJSON("2", fileEntry('"' + std::string(maximumChecksumLength + 1, 'a') + '"', "7"))),
                  7, kUnreadable},
        ParseCase{"a file entry that starts past the archive's first byte",
                  gzip(blockmapJSON("2", R"({"offset":5,"checksums":["x"],"sizes":[7]})")), 7, kUnreadable},
        ParseCase{"a key that comes twice",
                  gzip(blockmapJSON("2", R"({"checksums":["x"],"sizes":[7],"sizes":[7]})")), 7, kUnreadable},
        ParseCase{"more blocks than any real archive has", gzip(tooManyBlocks()), maximumBlockCount + 1,
                  kUnreadable},

        // Not JSON.
        ParseCase{"cut short", gzip(kThreeBlocks.substr(0, kThreeBlocks.size() - 2)), 350, kUnreadable},
        ParseCase{"more after the object", gzip(kThreeBlocks + " {}"), 350, kUnreadable},
        ParseCase{"a list at the top", gzip("[" + kThreeBlocks + "]"), 350, kUnreadable},
        ParseCase{"a checksum that is not UTF-8", gzip(blockmapJSON("2", fileEntry("\"\xff\"", "7"))), 7,
                  kUnreadable},
        ParseCase{"empty", gzip(""), 0, kUnreadable},

        // Not gzip.
        ParseCase{"plain JSON", bytes(kThreeBlocks), 350, kNotGzip},
        ParseCase{"no bytes", {}, 0, kNotGzip},
        ParseCase{"a gzip stream cut short",
                  [] {
                    auto gz = gzip(kThreeBlocks);
                    gz.resize(gz.size() - 5);
                    return gz;
                  }(),
                  350, kNotGzip},
        ParseCase{"a gzip stream whose check value is wrong", withByteFlipped(gzip(kThreeBlocks), 6), 350, kNotGzip},
        ParseCase{"bytes that are not gzip after the stream", concatenated(gzip(kThreeBlocks), bytes("xyz")), 350,
                  kNotGzip},

        // Larger than it may be.
        ParseCase{"a fetched file over the manifest's size", gzip(kThreeBlocks), 350,
                  BlockmapFailure{failure::TooLarge{gzip(kThreeBlocks).size() - 1, false}},
                  gzip(kThreeBlocks).size() - 1},
        ParseCase{"a small file that inflates past its bound",
                  gzip(R"({"version":"2","pad":")" + std::string(4 * 1024 * 1024, ' ') + R"(","files":[]})"), 0,
                  BlockmapFailure{failure::TooLarge{64 * 1024, true}}, 64 * 1024},
        ParseCase{"past the absolute bound whatever the limit",
                  gzip(R"({"version":"2","pad":")" + std::string(maximumInflatedBytes, ' ') + R"(","files":[]})"),
                  0, BlockmapFailure{failure::TooLarge{kMax, true}}, kMax}),
    test_support::CaseName{});

TEST(BlockmapLimit, TheManifestsSizeWithinTheAbsoluteBound) {
  EXPECT_EQ(blockmapLimit(std::nullopt), defaultBlockmapLimit);
  EXPECT_EQ(blockmapLimit(5078), 5078u);
  EXPECT_EQ(blockmapLimit(0), 0u);
  EXPECT_EQ(blockmapLimit(-1), 0u);
  EXPECT_EQ(blockmapLimit(std::numeric_limits<std::int64_t>::max()), maximumInflatedBytes);
}

// A block of an archive, for the plan's tables: a name that is its checksum
// and a size.
struct Block {
  const char* checksum;
  std::uint64_t size;
};
Blockmap mapOf(std::initializer_list<Block> blocks) {
  Blockmap map;
  for (const Block& b : blocks) {
    map.checksums.emplace_back(b.checksum);
    map.sizes.push_back(b.size);
  }
  return map;
}

constexpr auto kOld = BlockPiece::From::oldArchive;
constexpr auto kRemote = BlockPiece::From::remote;

struct PlanCase {
  const char* name;
  Blockmap previous;
  std::uint64_t previousFileSize;
  Blockmap next;
  std::vector<BlockPiece> plan;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanDifferentialTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanDifferentialTest, CopiesWhatTheOldArchiveHasAndFetchesTheRest) {
  const PlanCase& c = GetParam();
  const auto plan = planDifferential(c.previous, c.previousFileSize, c.next);
  ASSERT_EQ(plan.size(), c.plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].from, c.plan[i].from) << "piece " << i;
    EXPECT_EQ(plan[i].offset, c.plan[i].offset) << "piece " << i;
    EXPECT_EQ(plan[i].length, c.plan[i].length) << "piece " << i;
  }
  // Whatever the blocks, the pieces write the new archive whole.
  std::uint64_t written = 0;
  for (const BlockPiece& piece : plan) {
    if (piece.from == kRemote) {
      EXPECT_EQ(piece.offset, written);
    } else {
      EXPECT_LE(piece.offset + piece.length, c.previousFileSize);
    }
    written += piece.length;
  }
  EXPECT_EQ(written, c.next.total());
}

const Blockmap kABC = mapOf({{"A", 100}, {"B", 200}, {"C", 50}});

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanDifferentialTest,
    ::testing::Values(
        PlanCase{"the same archive: one copy of the whole", kABC, 350, kABC, {{kOld, 0, 350}}},
        PlanCase{"nothing in common: one request for the whole", kABC, 350,
                 mapOf({{"X", 10}, {"Y", 20}, {"Z", 30}}), {{kRemote, 0, 60}}},
        PlanCase{"one block changed in the middle", kABC, 350, mapOf({{"A", 100}, {"X", 120}, {"C", 50}}),
                 {{kOld, 0, 100}, {kRemote, 100, 120}, {kOld, 300, 50}}},
        PlanCase{"adjacent fetched blocks are one request", kABC, 350,
                 mapOf({{"X", 10}, {"Y", 20}, {"A", 100}, {"Z", 5}, {"W", 5}}),
                 {{kRemote, 0, 30}, {kOld, 0, 100}, {kRemote, 130, 10}}},
        PlanCase{"blocks moved: copies from where they are, not merged", kABC, 350,
                 mapOf({{"C", 50}, {"A", 100}, {"B", 200}}), {{kOld, 300, 50}, {kOld, 0, 300}}},
        PlanCase{"a block taken twice", kABC, 350, mapOf({{"A", 100}, {"A", 100}}), {{kOld, 0, 100}, {kOld, 0, 100}}},
        PlanCase{"the same checksum at another size is another block", kABC, 350, mapOf({{"A", 100}, {"B", 201}}),
                 {{kOld, 0, 100}, {kRemote, 100, 201}}},
        PlanCase{"of blocks with one checksum and size, the first", mapOf({{"A", 10}, {"B", 10}, {"B", 10}}), 30,
                 mapOf({{"B", 10}}), {{kOld, 10, 10}}},
        PlanCase{"an old block past the end of the old file is fetched", kABC, 320, kABC,
                 {{kOld, 0, 300}, {kRemote, 300, 50}}},
        PlanCase{"no old file at all", kABC, 0, kABC, {{kRemote, 0, 350}}},
        PlanCase{"old sizes past 64 bits reach nothing after them",
                 mapOf({{"A", kMax - 5}, {"B", 10}}), kMax, mapOf({{"A", kMax - 5}, {"B", 5}, {"B", 10}}),
                 {{kOld, 0, kMax - 5}, {kRemote, kMax - 5, 5}}},
        PlanCase{"an empty new archive", kABC, 350, Blockmap{}, {}},
        PlanCase{"no old blocks", Blockmap{}, 350, kABC, {{kRemote, 0, 350}}}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
