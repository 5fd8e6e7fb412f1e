#pragma once
// URL loading: a data task for small replies (the manifest) and download tasks
// that stream a body to a file and report to a delegate (the archive).
//
// Threading contract of UrlSession, which every implementation of these
// interfaces keeps:
//   - each session owns one worker thread, its serial delegate queue; every
//     completion and delegate callback runs there, one at a time;
//   - for a download task: progress reports (coalesced, always ending with the
//     last one), then didFinishDownloadingTo (only for a transfer without
//     error; it returns before anything else is called), then
//     didComplete, exactly once;
//   - the HTTP status is never judged: an error page is a body like any other
//     (only the reply to a request for the rest of a file is, see below);
//   - a download whose transfer ends early for a network reason (the
//     connection reset or closed, no data within the request time-out, a 5xx
//     to a request for the rest) goes on by itself, up to 3 times within the
//     resource time-out: it asks for the rest with Range and If-Range (the
//     file's strong ETag, else its Last-Modified). A 206 whose Content-Range
//     starts where the file ends is appended; a 200 (the server ignores
//     ranges, or its file changed) starts the file and its digest again; any
//     other reply ends the task with the error that interrupted it. The
//     transfer of a file that its server names by neither fails as it ended;
//   - a download's digest is always of exactly the bytes of the file handed
//     over, and its maximum length bounds the whole file;
//   - https only, TLS 1.2 at least, for the first URL and every redirect; a
//     task's originalRequestURL keeps the first URL;
//   - a body is kept as it came: no content coding is undone, and a transfer
//     coding other than chunked ends the task with badServerResponse;
//   - destroying a session cancels its tasks and joins its worker; nothing is
//     called after the destructor has returned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace morvane::platform {

enum class CachePolicy {
  useProtocolCachePolicy,
  reloadIgnoringLocalAndRemoteCacheData,  // always ask the origin; nothing cached is used
};

struct Request {
  std::string url;
  double timeoutInterval = 60;  // seconds without data before the request fails
  CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
  // Longest body a data task keeps, in bytes; none: no limit. A longer body
  // ends the task, without reading on, with dataLengthExceedsMaximum and no body.
  std::optional<std::int64_t> maximumBodyLength = std::nullopt;
};

// Where one request goes: straight to its host, or through a proxy named by
// URL (http://host:port, socks5h://host:port, with credentials if any).
struct ProxyChoice {
  enum class Route { direct, proxy };
  Route route = Route::direct;
  std::string proxyURL;  // for Route::proxy

  static ProxyChoice direct() { return {}; }
  static ProxyChoice through(std::string proxyURL) { return {Route::proxy, std::move(proxyURL)}; }
};

// Picks the route of a request from its URL; called on the session's worker
// thread as each task starts, and may block while it decides.
using ProxyResolver = std::function<ProxyChoice(const std::string& url)>;

struct SessionConfiguration {
  double timeoutIntervalForRequest = 60;    // longest wait without data, seconds
  double timeoutIntervalForResource = 1800; // longest whole transfer, seconds
  // Extra certificate authorities (a PEM file) trusted beside the system store.
  // For tests that run their own HTTPS server; not a user setting.
  std::string additionalCAFile;
  // The system's proxy settings. When set, its answer is the only one that
  // counts, also when it says direct; when empty, libcurl's own reading of the
  // proxy environment variables applies.
  ProxyResolver proxyResolver;
  // Where download tasks make their files; empty: the temporary folder.
  std::filesystem::path downloadDirectory;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual void resume() = 0;
  // Makes a running task complete with a cancelled error; a finished task ignores it.
  virtual void cancel() = 0;
  // The URL the task was created for, also after redirects.
  virtual std::optional<std::string> originalRequestURL() const = 0;
};

using DataTask = Task;
using DownloadTask = Task;

// A data task that failed: the transfer error, and the bytes that came before
// it (none when none came; never any for dataLengthExceedsMaximum).
struct DataTransferFailure {
  Error error;
  std::optional<std::string> partialBody;
};

// A data task's end: the whole body, or the failure.
using DataReply = Result<std::string, DataTransferFailure>;

// Called on the session's worker thread.
using DataCompletion = std::function<void(DataReply reply)>;

class DataSession {
 public:
  virtual ~DataSession() = default;
  virtual std::shared_ptr<DataTask> dataTaskWithRequest(const Request& request,
                                                        DataCompletion completion) = 0;
};

// What a download that ended early left behind, enough for a later task to go
// on from it (downloadTaskWithResumeData).
struct DownloadResumeData {
  std::string url;                // the task's original URL
  std::filesystem::path file;     // the bytes so far
  std::int64_t length = 0;        // how many of them count
  std::string validator;          // sent as If-Range: an ETag, or a Last-Modified date

  bool operator==(const DownloadResumeData&) const = default;
};

// A run of a file's bytes: `length` bytes from `offset`.
struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

class DownloadDelegate {
 public:
  virtual ~DownloadDelegate() = default;
  // Expected total is 0 or negative when the server announced no length.
  virtual void didWriteData(DownloadTask& task, std::int64_t bytesWritten,
                            std::int64_t totalBytesWritten,
                            std::int64_t totalBytesExpectedToWrite) = 0;
  // `location` is removed when this returns, unless the delegate moved it.
  // `sha512Base64`: the SHA-512 of the file's bytes, taken as they were written.
  virtual void didFinishDownloadingTo(DownloadTask& task, const std::filesystem::path& location,
                                      const std::string& sha512Base64) = 0;
  // Each time a 200's body begins to be written from the file's first byte:
  // the file it goes into (a name the session removes at the end, as
  // `location`, unless the delegate moved it) and the validator that a
  // request for the rest would send (empty when the server names its file
  // by neither). A delegate may link the file elsewhere in its folder to keep
  // its bytes beyond the task: a task that is cancelled, or dropped with its
  // session, first writes every byte that came into it.
  virtual void didBeginFile(DownloadTask& task, const std::filesystem::path& file, const std::string& validator) {
    static_cast<void>(task);
    static_cast<void>(file);
    static_cast<void>(validator);
  }
  // Only for a download that failed (not cancelled) after part of a 2xx body
  // came from a server that names its file (ETag or Last-Modified), before
  // didComplete: the part, as `data.file`. That file is removed when this
  // returns, unless the delegate moved it (and keeps its own copy of `data`
  // with the new path).
  virtual void didKeepPartialDownload(DownloadTask& task, const DownloadResumeData& data) {
    static_cast<void>(task);
    static_cast<void>(data);
  }
  // A ranges task's bytes, in order: each range's, as they come, one range
  // after the other. False stops the task (it completes with unknown).
  virtual bool didReceiveRangeData(DownloadTask& task, const char* data, std::size_t length) {
    static_cast<void>(task);
    static_cast<void>(data);
    static_cast<void>(length);
    return false;
  }
  // Success, or the transfer error (a cancelled one after cancel()).
  virtual void didComplete(DownloadTask& task, const Result<void>& result) = 0;
};

class DownloadSession {
 public:
  virtual ~DownloadSession() = default;
  // A plain GET of `url` with the session's settings; starts on resume(). A
  // body announced or growing longer than `maximumLength` bytes ends the task
  // at once with dataLengthExceedsMaximum; none: no limit.
  virtual std::shared_ptr<DownloadTask> downloadTaskWithURL(const std::string& url,
                                                            std::optional<std::int64_t> maximumLength) = 0;
  // Goes on from what an earlier task left: the file in `data` becomes this
  // task's file. Its first `data.length` bytes are read and hashed anew, never
  // taken on trust, and the rest of `data.url` is asked for with Range and
  // If-Range. A 200 (the server's file changed) starts the file over; a
  // reply that is neither 200 nor the rest, or a file that is missing or
  // shorter, makes the task a plain GET from the first byte. The length bound
  // and the digest are of the whole file.
  virtual std::shared_ptr<DownloadTask> downloadTaskWithResumeData(const DownloadResumeData& data,
                                                                   std::optional<std::int64_t> maximumLength) = 0;
  // GETs of `ranges` of `url`, one after the other in their order, each with
  // its Range, over the session's connection (kept open between them). Each
  // reply must be a 206 of exactly its range; any other (a 200 of the whole
  // file from a server that ignores ranges, a 404, a 206 of other bytes, a
  // body shorter or longer) ends the task with badServerResponse before its
  // body is read. The bytes go to didReceiveRangeData; no file, no progress
  // reports, no going on after a cut; then didComplete. No ranges: the task
  // completes at once.
  virtual std::shared_ptr<DownloadTask> rangesTaskWithURL(const std::string& url, std::vector<ByteRange> ranges) = 0;
};

// Makes a download session that reports to `delegate`. The session holds the
// delegate weakly: callbacks for a delegate that is gone are dropped.
using DownloadSessionFactory = std::function<std::shared_ptr<DownloadSession>(
    const SessionConfiguration& configuration, std::weak_ptr<DownloadDelegate> delegate)>;

// The libcurl implementation of both kinds of session.
class UrlSession final : public DataSession, public DownloadSession {
 public:
  // The process-wide session for data tasks (default configuration, no delegate).
  static std::shared_ptr<UrlSession> shared();
  static std::shared_ptr<UrlSession> make(const SessionConfiguration& configuration,
                                          std::weak_ptr<DownloadDelegate> delegate = {});
  // A factory that makes UrlSessions; `additionalCAFile` and `proxyResolver`
  // are added to every configuration.
  static DownloadSessionFactory factory(std::string additionalCAFile = {}, ProxyResolver proxyResolver = {});

  ~UrlSession() override;
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  std::shared_ptr<DataTask> dataTaskWithRequest(const Request& request,
                                                DataCompletion completion) override;
  std::shared_ptr<DownloadTask> downloadTaskWithURL(const std::string& url,
                                                    std::optional<std::int64_t> maximumLength) override;
  std::shared_ptr<DownloadTask> downloadTaskWithResumeData(const DownloadResumeData& data,
                                                           std::optional<std::int64_t> maximumLength) override;
  std::shared_ptr<DownloadTask> rangesTaskWithURL(const std::string& url, std::vector<ByteRange> ranges) override;

  struct Impl;

 private:
  explicit UrlSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::platform
