// File helpers. Durable files are written to a temporary file in the same folder, flushed to disk and moved
// into place, so a reader never sees half a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvia::fs {

namespace stdfs = std::filesystem;

// Owns a POSIX file descriptor; closes it on every path out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1);
  // Closes now and returns the errno of close() (a late write error on some file systems), 0 on success.
  int close_checked();

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after short writes and EINTR. Returns the bytes written: fewer than
// data.size() only when a write failed, errno telling why.
std::size_t write_fully(int fd, std::string_view data);

// Whole-file read; nullopt when the file does not exist or cannot be read.
std::optional<std::string> read_file(const stdfs::path& path);

// Atomic replace: temp file (created with `mode`, owner-only by default) in the same folder, written, fsync'd,
// renamed over `path`; the folder is fsync'd too. Throws std::system_error on failure, leaving no temp file.
void write_file_atomic(const stdfs::path& path, std::string_view content, unsigned mode = 0600);

// Creates `path` only if it does not exist yet, atomically and race-free between processes: the content is
// written to an owner-only temporary file which is then hard-linked into place. Returns true when this call
// created it, false when another creator got there first (the file is left untouched then).
bool create_file_exclusive(const stdfs::path& path, std::string_view content, unsigned mode = 0600);

// Creates the folder with all missing parents; throws std::system_error when it cannot.
void ensure_dir(const stdfs::path& path);

// A leading "~" (alone or followed by "/") becomes the home folder.
stdfs::path expand_user(std::string_view path);
stdfs::path home_dir();

// An exclusive advisory lock (flock) on a lock file, held while this object lives. The file is opened for
// writing and created when missing (never emptied); its descriptor is close-on-exec. The operating system frees
// the lock when the holding process dies in any way, so a lock that can be taken means no live holder.
class FileLock {
 public:
  // Waits until the lock is free. Throws std::system_error when the file cannot be opened or locked.
  static FileLock acquire(const stdfs::path& path);
  // nullopt at once when another open file holds the lock; throws std::system_error as acquire does.
  static std::optional<FileLock> try_acquire(const stdfs::path& path);

  const stdfs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  FileLock(UniqueFd fd, stdfs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  stdfs::path path_;
};

}  // namespace quorvia::fs
