// A task's transfers on the worker: starting one, the body into memory or the
// download's file, going on after an early end, and ending the task with its
// callbacks.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/url_session_internal.h"

namespace morvane::platform::detail {

namespace {

constexpr long maximumRedirects = 16;
// How often a download goes on after its transfer ended early, and the wait
// before each time (the first at once: a cut connection is usually over).
constexpr int maximumResumes = 3;
constexpr std::chrono::milliseconds resumeDelays[maximumResumes] = {std::chrono::milliseconds(0),
                                                                    std::chrono::milliseconds(1000),
                                                                    std::chrono::milliseconds(2000)};

bool bodyWouldExceed(const CurlTask& task, std::int64_t more) {
  return task.maximumBodyLength && more > *task.maximumBodyLength - task.received;
}

std::size_t appendBody(CurlTask& task, const char* data, std::size_t length) {
  if (bodyWouldExceed(task, static_cast<std::int64_t>(length))) {
    // Nothing more is read and nothing of it is kept.
    task.bodyTooLong = true;
    std::string().swap(task.body);
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  if (task.kind() == TaskKind::ranges) {
    // No byte beyond the range asked for reaches the delegate.
    if (length > static_cast<std::size_t>(task.ranges[task.rangeIndex].length - task.received)) {
      task.rangeRefused = true;
      return 0;
    }
    if (!task.deliverRangeData(data, length)) {
      task.callbackFailed = true;
      return 0;
    }
  } else if (task.kind() == TaskKind::data) {
    task.body.append(data, length);
  } else if (!task.writer->append(data, length)) {
    // This write or an earlier one failed (a full disk), or the digest did.
    task.writeErrno = task.writer->writeError();
    if (task.writeErrno == 0) task.callbackFailed = true;
    return 0;
  }
  task.received += static_cast<std::int64_t>(length);
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto& task = *static_cast<CurlTask*>(context);
  task.lastActivity = Clock::now();
  // No exception may unwind through libcurl's C frames.
  try {
    return appendBody(task, data, size * count);
  } catch (...) {
    task.callbackFailed = true;
    return 0;
  }
}

// A download's file could not be written (or closed) for this errno.
Error writeFailure(int error) {
#if defined(EDQUOT)
  if (error == EDQUOT) return urlError(UrlErrorCode::noSpaceLeft);
#endif
  return urlError(error == ENOSPC ? UrlErrorCode::noSpaceLeft : UrlErrorCode::cannotWriteToFile);
}

// Where a download's file is made: the temporary folder, with any of its
// folders that are missing made as mkdir -p would (a $TMPDIR not made yet).
int makeDownloadFile(std::string& pattern) {
  const std::string unfilled = pattern;  // a failed mkostemp may leave it changed
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  pattern = unfilled;
  if (const auto made = createMissingDirectories(std::filesystem::path(pattern).parent_path()); !made) {
    errno = made.error().code;
    return -1;
  }
  return ::mkostemp(pattern.data(), O_CLOEXEC);
}

// A file that an earlier task left, taken over when it still holds at least
// the bytes it should: read and hashed anew, cut to that length. Otherwise
// removed, and the task starts from the first byte.
bool adoptPartialFile(CurlTask& task, const DownloadResumeData& data) {
  const bool usableValidator =
      !data.validator.empty() && std::none_of(data.validator.begin(), data.validator.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      });
  const int fd = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat status {};
  if (fd >= 0 && usableValidator && data.length > 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size >= data.length) {
    auto writer = std::make_unique<HashingFileWriter>(fd);
    if (writer->adoptWritten(data.length)) {
      task.file.reset(fd);
      task.filePath = data.file;
      task.writer = std::move(writer);
      task.received = data.length;
      task.reported = data.length;
      task.validator = data.validator;
      return true;
    }
  }
  if (fd >= 0) ::close(fd);
  if (!data.file.empty()) ::unlink(data.file.c_str());
  return false;
}

// The causes for which a download goes on: the connection failed, was reset
// or closed early, or sent nothing for the request time-out (timedOut here).
bool isNetworkFailure(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void CurlTask::resume() {
  if (resumed_.exchange(true)) return;
  if (auto core = core_.lock()) core->post(shared_from_this(), Core::Command::start);
}

void CurlTask::cancel() {
  if (auto core = core_.lock()) core->post(shared_from_this(), Core::Command::cancel);
}

void CurlTask::announceFile() {
  const auto core = core_.lock();
  if (!core || core->stopped.load() || filePath.empty()) return;
  if (auto target = core->delegate.lock()) target->didBeginFile(*this, filePath, validator);
}

bool CurlTask::deliverRangeData(const char* data, std::size_t length) {
  const auto core = core_.lock();
  if (!core || core->stopped.load()) return false;
  const auto target = core->delegate.lock();
  return target && target->didReceiveRangeData(*this, data, length);
}

void Core::start(const std::shared_ptr<CurlTask>& task) {
  if (task->started || task->finished) return;
  task->started = true;
  task->startedAt = Clock::now();
  task->lastActivity = task->startedAt;
  task->lastReport = task->startedAt - progressInterval;

  if (task->kind() == TaskKind::ranges && task->ranges.empty()) {
    finish(task, std::nullopt);
    return;
  }
  if (task->kind() == TaskKind::download && !(task->resumeFrom && adoptPartialFile(*task, *task->resumeFrom))) {
    const std::filesystem::path folder =
        configuration.downloadDirectory.empty() ? temporaryDirectory() : configuration.downloadDirectory;
    std::string pattern = (folder / "morvane-download-XXXXXX").string();
    const int fd = makeDownloadFile(pattern);
    if (fd < 0) {
      finish(task, writeFailure(errno));
      return;
    }
    task->file.reset(fd);
    task->filePath = pattern;
    task->writer = std::make_unique<HashingFileWriter>(fd);
  }
  attach(task);
}

// Starts a transfer for the task: the first, or one that goes on. A download
// with bytes already and a validator asks for the rest; one without (after a
// reply that made it start over) starts its file over.
void Core::attach(const std::shared_ptr<CurlTask>& task) {
  task->resumeAt.reset();
  task->lastActivity = Clock::now();
  task->rangeRefused = false;
  task->serverErrorOnRange = false;
  task->startOver = false;
  task->inBody = false;
  if (task->kind() == TaskKind::download) {
    task->ranged = task->received > 0 && !task->validator.empty();
    task->rangeStart = task->ranged ? task->received : 0;
    if (!task->ranged && task->received > 0) {
      task->received = 0;
      task->reported = 0;
      if (!task->writer->restart()) {
        finish(task, writeFailure(task->writer->writeError()));
        return;
      }
    }
  }

  CURL* easy = multi != nullptr ? curl_easy_init() : nullptr;
  if (easy == nullptr) {
    finish(task, urlError(UrlErrorCode::unknown));
    return;
  }
  task->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, task->url().c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, task.get());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, task.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, task.get());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maximumRedirects);
  // https alone, for the request and every redirect, at TLS 1.2 or later
  // whatever libcurl's own default.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The bytes as the server sent them: a Content-Encoding is never undone.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (!caBundle.empty()) {
    curl_blob blob{caBundle.data(), caBundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  } else if (trustStore != nullptr &&
             curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &useSharedTrustStore) == CURLE_OK) {
    // The same trust as libcurl's defaults, already read: libcurl reads
    // nothing itself and the callback hands the store to the connection.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trustStore);
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
#if defined(__APPLE__)
  else if (libcurlHasSystemTrust()) {
    // No bundle at all, which would take the system's place.
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#endif
#if defined(MORVANE_CA_BUNDLE)
  else {
    // The build's bundle in place of libcurl's default, which on macOS names
    // a file of the build machine's package prefix.
    curl_easy_setopt(easy, CURLOPT_CAINFO, MORVANE_CA_BUNDLE);
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
#endif
  if (configuration.proxyResolver) {
    const ProxyChoice choice = configuration.proxyResolver(task->url());
    const bool direct = choice.route == ProxyChoice::Route::direct;
    // "" as the proxy and "*" as the exceptions: no proxy at all, whatever
    // the environment says; "" as the exceptions: the proxy for every host.
    curl_easy_setopt(easy, CURLOPT_PROXY, direct ? "" : choice.proxyURL.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, direct ? "*" : "");
  }
  // Time-outs are enforced by the worker loop (see nextDeadline), which measures
  // the idle time from the last byte exactly; libcurl's low-speed limit does not.

  if (task->kind() == TaskKind::ranges) {
    task->received = 0;
    const ByteRange& range = task->ranges[task->rangeIndex];
    const std::string asked = std::to_string(range.offset) + "-" + std::to_string(range.offset + range.length - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, asked.c_str());
  }
  if (task->ranged) {
    // libcurl copies the range; the header list lives as long as the handle.
    const std::string range = std::to_string(task->rangeStart) + "-";
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    task->requestHeaders = curl_slist_append(nullptr, ("If-Range: " + task->validator).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task->requestHeaders);
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    finish(task, urlError(UrlErrorCode::unknown));
    return;
  }
  if (std::find(running.begin(), running.end(), task) == running.end()) running.push_back(task);
}

// Whether a download's transfer that ended with `result` was cut in the
// middle of a file that its server names (ETag or Last-Modified): in a 2xx
// body, or while going on after such a cut. A file without a name cannot be
// asked for in part safely; its transfer fails as it ended.
bool cutInTheFile(const CurlTask& task, CURLcode result) {
  if (task.kind() != TaskKind::download || task.validator.empty()) return false;
  if (task.serverErrorOnRange) return true;
  return isNetworkFailure(result) && (task.inBody || task.ranged || task.resumes > 0);
}

bool Core::mayGoOn(const CurlTask& task, bool cut, Clock::time_point now) const {
  if (stopped.load() || !(cut || task.startOver)) return false;
  if (!task.startOver && task.resumes >= maximumResumes) return false;
  const auto delay = task.startOver ? Clock::duration::zero() : Clock::duration(resumeDelays[task.resumes]);
  const auto resourceLimit = timeLimit(configuration.timeoutIntervalForResource);
  return !resourceLimit || now + delay < task.startedAt + *resourceLimit;
}

// Ends the task's transfer and has it go on after the delay of its turn; the
// bar keeps its place meanwhile.
void Core::goOnLater(const std::shared_ptr<CurlTask>& task, Error cause, Clock::time_point now) {
  auto delay = Clock::duration::zero();
  if (task->startOver) {
    task->validator.clear();  // the whole file, from its first byte
  } else {
    if (!task->serverErrorOnRange) task->interruption = std::move(cause);
    delay = resumeDelays[task->resumes];
    ++task->resumes;
  }
  reportProgress(*task);
  releaseTransfer(*task);
  task->resumeAt = now + delay;
}

std::optional<Error> Core::errorForResult(CurlTask& task, CURLcode result) {
  if (result == CURLE_OK) return std::nullopt;
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    // Either the first URL has a scheme we do not speak, or a redirect led to one
    // that is not allowed. In the second case libcurl has already made the
    // refused URL the effective one.
    long redirects = 0;
    char* effective = nullptr;
    curl_easy_getinfo(task.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(task.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (redirects > 0 && effective != nullptr) {
      const std::string scheme = asciiLowercase(std::string_view(effective).substr(0, 5));
      return urlError(scheme == "http:" ? UrlErrorCode::insecureRedirect
                                        : UrlErrorCode::unsupportedURL);
    }
  }
  if (result == CURLE_WRITE_ERROR && (task.rangeRefused || task.serverErrorOnRange || task.startOver)) {
    return task.interruption ? *task.interruption : urlError(UrlErrorCode::badServerResponse);
  }
  if (result == CURLE_WRITE_ERROR && task.bodyTooLong) return urlError(UrlErrorCode::dataLengthExceedsMaximum);
  if (result == CURLE_WRITE_ERROR && task.refusedTransferCoding) return urlError(UrlErrorCode::badServerResponse);
  if (result == CURLE_WRITE_ERROR && task.callbackFailed) return urlError(UrlErrorCode::unknown);
  if (result == CURLE_WRITE_ERROR && task.writeErrno != 0) return writeFailure(task.writeErrno);
  return errorFromCurl(result);
}

void Core::releaseTransfer(CurlTask& task) {
  if (task.easy != nullptr) {
    curl_multi_remove_handle(multi, task.easy);
    curl_easy_cleanup(task.easy);
    task.easy = nullptr;
  }
  if (task.requestHeaders != nullptr) {
    curl_slist_free_all(task.requestHeaders);
    task.requestHeaders = nullptr;
  }
}

void Core::detachTransfer(CurlTask& task) {
  releaseTransfer(task);
  std::erase_if(running, [&task](const auto& entry) { return entry.get() == &task; });
}

void Core::discard(CurlTask& task) {
  releaseTransfer(task);
  // As for a cancelled task: what came is in the file before its name goes.
  if (task.writer) static_cast<void>(task.writer->finishBase64());
  task.writer.reset();
  task.file.reset();
  if (!task.filePath.empty()) ::unlink(task.filePath.c_str());
  task.filePath.clear();
  task.finished = true;
}

void Core::reportProgress(CurlTask& task) {
  if (task.received == task.reported) return;
  // Of the whole file, also while a request for its rest runs.
  const std::int64_t expected = task.expectedTotal;
  const std::int64_t written = task.received - task.reported;
  task.reported = task.received;
  task.lastReport = Clock::now();
  if (stopped.load()) return;
  if (auto target = delegate.lock()) {
    target->didWriteData(task, written, task.received, static_cast<std::int64_t>(expected));
  }
}

// Ends a task: the last progress report, then (downloads without error) the
// finished-downloading callback, then the completion. Each callback may destroy
// the session, so `stopped` is checked before the next one starts.
void Core::finish(const std::shared_ptr<CurlTask>& task, std::optional<Error> error) {
  if (task->finished) return;
  task->finished = true;
  const bool cancelled = error && error->isCancelled();

  if (task->kind() == TaskKind::data) {
    detachTransfer(*task);
    DataCompletion completion = std::move(task->completion);
    if (!completion || stopped.load()) return;
    if (!error) {
      completion(DataReply(std::move(task->body)));
      return;
    }
    std::optional<std::string> partialBody;
    if (!task->body.empty()) partialBody = std::move(task->body);
    completion(DataReply(DataTransferFailure{std::move(*error), std::move(partialBody)}));
    return;
  }

  if (task->kind() == TaskKind::ranges) {
    detachTransfer(*task);
    if (!stopped.load()) {
      if (auto target = delegate.lock()) target->didComplete(*task, error ? Result<void>(*error) : Result<void>());
    }
    return;
  }

  if (!cancelled) reportProgress(*task);
  detachTransfer(*task);
  std::optional<std::string> digest;
  std::optional<DownloadResumeData> partial;
  if (error && !cancelled && task->cutInTheFile && task->received > 0 && !task->validator.empty() &&
      task->writer && task->writer->finishBase64()) {
    // Every byte counted is in the file.
    partial = DownloadResumeData{task->url(), task->filePath, task->received, task->validator};
  }
  if (cancelled && task->writer) {
    // Every byte that came reaches the file: a delegate that gave the file a
    // name of its own (didBeginFile) can go on from them later.
    static_cast<void>(task->writer->finishBase64());
  }
  if (!error) {
    // The last bytes reach the file here, so a full disk may show only now.
    if (task->writer) digest = task->writer->finishBase64();
    if (!digest) {
      const int writeErrno = task->writer ? task->writer->writeError() : 0;
      error = writeErrno != 0 ? writeFailure(writeErrno) : urlError(UrlErrorCode::unknown);
    }
  }
  task->writer.reset();
  const int closeResult = task->file.reset();
  if (!error && closeResult != 0) error = writeFailure(errno);
  if (!error && !stopped.load()) {
    if (auto target = delegate.lock()) target->didFinishDownloadingTo(*task, task->filePath, *digest);
  }
  if (partial && closeResult == 0 && !stopped.load()) {
    if (auto target = delegate.lock()) target->didKeepPartialDownload(*task, *partial);
  }
  // The delegate had its chance to move the file; whatever is left goes.
  if (!task->filePath.empty()) ::unlink(task->filePath.c_str());
  task->filePath.clear();
  if (!stopped.load()) {
    if (auto target = delegate.lock()) target->didComplete(*task, error ? Result<void>(*error) : Result<void>());
  }
}

}  // namespace morvane::platform::detail
