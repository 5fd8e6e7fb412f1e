#include "platform/digest.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>

#include "platform/hashing_writer.h"
#include "platform/unique_fd.h"
#include "support/case_name.h"
#include "support/files.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;

struct DigestCase {
  const char* name;
  std::string contents;
  const char* expected;  // SHA-512 in Base64, from an independent implementation
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

// 2.5 MiB + 123 bytes: several read chunks and a short last one.
std::string multiChunkPattern() {
  std::string bytes(5 * 1024 * 1024 / 2 + 123, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 31 + 7) % 251);
  }
  return bytes;
}

class DigestKnownAnswers : public ::testing::TestWithParam<DigestCase> {
 protected:
  test_support::TemporaryFolder folder_{"digest-test-"};
  const fs::path file_ = folder_ / "archive.zip";
};

TEST_P(DigestKnownAnswers, MatchesTheVector) {
  const DigestCase& c = GetParam();
  test_support::writeFile(file_, c.contents);
  const auto digest = sha512Base64(file_);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, c.expected);
  EXPECT_EQ(digest->size(), 88u);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DigestKnownAnswers,
    ::testing::Values(
        DigestCase{"empty", "",
                   "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
        DigestCase{"abc", "abc",
                   "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
        DigestCase{"million_a", std::string(1000000, 'a'),
                   "5xhIPQznaWROLkLHvBW0Y44fmLE7IEQoVjKoA6+pc+veD/JEh36mCkywQyzld8Mb6wCcXCxJqi5OrbIXrYzAmw=="},
        DigestCase{"multi_chunk", multiChunkPattern(),
                   "NC7u97caPH06cs/+QuQ0q5WjrqE6Z7J1AqzDEPg4uzzWMB9bpJ9xosGpZqlT6HBCVjCXYzIg/YTygHOjg3yxMw=="}),
    test_support::CaseName{});

// Hands `contents` to `feed` in pieces of the given sizes, taken in turn;
// whether every piece was taken.
template <std::size_t N, typename Feed>
bool feedInPieces(const std::string& contents, const std::size_t (&pieces)[N], Feed feed) {
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < contents.size(); ++i) {
    const std::size_t length = std::min(pieces[i % N], contents.size() - offset);
    if (!feed(contents.data() + offset, length)) return false;
    offset += length;
  }
  return true;
}

// The same vectors fed as a stream, in pieces of uneven sizes that do not
// line up with SHA-512's 128-byte blocks.
TEST_P(DigestKnownAnswers, StreamedInUnevenPiecesMatchesTheVector) {
  const DigestCase& c = GetParam();
  Sha512Stream stream;
  const std::size_t pieces[] = {1, 127, 129, 4093, 65537};
  ASSERT_TRUE(feedInPieces(c.contents, pieces,
                           [&](const char* data, std::size_t length) { return stream.update(data, length); }));
  EXPECT_EQ(stream.finishBase64(), c.expected);
}

// The same vectors through the writer, which writes and hashes on a thread
// of its own: the file holds exactly the bytes, and the digest is theirs.
TEST_P(DigestKnownAnswers, WrittenInUnevenPiecesLeavesTheBytesAndTheirDigest) {
  const DigestCase& c = GetParam();
  const UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::optional<std::string> digest;
  {
    HashingFileWriter writer(fd.get());
    const std::size_t pieces[] = {1, 16384, 127, 65537, 4093};
    ASSERT_TRUE(feedInPieces(c.contents, pieces,
                             [&](const char* data, std::size_t length) { return writer.append(data, length); }));
    digest = writer.finishBase64();
    EXPECT_EQ(writer.writeError(), 0);
  }
  EXPECT_EQ(digest, c.expected);
  EXPECT_TRUE(test_support::readFile(file_) == c.contents) << "the file differs from what was written";
}

// A restart drops what was appended, also blocks still waiting, and empties
// the file; what follows starts at its beginning.
TEST(HashingFileWriter, RestartDropsEverythingAppendedBefore) {
  test_support::TemporaryFolder folder{"digest-test-"};
  const fs::path file = folder / "download";
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  HashingFileWriter writer(fd.get());
  const std::string before(20 * 1024 * 1024 + 5, 'x');  // more than may wait at once
  ASSERT_TRUE(writer.append(before.data(), before.size()));
  ASSERT_TRUE(writer.restart());
  ASSERT_TRUE(writer.append("abc", 3));
  EXPECT_EQ(writer.finishBase64(),
            "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
  EXPECT_EQ(test_support::readFile(file), "abc");
}

struct WriteFailureCase {
  const char* name;
  const char* path;
  int flags;
  int expectedErrno;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class HashingFileWriterFailure : public ::testing::TestWithParam<WriteFailureCase> {};

// A file that refuses the bytes: no digest, and the write's errno, whether
// the failure shows while appending or only when the last bytes go out.
TEST_P(HashingFileWriterFailure, GivesNoDigestAndTheWritesErrno) {
  const WriteFailureCase& c = GetParam();
  const UniqueFd fd(::open(c.path, c.flags | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << c.path;
  for (const std::size_t length : {std::size_t{10}, std::size_t{8 * 1024 * 1024}}) {
    HashingFileWriter writer(fd.get());
    const std::string bytes(length, 'z');
    (void)writer.append(bytes.data(), bytes.size());
    EXPECT_FALSE(writer.finishBase64().has_value()) << length;
    EXPECT_EQ(writer.writeError(), c.expectedErrno) << length;
    EXPECT_FALSE(writer.append("more", 4)) << "appending goes on after a failed write";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HashingFileWriterFailure,
                         ::testing::Values(WriteFailureCase{"full_disk", "/dev/full", O_WRONLY, ENOSPC},
                                           WriteFailureCase{"read_only", "/dev/null", O_RDONLY, EBADF}),
                         test_support::CaseName{});

TEST(Sha512Stream, RestartForgetsWhatCameBeforeAndFinishingLetsItGoOn) {
  const std::string emptyDigest =
      "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";
  const std::string abcDigest =
      "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
  Sha512Stream stream;
  EXPECT_EQ(stream.finishBase64(), emptyDigest);
  ASSERT_TRUE(stream.update("redirect page", 13));
  stream.restart();
  ASSERT_TRUE(stream.update("a", 1));
  EXPECT_NE(stream.finishBase64(), abcDigest);
  ASSERT_TRUE(stream.update("bc", 2));
  EXPECT_EQ(stream.finishBase64(), abcDigest);
}

TEST(Digest, UnreadableFileGivesNone) {
  EXPECT_FALSE(sha512Base64("/nonexistent/archive.zip").has_value());
  // A directory opens but cannot be read.
  EXPECT_FALSE(sha512Base64(fs::temp_directory_path()).has_value());
}

}  // namespace
}  // namespace morvane::platform
