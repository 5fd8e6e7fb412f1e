#pragma once
// URL sessions driven by hand from a test.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/url_session.h"

namespace morvane::test_support {

class FakeTask final : public platform::Task {
 public:
  explicit FakeTask(std::optional<std::string> url) : url_(std::move(url)) {}
  void resume() override { ++resumed; }
  void cancel() override { ++cancelled; }
  std::optional<std::string> originalRequestURL() const override { return url_; }
  int resumed = 0;
  int cancelled = 0;

 private:
  std::optional<std::string> url_;
};

class FakeDataSession final : public platform::DataSession {
 public:
  struct Pending {
    platform::Request request;
    platform::DataCompletion completion;
    std::shared_ptr<FakeTask> task;
  };
  std::shared_ptr<platform::DataTask> dataTaskWithRequest(const platform::Request& request,
                                                          platform::DataCompletion completion) override {
    requests.push_back({request, std::move(completion), std::make_shared<FakeTask>(request.url)});
    return requests.back().task;
  }
  // Completes the latest request as the session's thread would.
  // `body` with an error: the bytes that came before it; without one: the
  // whole body (none reads as an empty one).
  void reply(std::optional<platform::Error> error, std::optional<std::string> body) {
    if (error) {
      requests.back().completion(platform::DataTransferFailure{std::move(*error), std::move(body)});
    } else {
      requests.back().completion(std::move(body).value_or(std::string()));
    }
  }
  std::vector<Pending> requests;
};

class FakeDownloadSession final : public platform::DownloadSession {
 public:
  FakeDownloadSession(platform::SessionConfiguration configuration,
                      std::weak_ptr<platform::DownloadDelegate> delegate)
      : configuration(configuration), delegate(std::move(delegate)) {}
  std::shared_ptr<platform::DownloadTask> downloadTaskWithURL(const std::string& url,
                                                            std::optional<std::int64_t> maximumLength) override {
    tasks.push_back(std::make_shared<FakeTask>(url));
    maximumLengths.push_back(maximumLength);
    return tasks.back();
  }
  std::shared_ptr<platform::DownloadTask> downloadTaskWithResumeData(
      const platform::DownloadResumeData& data, std::optional<std::int64_t> maximumLength) override {
    resumedFrom.resize(tasks.size());
    resumedFrom.push_back(data);
    return downloadTaskWithURL(data.url, maximumLength);
  }
  std::shared_ptr<platform::DownloadTask> rangesTaskWithURL(const std::string& url,
                                                          std::vector<platform::ByteRange> ranges) override {
    rangesAsked.resize(tasks.size());
    rangesAsked.push_back(std::move(ranges));
    tasks.push_back(std::make_shared<FakeTask>(url));
    maximumLengths.push_back(std::nullopt);
    return tasks.back();
  }
  platform::SessionConfiguration configuration;
  std::weak_ptr<platform::DownloadDelegate> delegate;
  std::vector<std::shared_ptr<FakeTask>> tasks;
  // For each ranges task, at its index, the ranges it asks for.
  std::vector<std::optional<std::vector<platform::ByteRange>>> rangesAsked;
  // For each task made from resume data, at its index, that data.
  std::vector<std::optional<platform::DownloadResumeData>> resumedFrom;
  std::vector<std::optional<std::int64_t>> maximumLengths;  // one per task
};

// Makes FakeDownloadSessions and keeps each for the test.
struct FakeDownloadSessions {
  std::vector<std::shared_ptr<FakeDownloadSession>> made;
  platform::DownloadSessionFactory factory() {
    return [this](const platform::SessionConfiguration& configuration,
                  std::weak_ptr<platform::DownloadDelegate> delegate) {
      made.push_back(std::make_shared<FakeDownloadSession>(configuration, std::move(delegate)));
      return made.back();
    };
  }
};

}  // namespace morvane::test_support
