// A transfer's response headers, as they arrive: which response the body
// belongs to, what names its file, and whether a reply to a request for the
// rest of a file is taken.

#include <algorithm>
#include <array>
#include <string_view>

#include <curl/curl.h>

#include "platform/text.h"
#include "platform/url_session_internal.h"

namespace morvane::platform::detail {

namespace {

std::string_view trimmedField(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Every coding of a Transfer-Encoding value is chunked (the only one that
// leaves the body's bytes as the server stored them).
bool onlyChunked(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    if (asciiLowercase(trimmedField(value.substr(start, comma - start))) != "chunked") return false;
    start = comma + 1;
  }
  return true;
}

// What If-Range may carry for the response whose headers arrived: its ETag
// when strong (a weak one never matches a range), else its Last-Modified;
// empty when it has neither.
std::string strongValidator(const CurlTask& task) {
  if (!task.etag.empty() && !task.etag.starts_with("W/")) return task.etag;
  return task.lastModified;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): the three numbers, TOTAL -1
// when unknown; none when it is not of that shape.
std::optional<std::array<std::int64_t, 3>> parseContentRange(std::string_view value) {
  if (!asciiLowercase(value.substr(0, 6)).starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto number = [&value](char end) -> std::optional<std::int64_t> {
    const std::size_t stop = end == '\0' ? value.size() : value.find(end);
    if (stop == 0 || stop == std::string_view::npos || stop > 18) return std::nullopt;
    std::int64_t result = 0;
    for (char c : value.substr(0, stop)) {
      if (c < '0' || c > '9') return std::nullopt;
      result = result * 10 + (c - '0');
    }
    value.remove_prefix(stop == value.size() ? stop : stop + 1);
    return result;
  };
  const auto first = number('-');
  const auto last = first ? number('/') : std::nullopt;
  if (!last || *last < *first) return std::nullopt;
  std::int64_t total = -1;
  if (value != "*") {
    const auto whole = number('\0');
    if (!whole || *whole <= *last) return std::nullopt;
    total = *whole;
  }
  return std::array<std::int64_t, 3>{*first, *last, total};
}

// Judges the final response to a request for the rest of the file: true when
// the transfer goes on with it (a 206 of exactly the rest, or a 200, which
// starts the file over); false ends the transfer, to be tried again (a 5xx)
// or not.
bool takesRangeReply(CurlTask& task, long status, curl_off_t announced) {
  if (status == 200) return true;
  if (status == 206 && task.ranged) {
    const auto range = parseContentRange(task.contentRange);
    // The rest, from the file's end to the last byte: a piece in the middle
    // would leave a hole or a short file.
    const bool fits = range && (*range)[0] == task.received && (*range)[0] == task.rangeStart &&
                      ((*range)[2] < 0 || (*range)[1] + 1 == (*range)[2]) &&
                      (announced < 0 || announced == (*range)[1] - (*range)[0] + 1) &&
                      (task.expectedTotal < 0 || (*range)[2] < 0 || (*range)[2] == task.expectedTotal);
    if (fits) {
      if ((*range)[2] >= 0) {
        task.expectedTotal = (*range)[2];
      } else if (announced >= 0) {
        task.expectedTotal = task.received + announced;
      }
      return true;
    }
  } else if (status / 100 == 5) {
    task.serverErrorOnRange = true;
    return false;
  }
  if (task.resumeFrom && task.resumes == 0) {
    task.startOver = true;
  } else {
    task.rangeRefused = true;
  }
  return false;
}

std::size_t readHeader(CurlTask& task, std::string_view line) {
  // A new status line starts a new response (after a redirect): only the last
  // response's body is the task's body. libcurl skips redirect bodies itself;
  // this keeps that true whatever it does.
  if (line.starts_with("HTTP/")) {
    task.redirectLocation = false;
    task.etag.clear();
    task.lastModified.clear();
    task.contentRange.clear();
    task.inBody = false;
    // Bytes of an earlier response of this request (a redirect's body): the
    // file starts again. A request for the rest then no longer fits it and
    // is refused below.
    if (task.received > task.rangeStart) {
      task.received = 0;
      task.reported = 0;
      task.body.clear();
      if (task.writer && !task.writer->restart()) {
        task.writeErrno = task.writer->writeError();
        return 0;
      }
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = asciiLowercase(trimmedField(line.substr(0, colon)));
    const std::string_view value = trimmedField(line.substr(colon + 1));
    if (name == "transfer-encoding" && !onlyChunked(value)) {
      // libcurl would undo gzip or deflate unasked: a small body could become
      // a file of any size, and never the bytes that were published.
      task.refusedTransferCoding = true;
      return 0;
    }
    if (name == "location") task.redirectLocation = true;
    if (name == "etag") task.etag = value;
    if (name == "last-modified") task.lastModified = value;
    if (name == "content-range") task.contentRange = value;
    return line.size();
  }
  if (!trimmedField(line).empty() || task.easy == nullptr) return line.size();
  // The end of a response's headers.
  long status = 0;
  curl_easy_getinfo(task.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curl_easy_getinfo(task.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (status / 100 == 3 && task.redirectLocation) return line.size();  // followed: not the body
  if (task.kind() == TaskKind::ranges) {
    // Exactly the range asked for, or nothing of the body is read.
    const ByteRange& wanted = task.ranges[task.rangeIndex];
    const auto range = parseContentRange(task.contentRange);
    const bool exact = status == 206 && range && (*range)[0] == wanted.offset &&
                       (*range)[1] == wanted.offset + wanted.length - 1 &&
                       (announced < 0 || announced == wanted.length);
    if (!exact) {
      task.rangeRefused = true;
      return 0;
    }
    return line.size();
  }
  std::int64_t total = announced;
  if (task.kind() == TaskKind::download) {
    if (task.ranged || task.resumes > 0) {
      if (!takesRangeReply(task, status, announced)) return 0;
      if (status == 206) total = task.expectedTotal;
    }
    if (status == 200) {
      // This response's file, whole, from its first byte (also when it
      // answers a request for the rest: the server ignores ranges, or its
      // file changed).
      if (task.received > 0) {
        task.received = 0;
        task.reported = 0;
        if (!task.writer->restart()) {
          task.writeErrno = task.writer->writeError();
          return 0;
        }
      }
      task.ranged = false;
      task.rangeStart = 0;
      task.validator = strongValidator(task);
    }
    task.expectedTotal = total;
    task.inBody = status / 100 == 2;
  }
  // A body announced as too long is not read at all.
  if (task.maximumBodyLength && total > *task.maximumBodyLength) {
    task.bodyTooLong = true;
    std::string().swap(task.body);
    return 0;
  }
  if (task.kind() == TaskKind::download && status == 200) task.announceFile();
  return line.size();
}

}  // namespace

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto& task = *static_cast<CurlTask*>(context);
  task.lastActivity = Clock::now();
  try {
    return readHeader(task, std::string_view(data, size * count));
  } catch (...) {
    task.callbackFailed = true;
    return 0;
  }
}

}  // namespace morvane::platform::detail
