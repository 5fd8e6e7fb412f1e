#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morvane::platform {

// Writes a stream of bytes to an open file and takes their SHA-512 beside
// the caller, so that a download's worker only copies its bytes in and goes
// back to the network. A writer thread writes the copy into the file and a
// hasher thread hashes each piece once it is in the file, both at once on
// different pieces: what is hashed is exactly what reached the file, and the
// stream takes about as long as the slower of the two. At most a few MiB
// wait; beyond that append() waits.
//
// The file descriptor stays the caller's; it must stay open until the writer
// is destroyed. Every member is called from one thread at a time.
class HashingFileWriter {
 public:
  explicit HashingFileWriter(int fd);
  // Drops what still waits and returns once nothing touches the file.
  ~HashingFileWriter();
  HashingFileWriter(const HashingFileWriter&) = delete;
  HashingFileWriter& operator=(const HashingFileWriter&) = delete;

  // Takes a copy of the bytes. False once a write or the hash has failed
  // (possibly for bytes appended earlier; writeError() says whether a write).
  bool append(const void* data, std::size_t length);
  // Forgets everything appended so far, also what still waits, and empties
  // the file: the stream starts again. False when the file cannot be emptied.
  bool restart();
  // Before the first append: takes the file's first `length` bytes as
  // already written, reading and hashing them from the file (which it cuts
  // to that length), so that the digest covers them. False when the file is
  // shorter or cannot be read.
  bool adoptWritten(std::int64_t length);
  // Waits until everything appended is in the file and hashed; the digest of
  // it, Base64 encoded, or none after a failure.
  std::optional<std::string> finishBase64();
  // The errno of the first write (or restart) that failed; 0 when none did.
  int writeError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvane::platform
