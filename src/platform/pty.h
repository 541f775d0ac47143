// Pseudo-terminals: a pair opened at a size, a child started on its terminal side as the
// leader of a session of its own, and the master side's reader, writer, resize and close.
// The pair owns the master; readers and writers hold their own descriptors of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/pty_command.h"

namespace tw::platform {

// The wake-up that ends every reader of one pair; shared by the pair and its readers.
struct PtyCloseSignal;

// Reads the master side. Blocking; safe to use from one thread while another closes the pair.
class PtyReader {
 public:
  PtyReader(PtyReader&&) noexcept;
  PtyReader& operator=(PtyReader&&) noexcept;
  ~PtyReader();
  // Bytes read (> 0); 0 at the end of the stream: the terminal side closed by every
  // process (the kernel's EIO), or the pair closed. -1 with errno on another error
  // (EINTR included, for the caller to retry).
  ssize_t read(char* buf, std::size_t n);
  // Whether a read would return at once (bytes waiting, the end, or the pair closed).
  bool ready();

 private:
  friend class PtyPair;
  PtyReader(int fd, std::shared_ptr<PtyCloseSignal> closed) : fd_(fd), closed_(std::move(closed)) {}
  int fd_ = -1;
  std::shared_ptr<PtyCloseSignal> closed_;
};

// Writes the master side (the terminal's input).
class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept;
  PtyWriter& operator=(PtyWriter&&) noexcept;
  ~PtyWriter();
  // Writes every byte; false with errno on failure.
  bool write_all(std::string_view bytes);
  // The master has no buffer of ours to flush; kept for the callers' write-then-flush order.
  bool flush() { return true; }

 private:
  friend class PtyPair;
  explicit PtyWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class PtyPair {
 public:
  // Opens a pair of `rows` by `cols` cells (each raised to at least 1). Throws
  // AppError::internal "openpty: {cause}".
  static PtyPair open(uint16_t cols, uint16_t rows);

  PtyPair(PtyPair&&) noexcept;
  PtyPair& operator=(PtyPair&&) noexcept;
  // Closes the pair (see close()) and the master.
  ~PtyPair();

  // Starts `options` (its standard streams ignored) with the terminal side as the child's
  // controlling terminal and standard streams, then releases our copy of the terminal
  // side so that only the master stays open. Spawn errors throw as ChildProcess::spawn.
  ChildProcess spawn(SpawnOptions options, const boost::asio::any_io_executor& ex);

  // A reader of its own; throws AppError::internal "clone reader: {cause}".
  PtyReader clone_reader();
  // The input writer; throws AppError::internal "take writer: {cause}".
  PtyWriter take_writer();
  // Sets the size (each at least 1, pixel sizes 0); false when the kernel refused.
  bool resize(uint16_t cols, uint16_t rows);
  // Ends the output stream: every reader's read, blocked or next, answers end of stream.
  void close();

 private:
  PtyPair() = default;
  int master_ = -1;
  int slave_ = -1;
  std::shared_ptr<PtyCloseSignal> closed_;
};

}  // namespace tw::platform
