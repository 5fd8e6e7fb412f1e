// Downloads one URL through UrlSession into a file and prints the byte count,
// the seconds it took and the CPU seconds the process spent, to compare the
// transfer layer with other clients.
//
//   bench_download URL [OUTPUT] [--ca EXTRA_CA.pem]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/resource.h>

#include "platform/files.h"
#include "platform/url_session.h"

namespace {

using morvane::platform::DownloadDelegate;
using morvane::platform::DownloadTask;
using morvane::platform::Error;
using morvane::platform::Result;

// Runs one download and waits for its end. main starts the task and blocks in wait(), while the
// session reports to this delegate, which moves the finished file to the output path and keeps the
// digest, the progress count and the first error for main. The mutex and condition variable carry
// the completion across threads, so main reads the results only after wait() has returned.
class SaveToFile : public DownloadDelegate {
 public:
  explicit SaveToFile(std::filesystem::path output) : output_(std::move(output)) {}

  void didWriteData(DownloadTask&, std::int64_t, std::int64_t, std::int64_t) override {
    ++progressReports_;
  }

  void didFinishDownloadingTo(DownloadTask&, const std::filesystem::path& location,
                              const std::string& sha512Base64) override {
    sha512Base64_ = sha512Base64;
    // The error_code overload keeps remove from throwing. Its outcome is dropped, so only the move
    // decides whether saving failed.
    std::error_code ignored;
    std::filesystem::remove(output_, ignored);
    const auto moved = morvane::platform::moveItem(location, output_);
    if (!moved) moveError_ = moved.error();
  }

  void didComplete(DownloadTask&, const Result<void>& result) override {
    // The other fields are written without the lock. Releasing it here, after those writes, is
    // what makes them visible to the thread that leaves wait().
    std::lock_guard lock(mutex_);
    if (!result) error_ = result.error();
    done_ = true;
    finished_.notify_all();
  }

  std::optional<Error> wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a completion that came before this call as well as spurious wakeups.
    // There is no timeout.
    finished_.wait(lock, [this] { return done_; });
    // A transfer can succeed and its file still not reach the output, so a failed move counts as
    // an error when the transfer reported none.
    if (!error_ && moveError_) return moveError_;
    return error_;
  }

  int progressReports() const { return progressReports_; }
  const std::string& sha512Base64() const { return sha512Base64_; }

 private:
  std::filesystem::path output_;
  std::optional<Error> moveError_;  // written on the worker before completion
  int progressReports_ = 0;         // idem
  std::string sha512Base64_;        // idem
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> positional;
  morvane::platform::SessionConfiguration configuration;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--ca" && i + 1 < argc) {
      configuration.additionalCAFile = argv[++i];
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    std::fprintf(stderr, "usage: %s URL [OUTPUT] [--ca EXTRA_CA.pem]\n", argv[0]);
    return 2;
  }
  const std::string url(positional[0]);
  const std::filesystem::path output =
      positional.size() == 2 ? std::filesystem::path(positional[1]) : "bench-download.out";

  auto delegate = std::make_shared<SaveToFile>(output);
  auto session = morvane::platform::UrlSession::make(configuration, delegate);
  const auto start = std::chrono::steady_clock::now();
  session->downloadTaskWithURL(url, std::nullopt)->resume();
  const std::optional<Error> error = delegate->wait();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Released after the elapsed time is taken but before getrusage, so tear-down done here can add
  // to the CPU seconds, not to the seconds.
  session.reset();

  if (error) {
    std::fprintf(stderr, "download failed: %s\n", error->localizedDescription.c_str());
    return 1;
  }
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(output, ec);
  // The CPU time of every thread of the process: worker, writer and hasher.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User plus system time: 1.7 s and 0.6 s give 1 + 1300000 / 1e6 = 2.3. With several threads busy
  // this can exceed the elapsed seconds.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("bytes %llu\nseconds %.3f\ncpu_seconds %.3f\nprogress_reports %d\nsha512 %s\n",
              static_cast<unsigned long long>(ec ? 0 : bytes), elapsed.count(), cpu,
              delegate->progressReports(), delegate->sha512Base64().c_str());
  return 0;
}
