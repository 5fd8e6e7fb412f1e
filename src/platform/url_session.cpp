#include "platform/url_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/curl_features.h"
#include "platform/hashing_writer.h"
#include "platform/trust_store.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace morvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Progress reports are coalesced to at most one per interval, plus the last one.
constexpr auto progressInterval = std::chrono::milliseconds(50);
// Upper bound of one wait of the worker; commands and socket activity wake it earlier.
constexpr auto longestWait = std::chrono::milliseconds(1000);
constexpr long maximumRedirects = 16;
// How often a download goes on after its transfer ended early, and the wait
// before each time (the first at once: a cut connection is usually over).
constexpr int maximumResumes = 3;
constexpr std::chrono::milliseconds resumeDelays[maximumResumes] = {std::chrono::milliseconds(0),
                                                                    std::chrono::milliseconds(1000),
                                                                    std::chrono::milliseconds(2000)};

enum class TaskKind { data, download };

// A time-out in seconds as a duration; none when it is not positive (no limit).
std::optional<Clock::duration> timeLimit(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
  // A few years is "forever" and keeps the arithmetic on time points in range.
  seconds = std::min(seconds, 1e8);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libcurl's own trust store (the one it would load without any setting) followed
// by the extra authorities: CURLOPT_CAINFO would replace the store, not add to it.
std::string combinedCABundle(const std::string& additionalCAFile) {
#if defined(MORVANE_CA_BUNDLE)
  const std::string systemBundlePath = MORVANE_CA_BUNDLE;
#else
  std::string systemBundlePath = "/etc/ssl/certs/ca-certificates.crt";
  if (CURL* probe = curl_easy_init()) {
    char* builtIn = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr) {
      systemBundlePath = builtIn;
    }
    curl_easy_cleanup(probe);
  }
#endif
  std::string bundle = readWholeFile(systemBundlePath);
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle += readWholeFile(additionalCAFile);
  return bundle;
}

#if defined(__APPLE__)
// Whether the running libcurl verifies servers through the system's trust
// (Apple SecTrust: the roots macOS ships, and those an administrator, a
// management profile or the user added to the keychains), as the system's own
// HTTP clients do.
bool libcurlHasSystemTrust() {
  static const bool available = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && libcurlHasFeature(*info, "AppleSecTrust");
  }();
  return available;
}
#endif

// The trust store that libcurl would otherwise read from its default bundle for
// every connection, made once per process and shared by every handshake after.
// Decoding the system bundle (some 150 certificates) takes tens of
// milliseconds, which lay on the path from launch to the offer; the store
// indexes the bundle instead (a millisecond or two) and decodes only the
// authorities that handshakes ask for. The first session's worker makes it as
// soon as it starts. Blocks until made; null when libcurl does not use this
// OpenSSL or has no default trust, and then libcurl reads its defaults itself.
X509_STORE* sharedTrustStore() {
  static X509_STORE* const store = []() -> X509_STORE* {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr ||
        !std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
      return nullptr;
    }
#if defined(__APPLE__)
    if (libcurlHasSystemTrust()) return nullptr;  // nothing to read: libcurl asks the system
#endif
    std::string caFile;
    std::string caPath;
#if defined(MORVANE_CA_BUNDLE)
    // The build names the bundle in place of libcurl's default (see start()).
    caFile = MORVANE_CA_BUNDLE;
#else
    if (CURL* probe = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) caFile = value;
      value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) caPath = value;
      curl_easy_cleanup(probe);
    }
#endif
    if (caFile.empty() && caPath.empty()) return nullptr;
    X509_STORE* loaded = X509_STORE_new();
    if (loaded == nullptr) return nullptr;
    // What libcurl does with these two settings: the bundle's certificates, the
    // folder looked up by hash when needed, and the same flags. The bundle is
    // only indexed here; a certificate is decoded when a handshake needs it.
    const bool ok = (caFile.empty() || addBundleLookup(loaded, caFile) ||
                     X509_STORE_load_file(loaded, caFile.c_str()) == 1) &&
                    (caPath.empty() || X509_STORE_load_path(loaded, caPath.c_str()) == 1) &&
                    X509_STORE_set_flags(loaded, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!ok) {
      X509_STORE_free(loaded);
      return nullptr;
    }
    // Kept to the end of the process, never freed: OpenSSL's own exit
    // handlers may run before a static destructor would.
    return loaded;
  }();
  return store;
}

CURLcode useSharedTrustStore(CURL*, void* sslContext, void* store) {
  // The context takes its own reference; a certificate verification reads the
  // store under OpenSSL's lock, and the bundle lookup completes a certificate
  // before adding it (see trust_store.cpp), so contexts on several workers may
  // share it.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Core;

class CurlTask final : public Task, public std::enable_shared_from_this<CurlTask> {
 public:
  CurlTask(std::weak_ptr<Core> core, TaskKind kind, std::string url, double idleSeconds,
           std::optional<std::int64_t> maximumBodyLength, DataCompletion completion,
           std::optional<DownloadResumeData> resumeFrom = std::nullopt)
      : idleLimit(timeLimit(idleSeconds)),
        maximumBodyLength(maximumBodyLength),
        completion(std::move(completion)),
        resumeFrom(std::move(resumeFrom)),
        core_(std::move(core)),
        kind_(kind),
        url_(std::move(url)) {}

  void resume() override;
  void cancel() override;
  std::optional<std::string> originalRequestURL() const override { return url_; }

  TaskKind kind() const { return kind_; }
  const std::string& url() const { return url_; }

  // Everything below is touched only on the session's worker thread.
  const std::optional<Clock::duration> idleLimit;
  const std::optional<std::int64_t> maximumBodyLength;
  DataCompletion completion;
  // Downloads made from what an earlier task left.
  std::optional<DownloadResumeData> resumeFrom;
  bool started = false;
  bool finished = false;
  CURL* easy = nullptr;
  UniqueFd file;
  std::filesystem::path filePath;
  std::string body;
  std::int64_t received = 0;
  std::int64_t reported = 0;
  // Downloads: writes into `file` and takes the digest of what it wrote,
  // beside the worker. Destroyed before `file` is closed.
  std::unique_ptr<HashingFileWriter> writer;
  int writeErrno = 0;
  bool bodyTooLong = false;
  bool refusedTransferCoding = false;
  bool callbackFailed = false;  // no memory, or no digest
  // Of the response whose headers are arriving.
  bool redirectLocation = false;
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  // Downloads going on after an early end. `validator` names the file being
  // written (If-Range); `ranged`: the current request asks for the rest from
  // `rangeStart`; `resumes`: how often the transfer went on so far.
  std::string validator;
  bool ranged = false;
  std::int64_t rangeStart = 0;
  int resumes = 0;
  // The whole file's length as the latest final response gave it; -1: unknown.
  std::int64_t expectedTotal = -1;
  // A 2xx response's body is being written (what a network failure can cut).
  bool inBody = false;
  // The reply to a request for the rest was refused (neither the rest nor a
  // 200), or was a 5xx, which is tried again.
  bool rangeRefused = false;
  bool serverErrorOnRange = false;
  // The first request of a task made from resume data was answered with
  // something else than the rest or a 200: ask for the whole file instead.
  bool startOver = false;
  // The error that ended the transfer the last time it went on.
  std::optional<Error> interruption;
  // The task ends cut off in the middle of the file, for a network reason:
  // what arrived may serve a later task (didKeepPartialDownload).
  bool cutInTheFile = false;
  curl_slist* requestHeaders = nullptr;
  // When the transfer goes on again; none while it runs.
  std::optional<Clock::time_point> resumeAt;
  Clock::time_point startedAt{};
  Clock::time_point lastActivity{};
  Clock::time_point lastReport{};

 private:
  std::weak_ptr<Core> core_;
  const TaskKind kind_;
  const std::string url_;
  std::atomic<bool> resumed_{false};
};

// What the worker thread shares with the session object and its tasks. The worker
// keeps it alive while it runs, so that a session destroyed on its own worker
// thread does not pull the state from under the loop that called it.
struct Core {
  enum class Command { start, cancel };

  Core(const SessionConfiguration& configuration, std::weak_ptr<DownloadDelegate> delegate)
      : configuration(configuration), delegate(std::move(delegate)) {
    initializeCurlOnce();
    if (!configuration.additionalCAFile.empty()) {
      caBundle = combinedCABundle(configuration.additionalCAFile);
    }
    multi = curl_multi_init();
  }

  ~Core() {
    // Only reached once the worker has left its loop (joined, or this is the worker).
    for (const auto& task : running) discard(*task);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Any thread.
  void post(std::shared_ptr<CurlTask> task, Command command) {
    {
      std::lock_guard lock(mutex);
      if (stopped.load()) return;
      commands.emplace_back(std::move(task), command);
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void stop() {
    std::vector<std::pair<std::shared_ptr<CurlTask>, Command>> dropped;
    {
      std::lock_guard lock(mutex);
      stopped.store(true);
      dropped.swap(commands);
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
    // `dropped` goes here, outside the lock: a completion's captures may post.
  }

  void run();

  const SessionConfiguration configuration;
  const std::weak_ptr<DownloadDelegate> delegate;
  std::string caBundle;  // empty: libcurl's default trust store
  // The shared default trust store, set by the worker before it takes any
  // command; null: libcurl reads its defaults itself. Worker thread only.
  X509_STORE* trustStore = nullptr;
  CURLM* multi = nullptr;

  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<CurlTask>, Command>> commands;  // guarded by mutex
  // Set once by the session's destructor; after that no callback starts.
  std::atomic<bool> stopped{false};

 private:
  // Worker thread only.
  void start(const std::shared_ptr<CurlTask>& task);
  void attach(const std::shared_ptr<CurlTask>& task);
  bool mayGoOn(const CurlTask& task, bool cut, Clock::time_point now) const;
  void goOnLater(const std::shared_ptr<CurlTask>& task, Error cause, Clock::time_point now);
  void releaseTransfer(CurlTask& task);
  void finish(const std::shared_ptr<CurlTask>& task, std::optional<Error> error);
  void reportProgress(CurlTask& task);
  std::optional<Error> errorForResult(CurlTask& task, CURLcode result);
  void detachTransfer(CurlTask& task);
  void discard(CurlTask& task);
  Clock::time_point nextDeadline(Clock::time_point now) const;

  std::vector<std::shared_ptr<CurlTask>> running;
};

void CurlTask::resume() {
  if (resumed_.exchange(true)) return;
  if (auto core = core_.lock()) core->post(shared_from_this(), Core::Command::start);
}

void CurlTask::cancel() {
  if (auto core = core_.lock()) core->post(shared_from_this(), Core::Command::cancel);
}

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
  if (task.kind() == TaskKind::data) {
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
  return line.size();
}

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

void Core::start(const std::shared_ptr<CurlTask>& task) {
  if (task->started || task->finished) return;
  task->started = true;
  task->startedAt = Clock::now();
  task->lastActivity = task->startedAt;
  task->lastReport = task->startedAt - progressInterval;

  if (task->kind() == TaskKind::download && !(task->resumeFrom && adoptPartialFile(*task, *task->resumeFrom))) {
    std::string pattern = (temporaryDirectory() / "morvane-download-XXXXXX").string();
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

  if (!cancelled) reportProgress(*task);
  detachTransfer(*task);
  std::optional<std::string> digest;
  std::optional<DownloadResumeData> partial;
  if (error && !cancelled && task->cutInTheFile && task->received > 0 && !task->validator.empty() &&
      task->writer && task->writer->finishBase64()) {
    // Every byte counted is in the file.
    partial = DownloadResumeData{task->url(), task->filePath, task->received, task->validator};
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

Clock::time_point Core::nextDeadline(Clock::time_point now) const {
  Clock::time_point next = now + longestWait;
  const auto resourceLimit = timeLimit(configuration.timeoutIntervalForResource);
  for (const auto& task : running) {
    if (task->resumeAt) {
      next = std::min(next, *task->resumeAt);
      continue;
    }
    if (task->idleLimit) next = std::min(next, task->lastActivity + *task->idleLimit);
    if (resourceLimit) next = std::min(next, task->startedAt + *resourceLimit);
    // Only downloads report progress; a data task's count never catches up,
    // and a deadline for it would stand in the past and make every wait 0 ms.
    if (task->kind() == TaskKind::download && task->received != task->reported) {
      next = std::min(next, task->lastReport + progressInterval);
    }
  }
  return next;
}

void Core::run() {
  const auto resourceLimit = timeLimit(configuration.timeoutIntervalForResource);
  // Before the first command: a task started meanwhile waits here rather than
  // reading the bundle itself.
  if (caBundle.empty()) trustStore = sharedTrustStore();
  for (;;) {
    std::vector<std::pair<std::shared_ptr<CurlTask>, Command>> work;
    {
      std::lock_guard lock(mutex);
      if (stopped.load()) return;
      work.swap(commands);
    }
    for (const auto& [task, command] : work) {
      if (stopped.load()) return;
      if (command == Command::start) {
        start(task);
      } else if (!task->finished) {
        finish(task, urlError(UrlErrorCode::cancelled));
      }
    }
    if (stopped.load()) return;

    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);

    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* privateData = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
      const auto* raw = reinterpret_cast<CurlTask*>(privateData);
      const CURLcode result = message->data.result;
      auto found = std::find_if(running.begin(), running.end(),
                                [raw](const auto& entry) { return entry.get() == raw; });
      if (found == running.end()) continue;
      const std::shared_ptr<CurlTask> task = *found;
      std::optional<Error> error = errorForResult(*task, result);
      const bool cut = error && cutInTheFile(*task, result);
      if (error && mayGoOn(*task, cut, Clock::now())) {
        goOnLater(task, *error, Clock::now());
        if (stopped.load()) return;
        continue;
      }
      task->cutInTheFile = cut;
      finish(task, std::move(error));
      if (stopped.load()) return;
    }

    const auto now = Clock::now();
    for (const auto& task : std::vector(running)) {
      const bool waiting = task->resumeAt.has_value();
      const bool idleTooLong = !waiting && task->idleLimit && now - task->lastActivity >= *task->idleLimit;
      const bool tooLong = resourceLimit && now - task->startedAt >= *resourceLimit;
      if (tooLong && waiting) {
        finish(task, task->interruption ? *task->interruption : urlError(UrlErrorCode::timedOut));
      } else if (idleTooLong || tooLong) {
        const bool cut = !tooLong && cutInTheFile(*task, CURLE_OPERATION_TIMEDOUT);
        if (mayGoOn(*task, cut, now)) {
          goOnLater(task, urlError(UrlErrorCode::timedOut), now);
        } else {
          task->cutInTheFile = cut;
          finish(task, urlError(UrlErrorCode::timedOut));
        }
      } else if (waiting) {
        if (now >= *task->resumeAt) attach(task);
      } else if (task->kind() == TaskKind::download && now - task->lastReport >= progressInterval) {
        reportProgress(*task);
      }
      if (stopped.load()) return;
    }

    const auto wait = nextDeadline(Clock::now()) - Clock::now();
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const int waitFor = static_cast<int>(std::clamp<long long>(waitMs, 0, longestWait.count()));
    if (multi == nullptr || curl_multi_poll(multi, nullptr, 0, waitFor, nullptr) != CURLM_OK) {
      // Without a usable multi handle every task fails at start; only commands remain.
      std::this_thread::sleep_for(std::chrono::milliseconds(waitFor));
    }
  }
}

}  // namespace

namespace {

// Workers of sessions that were destroyed on their own worker thread. Such a
// thread cannot join itself; rather than running detached (and possibly still
// tearing down its transfers while the program's exit handlers clean up
// libcurl and OpenSSL), it is joined here: once it has ended, when the next
// session is made, and at the latest when the program ends.
class EndedWorkers {
 public:
  static EndedWorkers& instance() {
    static EndedWorkers workers;
    return workers;
  }

  void add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
    std::lock_guard lock(mutex_);
    workers_.push_back({std::move(thread), std::move(ended)});
  }

  enum class Which { ended, all };

  // Joins the threads that have left their loop, or all of them; never the caller.
  void join(Which which) {
    const bool onlyEnded = which == Which::ended;
    std::vector<Worker> toJoin;
    {
      std::lock_guard lock(mutex_);
      auto keep = std::partition(workers_.begin(), workers_.end(), [onlyEnded](const Worker& w) {
        return w.thread.get_id() == std::this_thread::get_id() ||
               (onlyEnded && !w.ended->load(std::memory_order_acquire));
      });
      std::move(keep, workers_.end(), std::back_inserter(toJoin));
      workers_.erase(keep, workers_.end());
    }
    for (Worker& worker : toJoin) worker.thread.join();
  }

  ~EndedWorkers() { join(Which::all); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace

struct UrlSession::Impl {
  std::shared_ptr<Core> core;
  std::thread worker;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  ~Impl() {
    core->stop();
    if (worker.get_id() == std::this_thread::get_id()) {
      // The last owner let go inside one of our own callbacks. The worker returns
      // from that callback, sees `stopped` and ends; someone else joins it.
      EndedWorkers::instance().add(std::move(worker), ended);
    } else if (worker.joinable()) {
      worker.join();
    }
  }
};

UrlSession::UrlSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UrlSession::~UrlSession() = default;

std::shared_ptr<UrlSession> UrlSession::make(const SessionConfiguration& configuration,
                                             std::weak_ptr<DownloadDelegate> delegate) {
  auto impl = std::make_unique<Impl>();
  impl->core = std::make_shared<Core>(configuration, std::move(delegate));
  // Only now: libcurl and OpenSSL are initialized, so their exit handlers run
  // after the list's destructor has joined every thread that still used them.
  EndedWorkers::instance().join(EndedWorkers::Which::ended);
  impl->worker = std::thread([core = impl->core, ended = impl->ended]() mutable {
    core->run();
    core.reset();  // the last owner may be this thread: tear down libcurl here
    ended->store(true, std::memory_order_release);
  });
  return std::shared_ptr<UrlSession>(new UrlSession(std::move(impl)));
}

std::shared_ptr<UrlSession> UrlSession::shared() {
  static const std::shared_ptr<UrlSession> session = make(SessionConfiguration{});
  return session;
}

DownloadSessionFactory UrlSession::factory(std::string additionalCAFile, ProxyResolver proxyResolver) {
  return [additionalCAFile = std::move(additionalCAFile), proxyResolver = std::move(proxyResolver)](
             const SessionConfiguration& configuration,
             std::weak_ptr<DownloadDelegate> delegate) -> std::shared_ptr<DownloadSession> {
    SessionConfiguration withCA = configuration;
    if (!additionalCAFile.empty()) withCA.additionalCAFile = additionalCAFile;
    if (proxyResolver) withCA.proxyResolver = proxyResolver;
    return make(withCA, std::move(delegate));
  };
}

std::shared_ptr<DataTask> UrlSession::dataTaskWithRequest(const Request& request,
                                                          DataCompletion completion) {
  // libcurl keeps no cache, so every cache policy already reaches the origin and
  // none needs a header of its own.
  return std::make_shared<CurlTask>(impl_->core, TaskKind::data, request.url, request.timeoutInterval,
                                    request.maximumBodyLength, std::move(completion));
}

std::shared_ptr<DownloadTask> UrlSession::downloadTaskWithURL(const std::string& url,
                                                              std::optional<std::int64_t> maximumLength) {
  return std::make_shared<CurlTask>(impl_->core, TaskKind::download, url,
                                    impl_->core->configuration.timeoutIntervalForRequest,
                                    maximumLength, DataCompletion{});
}

std::shared_ptr<DownloadTask> UrlSession::downloadTaskWithResumeData(const DownloadResumeData& data,
                                                                     std::optional<std::int64_t> maximumLength) {
  return std::make_shared<CurlTask>(impl_->core, TaskKind::download, data.url,
                                    impl_->core->configuration.timeoutIntervalForRequest,
                                    maximumLength, DataCompletion{}, data);
}

}  // namespace morvane::platform
