#pragma once
// Internal to platform/: what the url_session*.cpp files share: the task, the
// state of a session's worker (Core), and the functions of one file that
// another calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "platform/error.h"
#include "platform/hashing_writer.h"
#include "platform/unique_fd.h"
#include "platform/url_session.h"

namespace morvane::platform::detail {

using Clock = std::chrono::steady_clock;

// Progress reports are coalesced to at most one per interval, plus the last one.
constexpr auto progressInterval = std::chrono::milliseconds(50);

// ranges: a download task of byte ranges, handed to the delegate (rangesTaskWithURL).
enum class TaskKind { data, download, ranges };

// A time-out in seconds as a duration; none when it is not positive (no limit).
std::optional<Clock::duration> timeLimit(double seconds);

// The trust store (url_session_trust.cpp).
std::string combinedCABundle(const std::string& additionalCAFile);
#if defined(__APPLE__)
bool libcurlHasSystemTrust();
#endif
X509_STORE* sharedTrustStore();
CURLcode useSharedTrustStore(CURL*, void* sslContext, void* store);
void initializeCurlOnce();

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
  // Worker thread: tells the delegate that a 200's body begins in the file.
  void announceFile();
  // Worker thread: hands a ranges task's bytes to the delegate; false: stop.
  bool deliverRangeData(const char* data, std::size_t length);
  const std::string& url() const { return url_; }

  // Everything below is touched only on the session's worker thread.
  const std::optional<Clock::duration> idleLimit;
  const std::optional<std::int64_t> maximumBodyLength;
  DataCompletion completion;
  // Downloads made from what an earlier task left.
  std::optional<DownloadResumeData> resumeFrom;
  // A ranges task's ranges, and which one the current request asks for.
  std::vector<ByteRange> ranges;
  std::size_t rangeIndex = 0;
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

// libcurl's header callback (url_session_headers.cpp).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context);

// url_session_transfer.cpp.
bool cutInTheFile(const CurlTask& task, CURLcode result);

// Workers of sessions that were destroyed on their own worker thread. Such a
// thread cannot join itself; rather than running detached (and possibly still
// tearing down its transfers while the program's exit handlers clean up
// libcurl and OpenSSL), it is joined here: once it has ended, when the next
// session is made, and at the latest when the program ends.
class EndedWorkers {
 public:
  static EndedWorkers& instance();

  void add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended);

  enum class Which { ended, all };

  // Joins the threads that have left their loop, or all of them; never the caller.
  void join(Which which);

  ~EndedWorkers();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace morvane::platform::detail
