// A session's worker thread: its loop over commands, transfers and deadlines,
// and the joining of workers whose session was destroyed on their own thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <thread>

#include <curl/curl.h>

#include "platform/url_session_internal.h"

namespace morvane::platform::detail {

namespace {

// Upper bound of one wait of the worker; commands and socket activity wake it earlier.
constexpr auto longestWait = std::chrono::milliseconds(1000);

}  // namespace

std::optional<Clock::duration> timeLimit(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
  // A few years is "forever" and keeps the arithmetic on time points in range.
  seconds = std::min(seconds, 1e8);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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
      if (!error && task->kind() == TaskKind::ranges) {
        // A range that came whole: the next one's request, on the connection kept open.
        if (task->received != task->ranges[task->rangeIndex].length) {
          error = urlError(UrlErrorCode::badServerResponse);
        } else if (task->rangeIndex + 1 < task->ranges.size()) {
          ++task->rangeIndex;
          releaseTransfer(*task);
          attach(task);
          if (stopped.load()) return;
          continue;
        }
      }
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

EndedWorkers& EndedWorkers::instance() {
  static EndedWorkers workers;
  return workers;
}

void EndedWorkers::add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
  std::lock_guard lock(mutex_);
  workers_.push_back({std::move(thread), std::move(ended)});
}

void EndedWorkers::join(Which which) {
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

EndedWorkers::~EndedWorkers() { join(Which::all); }

}  // namespace morvane::platform::detail
