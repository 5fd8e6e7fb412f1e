/*
 * Turns libcurl codes, errno values and failed program starts into Error values and checks domain,
 * code and description. The parameterized tests take their rows from tables and compare each
 * description with the one urlError or errorFromErrno gives, or look for a number in it, so the
 * wording can change without touching these tests. Plain tests add what one row cannot show: that
 * texts differ from each other, and that a code outside the tables still reports its number.
 */
#include "platform/error.h"

#include <cerrno>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>

#include "support/case_name.h"

namespace morvane::platform {
namespace {

struct CurlCase {
  const char* name;
  CURLcode curlCode;
  UrlErrorCode expected;
};

// googletest finds this by argument-dependent lookup and prints the row's name in messages;
// without it, it would dump the struct's bytes.
void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

class CurlErrors : public ::testing::TestWithParam<CurlCase> {};

// Each maps to its transfer error, with that error's description (the
// descriptions themselves: messages_test).
TEST_P(CurlErrors, MapToTransferErrorWithItsText) {
  const CurlCase& c = GetParam();
  const Error error = errorFromCurl(c.curlCode);
  EXPECT_EQ(error.domain, ErrorDomain::url);
  EXPECT_EQ(error.code, static_cast<int>(c.expected));
  EXPECT_EQ(error.localizedDescription, urlError(c.expected).localizedDescription);
  // Runs for each row, so it also proves that the other fourteen codes do not count as cancelled;
  // just CURLE_ABORTED_BY_CALLBACK may.
  EXPECT_EQ(error.isCancelled(), c.expected == UrlErrorCode::cancelled);
}

// Several codes may share one error: a failed receive, a failed send and an empty reply all become
// networkConnectionLost. A new row needs a name of its own, as names tell the generated tests
// apart.
INSTANTIATE_TEST_SUITE_P(
    Table, CurlErrors,
    ::testing::Values(
        CurlCase{"CURLE_COULDNT_RESOLVE_HOST", CURLE_COULDNT_RESOLVE_HOST,
                 UrlErrorCode::cannotFindHost},
        CurlCase{"CURLE_COULDNT_CONNECT", CURLE_COULDNT_CONNECT,
                 UrlErrorCode::cannotConnectToHost},
        CurlCase{"CURLE_OPERATION_TIMEDOUT", CURLE_OPERATION_TIMEDOUT, UrlErrorCode::timedOut},
        CurlCase{"CURLE_SSL_CONNECT_ERROR", CURLE_SSL_CONNECT_ERROR,
                 UrlErrorCode::secureConnectionFailed},
        CurlCase{"CURLE_PEER_FAILED_VERIFICATION", CURLE_PEER_FAILED_VERIFICATION,
                 UrlErrorCode::serverCertificateUntrusted},
        CurlCase{"CURLE_RECV_ERROR", CURLE_RECV_ERROR, UrlErrorCode::networkConnectionLost},
        CurlCase{"CURLE_SEND_ERROR", CURLE_SEND_ERROR, UrlErrorCode::networkConnectionLost},
        CurlCase{"CURLE_GOT_NOTHING", CURLE_GOT_NOTHING, UrlErrorCode::networkConnectionLost},
        CurlCase{"CURLE_ABORTED_BY_CALLBACK", CURLE_ABORTED_BY_CALLBACK, UrlErrorCode::cancelled},
        CurlCase{"CURLE_TOO_MANY_REDIRECTS", CURLE_TOO_MANY_REDIRECTS,
                 UrlErrorCode::tooManyRedirects},
        CurlCase{"CURLE_PARTIAL_FILE", CURLE_PARTIAL_FILE, UrlErrorCode::incompleteBody},
        CurlCase{"CURLE_URL_MALFORMAT", CURLE_URL_MALFORMAT, UrlErrorCode::badURL},
        CurlCase{"CURLE_UNSUPPORTED_PROTOCOL", CURLE_UNSUPPORTED_PROTOCOL,
                 UrlErrorCode::unsupportedURL},
        CurlCase{"CURLE_WEIRD_SERVER_REPLY", CURLE_WEIRD_SERVER_REPLY,
                 UrlErrorCode::badServerResponse},
        CurlCase{"CURLE_WRITE_ERROR", CURLE_WRITE_ERROR, UrlErrorCode::cannotWriteToFile}),
    test_support::CaseName{});

TEST(CurlErrors, UnknownCodeKeepsItsNumber) {
  // CURLE_RANGE_ERROR has the value 33 and stands for a code without a row of its own. The space
  // in the searched " 33" keeps the tail of a longer number, such as 133, from matching.
  const Error error = errorFromCurl(CURLE_RANGE_ERROR);
  EXPECT_EQ(error.code, static_cast<int>(UrlErrorCode::unknown));
  // libcurl's own number in a text of its own (pinned in messages_test).
  EXPECT_NE(error.localizedDescription.find(" 33"), std::string::npos) << error.localizedDescription;
  // The text with the number must not be the plain one of the unknown error, or the two could not
  // be told apart in a report.
  EXPECT_NE(error.localizedDescription, urlError(UrlErrorCode::unknown).localizedDescription);
}

// Casts each integer from `first` to `last` to the enum, so both must stay the lowest and highest
// enumerators, with no gap between them. An enumerator added after dataLengthExceedsMaximum is not
// covered until `last` names it.
TEST(UrlErrors, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  const int first = static_cast<int>(UrlErrorCode::unknown);
  const int last = static_cast<int>(UrlErrorCode::dataLengthExceedsMaximum);
  for (int code = first; code <= last; ++code) {
    const Error error = urlError(static_cast<UrlErrorCode>(code));
    EXPECT_EQ(error.code, code);
    EXPECT_FALSE(error.localizedDescription.empty());
    texts.insert(error.localizedDescription);
  }
  // Equal texts collapse in the set, so one shared text makes it smaller than the count of codes.
  // Both ends are included, hence the + 1: codes 0 to 2 would need 3 texts.
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(last - first + 1));
}

struct ErrnoCase {
  int value;
  const char* name;
};

void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << c.name; }

class ErrnoErrors : public ::testing::TestWithParam<ErrnoCase> {};

// A value of the table has a text of its own, not the one of a value the
// table does not know (the texts themselves: messages_test).
TEST_P(ErrnoErrors, HaveTheirOwnText) {
  const Error error = errorFromErrno(GetParam().value);
  EXPECT_EQ(error.domain, ErrorDomain::posix);
  EXPECT_EQ(error.code, GetParam().value);
  EXPECT_FALSE(error.localizedDescription.empty());
  // The number marks the fallback text for values outside the table, so a known value's text may
  // not hold its own digits anywhere: for ENOENT, which is 2, no "2" at all.
  EXPECT_EQ(error.localizedDescription.find(std::to_string(GetParam().value)), std::string::npos)
      << error.localizedDescription;
  EXPECT_FALSE(error.isCancelled());
}

// A parameterized test sees one value at a time and cannot notice two values with the same text,
// so this one gathers them all in a set. The list repeats the rows of the table below, and the 7
// is its length; a new row belongs in all three places.
TEST(ErrnoErrors, TheTableGivesEachValueAnotherText) {
  std::set<std::string> texts;
  for (int value : {ENOENT, EACCES, ENOSPC, EEXIST, ENOTDIR, EROFS, EFBIG}) {
    texts.insert(errorFromErrno(value).localizedDescription);
  }
  EXPECT_EQ(texts.size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoErrors,
    ::testing::Values(ErrnoCase{ENOENT, "ENOENT"}, ErrnoCase{EACCES, "EACCES"}, ErrnoCase{ENOSPC, "ENOSPC"},
                      ErrnoCase{EEXIST, "EEXIST"}, ErrnoCase{ENOTDIR, "ENOTDIR"}, ErrnoCase{EROFS, "EROFS"},
                      ErrnoCase{EFBIG, "EFBIG"}),
    test_support::CaseName{});

TEST(ErrnoErrors, UnknownValueKeepsItsNumber) {
  // 4242 stands for a value the table does not know: the code is kept as it is, and the text
  // carries the number.
  const Error error = errorFromErrno(4242);
  EXPECT_EQ(error.code, 4242);
  EXPECT_NE(error.localizedDescription.find(" 4242"), std::string::npos) << error.localizedDescription;
}

TEST(SpawnError, NamesTheTool) {
  const Error error = spawnError("/usr/bin/ditto", ENOENT);
  EXPECT_EQ(error.domain, ErrorDomain::posix);
  EXPECT_EQ(error.code, ENOENT);
  // The tool, then errno's description (the whole text: messages_test).
  EXPECT_NE(error.localizedDescription.find("/usr/bin/ditto"), std::string::npos) << error.localizedDescription;
  // ends_with fixes the order, the tool first and the plain errno text last. The second pair,
  // another tool with another errno, shows that neither part is a constant.
  EXPECT_TRUE(error.localizedDescription.ends_with(errorFromErrno(ENOENT).localizedDescription));
  const Error denied = spawnError("/usr/bin/osascript", EACCES);
  EXPECT_NE(denied.localizedDescription.find("/usr/bin/osascript"), std::string::npos) << denied.localizedDescription;
  EXPECT_TRUE(denied.localizedDescription.ends_with(errorFromErrno(EACCES).localizedDescription));
}

}  // namespace
}  // namespace morvane::platform
