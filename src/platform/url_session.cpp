// UrlSession's public functions: a session with its worker thread, and its
// tasks. What they run on is in the url_session_*.cpp files beside this one.

#include "platform/url_session.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "platform/url_session_internal.h"

namespace morvane::platform {

using detail::Core;
using detail::CurlTask;
using detail::EndedWorkers;
using detail::TaskKind;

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

std::shared_ptr<DownloadTask> UrlSession::rangesTaskWithURL(const std::string& url, std::vector<ByteRange> ranges) {
  auto task = std::make_shared<CurlTask>(impl_->core, TaskKind::ranges, url,
                                         impl_->core->configuration.timeoutIntervalForRequest, std::nullopt,
                                         DataCompletion{});
  task->ranges = std::move(ranges);
  return task;
}

}  // namespace morvane::platform
