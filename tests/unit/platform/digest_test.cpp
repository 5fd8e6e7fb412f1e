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

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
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
        // Several read chunks and a short last one.
        DigestCase{"multi_chunk", pattern(5 * 1024 * 1024 / 2 + 123),
                   "NC7u97caPH06cs/+QuQ0q5WjrqE6Z7J1AqzDEPg4uzzWMB9bpJ9xosGpZqlT6HBCVjCXYzIg/YTygHOjg3yxMw=="},
        // More than twice what the writer holds at once (4 MiB): its blocks
        // are used again while others are still being written and hashed.
        DigestCase{"beyond_the_writers_ring", pattern(9 * 1024 * 1024 + 333),
                   "lgwwrXZjDUB9mE9QYhkGiKlGL1v47rVkAGf+/IcrwaqoJQ5tTbtuTNzKiir6oBY+Ch7DppFSWcnZUYHsOWiYJw=="}),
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

// The same vectors through the writer, which writes and hashes on threads
// of its own: the file holds exactly the bytes, and the digest is theirs.
// Pieces smaller than a block, across blocks, and longer than several.
TEST_P(DigestKnownAnswers, WrittenInUnevenPiecesLeavesTheBytesAndTheirDigest) {
  const DigestCase& c = GetParam();
  const UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::optional<std::string> digest;
  {
    HashingFileWriter writer(fd.get());
    const std::size_t pieces[] = {1, 16384, 127, 65537, 4093, 1048583, 262145};
    ASSERT_TRUE(feedInPieces(c.contents, pieces,
                             [&](const char* data, std::size_t length) { return writer.append(data, length); }));
    digest = writer.finishBase64();
    EXPECT_EQ(writer.writeError(), 0);
  }
  EXPECT_EQ(digest, c.expected);
  EXPECT_TRUE(test_support::readFile(file_) == c.contents) << "the file differs from what was written";
}

UniqueFd openForWriting(const fs::path& file) {
  return UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

struct RestartCase {
  const char* name;
  std::size_t appendedBefore;
  rlim_t fileSizeLimit;  // while appending before the restart; 0: none
  int errnoBefore;       // writeError() right before the restart
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class HashingFileWriterRestart : public ::testing::TestWithParam<RestartCase> {};

// A restart drops what was appended, also blocks still waiting to be written
// or hashed, forgets a failed write, and empties the file; what follows
// starts at its beginning, and is more than the writer holds at once, so its
// blocks go round again from the first.
TEST_P(HashingFileWriterRestart, DropsEverythingAppendedBefore) {
  const RestartCase& c = GetParam();
  test_support::TemporaryFolder folder{"digest-test-"};
  const fs::path file = folder / "download";
  const UniqueFd fd = openForWriting(file);
  ASSERT_TRUE(fd.valid());
  HashingFileWriter writer(fd.get());
  {
    std::optional<test_support::FileSizeLimit> limit;
    if (c.fileSizeLimit != 0) limit.emplace(c.fileSizeLimit);
    const std::string before(c.appendedBefore, 'x');
    (void)writer.append(before.data(), before.size());
    EXPECT_EQ(writer.writeError(), c.errnoBefore);
  }
  ASSERT_TRUE(writer.restart());
  EXPECT_EQ(writer.writeError(), 0);

  const std::string after = pattern(5 * 1024 * 1024 + 7);
  ASSERT_TRUE(writer.append(after.data(), after.size()));
  EXPECT_EQ(writer.finishBase64(), sha512Base64OfBytes(after));
  EXPECT_TRUE(test_support::readFile(file) == after) << "the file is not what followed the restart";
}

constexpr std::size_t MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, HashingFileWriterRestart,
    ::testing::Values(RestartCase{"nothing_appended", 0, 0, 0},
                      RestartCase{"part_of_a_block", 100, 0, 0},
                      // Fewer whole blocks than wake the writer: they wait for it.
                      RestartCase{"two_blocks", 2 * 256 * 1024 + 9, 0, 0},
                      // More than the writer holds: both threads are at work.
                      RestartCase{"more_than_the_writer_holds", 20 * MiB + 5, 0, 0},
                      // The file stops growing at 1 MiB: the blocks after it
                      // are passed on unwritten; 8 MiB cannot be handed over
                      // before the failing block has been tried.
                      RestartCase{"after_a_write_failed_mid_stream", 8 * MiB, MiB + 123, EFBIG}),
    test_support::CaseName{});

struct WriteFailureCase {
  const char* name;
  const char* device;     // none: a file of the test's own
  int flags;
  rlim_t fileSizeLimit;   // 0: none
  std::size_t appended;
  int expectedErrno;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class HashingFileWriterFailure : public ::testing::TestWithParam<WriteFailureCase> {};

// A file that refuses the bytes, at once or part of the way: no digest, the
// write's errno, and no more appending, whether the failure shows while
// appending or only when the last bytes go out. A file that took part of
// them holds exactly their beginning.
TEST_P(HashingFileWriterFailure, GivesNoDigestAndTheWritesErrno) {
  const WriteFailureCase& c = GetParam();
  test_support::TemporaryFolder folder{"digest-test-"};
  const fs::path file = c.device != nullptr ? fs::path(c.device) : folder / "download";
  const UniqueFd fd = c.device != nullptr ? UniqueFd(::open(c.device, c.flags | O_CLOEXEC)) : openForWriting(file);
  ASSERT_TRUE(fd.valid()) << file;
  const std::string bytes = pattern(c.appended);
  std::optional<test_support::FileSizeLimit> limit;
  if (c.fileSizeLimit != 0) limit.emplace(c.fileSizeLimit);
  HashingFileWriter writer(fd.get());
  (void)writer.append(bytes.data(), bytes.size());
  EXPECT_FALSE(writer.finishBase64().has_value());
  EXPECT_EQ(writer.writeError(), c.expectedErrno);
  EXPECT_FALSE(writer.append("more", 4)) << "appending goes on after a failed write";
  if (c.fileSizeLimit != 0) {
    EXPECT_TRUE(test_support::readFile(file) == bytes.substr(0, c.fileSizeLimit))
        << "the file is not the beginning of the bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HashingFileWriterFailure,
    ::testing::Values(
        WriteFailureCase{"full_disk_in_the_last_bytes", "/dev/full", O_WRONLY, 0, 10, ENOSPC},
        WriteFailureCase{"full_disk_while_appending", "/dev/full", O_WRONLY, 0, 8 * MiB, ENOSPC},
        WriteFailureCase{"read_only_in_the_last_bytes", "/dev/null", O_RDONLY, 0, 10, EBADF},
        WriteFailureCase{"read_only_while_appending", "/dev/null", O_RDONLY, 0, 8 * MiB, EBADF},
        WriteFailureCase{"file_full_mid_stream", nullptr, 0, MiB + 123, 8 * MiB + 5, EFBIG},
        WriteFailureCase{"file_full_in_the_last_block", nullptr, 0, 8 * MiB - 1, 8 * MiB, EFBIG}),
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
