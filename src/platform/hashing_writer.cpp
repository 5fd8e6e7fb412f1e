#include "platform/hashing_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/digest.h"

namespace morvane::platform {

namespace {

// What the caller gathers before handing bytes over, and how many such
// blocks the ring holds (4 MiB in all). A block is hashed soon after it is
// written, while it is still in the caches; a 16 KiB TLS record's worth each
// would cost a system call and a hand-over per record.
constexpr std::size_t blockSize = 256 * 1024;
constexpr std::size_t ringBlocks = 16;
// A thread that ran out of work sleeps until this many blocks wait for it
// (or the caller drains), and a caller that found the ring full until this
// many are free: on a machine with few cores the threads then take turns a
// megabyte at a time rather than block by block, and fewer turns cost less.
constexpr std::size_t wakeBatch = 4;
// The three never all sleep at once: the caller sleeps only while fewer
// than wakeBatch blocks are free, and each thread only while fewer than
// wakeBatch blocks wait for it, which a ring this large cannot hold together.
static_assert(ringBlocks >= 3 * wakeBatch - 2);

struct Block {
  std::unique_ptr<char[]> bytes;  // made when the block is first filled
  std::size_t length = 0;
};

}  // namespace

// The blocks form a ring that three cursors go round, each a count of blocks
// since the start (or the last restart): the caller hands blocks over at
// `handed`, the writer thread writes them into the file up to `written`, and
// the hasher thread hashes the written ones up to `hashed`. So
// hashed <= written <= handed <= hashed + ringBlocks: every hashed byte is in
// the file, and a block is free again once it is hashed. The writer and the
// hasher each work on a block of their own at the same time, so a stream
// takes about as long as the slower of the two, not their sum.
//
// A block belongs to whoever's cursor stands on it: the caller fills the one
// at `handed` (once it is free), the writer reads the one at `written`, the
// hasher the one at `hashed`. The cursors move under the mutex, which hands
// each block's bytes and length on from one thread to the next.
struct HashingFileWriter::State {
  explicit State(int fd) : fd(fd) {}

  enum class CallerWaits { no, room, idle };

  const int fd;
  std::mutex mutex;
  std::condition_variable toWrite;  // the writer waits for handed blocks
  std::condition_variable toHash;   // the hasher waits for written blocks
  std::condition_variable moved;    // the caller waits for room, idleness or a failure
  std::array<Block, ringBlocks> ring;
  std::uint64_t handed = 0;    // guarded by mutex
  std::uint64_t written = 0;   // guarded by mutex
  std::uint64_t hashed = 0;    // guarded by mutex
  int writeErrno = 0;          // guarded by mutex
  bool hashFailed = false;     // guarded by mutex
  // guarded by mutex: the caller waits for everything handed to be written
  // and hashed (finishing, restarting), so the threads take every block.
  bool draining = false;
  // guarded by mutex: a restart is under way; the blocks still handed are
  // passed on without being written or hashed.
  bool discarding = false;
  bool stopping = false;       // guarded by mutex
  bool writerAsleep = false;   // guarded by mutex
  bool hasherAsleep = false;   // guarded by mutex
  CallerWaits callerWaits = CallerWaits::no;  // guarded by mutex
  // failed(), readable without the lock: append() stops at once.
  std::atomic<bool> failedSeen{false};
  Sha512Stream stream;         // the hasher's; the caller's only while idle()
  // The caller's own: the block it fills (at `handed`) and how much of it.
  Block* filling = nullptr;
  std::size_t filled = 0;
  std::thread writer;
  std::thread hasher;

  bool failed() const { return writeErrno != 0 || hashFailed; }
  // Everything handed is written and hashed; neither thread holds a block.
  bool idle() const { return hashed == handed; }
  Block& at(std::uint64_t index) { return ring[index % ringBlocks]; }

  // When a sleeping thread is woken: once a batch of blocks waits for it, so
  // that on a machine with few cores each thread runs for a while rather
  // than taking turns block by block; at once while the caller drains.
  bool writerMayWake() const {
    return stopping || (written < handed && (draining || handed - written >= wakeBatch));
  }
  bool hasherMayWake() const {
    return stopping || (hashed < written && (draining || written - hashed >= wakeBatch));
  }
  bool callerMayWake() const {
    switch (callerWaits) {
      case CallerWaits::room: return failed() || ringBlocks - (handed - hashed) >= wakeBatch;
      case CallerWaits::idle: return idle();
      case CallerWaits::no: return false;
    }
    return false;
  }

  // The writer thread: each handed block into the file, in order. After a
  // failure, or during a restart, blocks are passed on unwritten.
  void runWriter() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (written == handed && !stopping) {
        writerAsleep = true;
        toWrite.wait(lock, [this] { return writerMayWake(); });
        writerAsleep = false;
      }
      if (stopping) return;
      const Block& block = at(written);
      const bool skip = failed() || discarding;
      lock.unlock();
      const int error = skip ? 0 : writeAll(block.bytes.get(), block.length);
      lock.lock();
      ++written;
      if (error != 0 && writeErrno == 0) {
        writeErrno = error;
        failedSeen.store(true);
      }
      const bool wakeHasher = hasherAsleep && hasherMayWake();
      const bool wakeCaller = callerWaits != CallerWaits::no && callerMayWake();
      if (wakeHasher || wakeCaller) {
        lock.unlock();
        if (wakeHasher) toHash.notify_one();
        if (wakeCaller) moved.notify_one();
        lock.lock();
      }
    }
  }

  // The hasher thread: each written block into the digest, in order.
  void runHasher() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (hashed == written && !stopping) {
        hasherAsleep = true;
        toHash.wait(lock, [this] { return hasherMayWake(); });
        hasherAsleep = false;
      }
      if (stopping) return;
      const Block& block = at(hashed);
      const bool skip = failed() || discarding;
      lock.unlock();
      const bool hashedWell = skip || stream.update(block.bytes.get(), block.length);
      lock.lock();
      ++hashed;
      if (!hashedWell) {
        hashFailed = true;
        failedSeen.store(true);
      }
      if (callerWaits != CallerWaits::no && callerMayWake()) {
        lock.unlock();
        moved.notify_one();
        lock.lock();
      }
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

  // Makes the block at `handed` the caller's to fill, waiting until it is
  // free; false once something failed.
  bool claim() {
    {
      std::unique_lock lock(mutex);
      if (handed - hashed == ringBlocks && !failed()) {
        callerWaits = CallerWaits::room;
        moved.wait(lock, [this] { return callerMayWake(); });
        callerWaits = CallerWaits::no;
      }
      if (failed()) return false;
      filling = &at(handed);
    }
    if (!filling->bytes) filling->bytes.reset(new char[blockSize]);
    return true;
  }

  void hand() {
    bool wakeWriter = false;
    {
      std::lock_guard lock(mutex);
      filling->length = filled;
      ++handed;
      wakeWriter = writerAsleep && writerMayWake();
    }
    filling = nullptr;
    filled = 0;
    if (wakeWriter) toWrite.notify_one();
  }

  // Has both threads take every block handed and waits until they have.
  void drain(std::unique_lock<std::mutex>& lock) {
    if (idle()) return;
    draining = true;
    const bool wakeWriter = writerAsleep && writerMayWake();
    const bool wakeHasher = hasherAsleep && hasherMayWake();
    callerWaits = CallerWaits::idle;
    lock.unlock();
    if (wakeWriter) toWrite.notify_one();
    if (wakeHasher) toHash.notify_one();
    lock.lock();
    moved.wait(lock, [this] { return idle(); });
    callerWaits = CallerWaits::no;
    draining = false;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    toWrite.notify_one();
    toHash.notify_one();
    if (writer.joinable()) writer.join();
    if (hasher.joinable()) hasher.join();
  }
};

HashingFileWriter::HashingFileWriter(int fd) : state_(std::make_unique<State>(fd)) {
  State& state = *state_;
  try {
    state.writer = std::thread([&state] { state.runWriter(); });
    state.hasher = std::thread([&state] { state.runHasher(); });
  } catch (...) {
    state.stop();
    throw;
  }
}

HashingFileWriter::~HashingFileWriter() { state_->stop(); }

bool HashingFileWriter::append(const void* data, std::size_t length) {
  State& state = *state_;
  if (state.failedSeen.load()) return false;
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    if (state.filled == 0 && !state.claim()) return false;
    const std::size_t taken = std::min(length, blockSize - state.filled);
    std::memcpy(state.filling->bytes.get() + state.filled, next, taken);
    state.filled += taken;
    next += taken;
    length -= taken;
    if (state.filled == blockSize) state.hand();
  }
  return true;
}

bool HashingFileWriter::restart() {
  State& state = *state_;
  state.filling = nullptr;
  state.filled = 0;
  std::unique_lock lock(state.mutex);
  state.discarding = true;
  state.drain(lock);
  // Neither thread holds a block: the file, the stream and the ring are ours.
  state.discarding = false;
  state.handed = state.written = state.hashed = 0;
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
  state.drain(lock);
  if (state.failed() || state.filled > 0 || length < 0) return false;
  // Neither thread holds a block: the file and the stream are ours.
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
  if (state.filled > 0) state.hand();
  std::unique_lock lock(state.mutex);
  state.drain(lock);
  if (state.failed()) return std::nullopt;
  return state.stream.finishBase64();
}

int HashingFileWriter::writeError() const {
  std::lock_guard lock(state_->mutex);
  return state_->writeErrno;
}

}  // namespace morvane::platform
