#include "platform/hashing_writer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

#include "platform/digest.h"

namespace morvane::platform {

namespace {

// What the caller gathers before handing bytes over, and how many such
// blocks may wait. A block is written and hashed while it is still in the
// caches; a 16 KiB TLS record's worth each would cost a system call and a
// hand-over per record.
constexpr std::size_t blockSize = 256 * 1024;
constexpr std::size_t blocksWaiting = 16;

struct Block {
  std::unique_ptr<char[]> bytes;
  std::size_t length = 0;
};

}  // namespace

struct HashingFileWriter::State {
  explicit State(int fd) : fd(fd) {}

  const int fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Block> waiting;   // guarded by mutex
  std::vector<Block> spare;    // guarded by mutex: emptied blocks, used again
  bool busy = false;           // guarded by mutex: the writer holds a block
  int writeErrno = 0;          // guarded by mutex
  bool hashFailed = false;     // guarded by mutex
  bool stopping = false;       // guarded by mutex
  // failed(), readable without the lock: append() stops at once.
  std::atomic<bool> failedSeen{false};
  Sha512Stream stream;         // the writer's; the caller's only while it is idle
  Block filling;               // the caller's own
  std::thread writer;

  bool failed() const { return writeErrno != 0 || hashFailed; }

  // The writer thread: each block into the file, then into the digest.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || !waiting.empty(); });
      if (stopping) return;
      Block block = std::move(waiting.front());
      waiting.pop_front();
      busy = true;
      const bool skip = failed();
      lock.unlock();
      int error = 0;
      bool hashed = true;
      if (!skip) {
        error = writeAll(block.bytes.get(), block.length);
        if (error == 0) hashed = stream.update(block.bytes.get(), block.length);
      }
      lock.lock();
      busy = false;
      if (error != 0 && writeErrno == 0) writeErrno = error;
      if (!hashed) hashFailed = true;
      if (failed()) failedSeen.store(true);
      block.length = 0;
      spare.push_back(std::move(block));
      changed.notify_all();
    }
  }

  int writeAll(const char* data, std::size_t length) const {
    while (length > 0) {
      const ssize_t wrote = ::write(fd, data, length);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += wrote;
      length -= static_cast<std::size_t>(wrote);
    }
    return 0;
  }

  // A block to fill: an emptied one when there is one.
  Block takeBlock() {
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        Block block = std::move(spare.back());
        spare.pop_back();
        return block;
      }
    }
    return Block{std::unique_ptr<char[]>(new char[blockSize]), 0};
  }

  bool hand(Block block) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return waiting.size() < blocksWaiting || failed(); });
    if (failed()) {
      spare.push_back(std::move(block));
      return false;
    }
    waiting.push_back(std::move(block));
    changed.notify_all();
    return true;
  }

  void waitUntilIdle(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [this] { return waiting.empty() && !busy; });
  }
};

HashingFileWriter::HashingFileWriter(int fd) : state_(std::make_unique<State>(fd)) {
  state_->writer = std::thread([state = state_.get()] { state->run(); });
}

HashingFileWriter::~HashingFileWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->writer.join();
}

bool HashingFileWriter::append(const void* data, std::size_t length) {
  State& state = *state_;
  if (state.failedSeen.load()) return false;
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    if (!state.filling.bytes) state.filling = state.takeBlock();
    const std::size_t taken = std::min(length, blockSize - state.filling.length);
    std::memcpy(state.filling.bytes.get() + state.filling.length, next, taken);
    state.filling.length += taken;
    next += taken;
    length -= taken;
    if (state.filling.length == blockSize && !state.hand(std::move(state.filling))) return false;
  }
  return true;
}

bool HashingFileWriter::restart() {
  State& state = *state_;
  state.filling.length = 0;
  std::unique_lock lock(state.mutex);
  for (auto& block : state.waiting) {
    block.length = 0;
    state.spare.push_back(std::move(block));
  }
  state.waiting.clear();
  state.waitUntilIdle(lock);
  // The writer is idle with nothing to do: the file and the stream are ours.
  state.writeErrno = 0;
  state.hashFailed = false;
  state.failedSeen.store(false);
  state.stream.restart();
  if (::ftruncate(state.fd, 0) != 0 || ::lseek(state.fd, 0, SEEK_SET) != 0) {
    state.writeErrno = errno;
    state.failedSeen.store(true);
    return false;
  }
  return true;
}

bool HashingFileWriter::adoptWritten(std::int64_t length) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.waitUntilIdle(lock);
  if (state.failed() || state.filling.length > 0 || length < 0) return false;
  // The writer is idle: the file and the stream are ours.
  std::unique_ptr<char[]> buffer(new char[blockSize]);
  off_t offset = 0;
  while (offset < length) {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(blockSize, length - offset));
    const ssize_t got = ::pread(state.fd, buffer.get(), wanted, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!state.stream.update(buffer.get(), static_cast<std::size_t>(got))) return false;
    offset += got;
  }
  return ::ftruncate(state.fd, offset) == 0 && ::lseek(state.fd, offset, SEEK_SET) == offset;
}

std::optional<std::string> HashingFileWriter::finishBase64() {
  State& state = *state_;
  if (state.filling.bytes && state.filling.length > 0 && !state.hand(std::move(state.filling))) {
    return std::nullopt;
  }
  std::unique_lock lock(state.mutex);
  state.waitUntilIdle(lock);
  if (state.failed()) return std::nullopt;
  return state.stream.finishBase64();
}

int HashingFileWriter::writeError() const {
  std::lock_guard lock(state_->mutex);
  return state_->writeErrno;
}

}  // namespace morvane::platform
