#include "platform/url_session.h"

#include <algorithm>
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
           std::optional<std::int64_t> maximumBodyLength, DataCompletion completion)
      : idleLimit(timeLimit(idleSeconds)),
        maximumBodyLength(maximumBodyLength),
        completion(std::move(completion)),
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

std::size_t readHeader(CurlTask& task, std::string_view line) {
  // A new status line starts a new response (after a redirect): only the last
  // response's body is the task's body. libcurl skips redirect bodies itself;
  // this keeps that true whatever it does.
  if (line.starts_with("HTTP/")) {
    task.redirectLocation = false;
    if (task.received > 0) {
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
    return line.size();
  }
  if (trimmedField(line).empty() && task.maximumBodyLength && task.easy != nullptr) {
    // The end of a response's headers: a body announced as too long is not
    // read at all, unless this response is a redirect that will be followed.
    long status = 0;
    curl_easy_getinfo(task.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(task.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const bool followed = status / 100 == 3 && task.redirectLocation;
    if (!followed && announced > *task.maximumBodyLength) {
      task.bodyTooLong = true;
      std::string().swap(task.body);
      return 0;
    }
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

void Core::start(const std::shared_ptr<CurlTask>& task) {
  if (task->started || task->finished) return;
  task->started = true;
  task->startedAt = Clock::now();
  task->lastActivity = task->startedAt;
  task->lastReport = task->startedAt - progressInterval;

  if (task->kind() == TaskKind::download) {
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

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    finish(task, urlError(UrlErrorCode::unknown));
    return;
  }
  running.push_back(task);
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
  if (result == CURLE_WRITE_ERROR && task.bodyTooLong) return urlError(UrlErrorCode::dataLengthExceedsMaximum);
  if (result == CURLE_WRITE_ERROR && task.refusedTransferCoding) return urlError(UrlErrorCode::badServerResponse);
  if (result == CURLE_WRITE_ERROR && task.callbackFailed) return urlError(UrlErrorCode::unknown);
  if (result == CURLE_WRITE_ERROR && task.writeErrno != 0) return writeFailure(task.writeErrno);
  return errorFromCurl(result);
}

void Core::detachTransfer(CurlTask& task) {
  if (task.easy != nullptr) {
    curl_multi_remove_handle(multi, task.easy);
    curl_easy_cleanup(task.easy);
    task.easy = nullptr;
  }
  std::erase_if(running, [&task](const auto& entry) { return entry.get() == &task; });
}

void Core::discard(CurlTask& task) {
  if (task.easy != nullptr) {
    curl_multi_remove_handle(multi, task.easy);
    curl_easy_cleanup(task.easy);
    task.easy = nullptr;
  }
  task.writer.reset();
  task.file.reset();
  if (!task.filePath.empty()) ::unlink(task.filePath.c_str());
  task.filePath.clear();
  task.finished = true;
}

void Core::reportProgress(CurlTask& task) {
  if (task.received == task.reported || task.easy == nullptr) return;
  curl_off_t expected = -1;
  curl_easy_getinfo(task.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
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
      finish(task, errorForResult(*task, result));
      if (stopped.load()) return;
    }

    const auto now = Clock::now();
    for (const auto& task : std::vector(running)) {
      const bool idleTooLong = task->idleLimit && now - task->lastActivity >= *task->idleLimit;
      const bool tooLong = resourceLimit && now - task->startedAt >= *resourceLimit;
      if (idleTooLong || tooLong) {
        finish(task, urlError(UrlErrorCode::timedOut));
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

}  // namespace morvane::platform
