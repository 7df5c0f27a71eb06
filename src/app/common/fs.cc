#include "app/common/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/ids.h"
#include "app/common/text.h"

namespace quorvia::fs {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Removes the temporary file unless released.
class TempGuard {
 public:
  explicit TempGuard(stdfs::path p) : path_(std::move(p)) {}
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void release() { path_.clear(); }

 private:
  stdfs::path path_;
};

stdfs::path parent_or_dot(const stdfs::path& path) {
  stdfs::path dir = path.parent_path();
  return dir.empty() ? stdfs::path(".") : dir;
}

void write_all(int fd, std::string_view content, const stdfs::path& path) {
  if (write_fully(fd, content) != content.size()) throw_errno(errno, "write " + path.string());
}

void fsync_dir(const stdfs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "open folder " + dir.string());
  UniqueFd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) throw_errno(errno, "fsync folder " + dir.string());
}

// Creates, fills and flushes a fresh temporary file beside `path`; the guard removes it unless released.
stdfs::path write_temp(const stdfs::path& path, std::string_view content, unsigned mode) {
  const stdfs::path dir = parent_or_dot(path);
  for (int attempt = 0;; ++attempt) {
    // The name is shortened so that a long file name still leaves room for the suffix within NAME_MAX.
    stdfs::path tmp =
        dir / ("." + text::head_bytes(path.filename().string(), 200) + ".tmp-" + enc::hex_encode(random_bytes(8)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      throw_errno(errno, "create " + tmp.string());
    }
    UniqueFd file(fd);
    TempGuard guard(tmp);
    // The umask may have taken bits away (or the caller asked for more than it allows): set them exactly.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) throw_errno(errno, "chmod " + tmp.string());
    write_all(fd, content, tmp);
    if (::fsync(fd) != 0) throw_errno(errno, "fsync " + tmp.string());
    if (int err = file.close_checked(); err != 0) throw_errno(err, "close " + tmp.string());
    guard.release();
    return tmp;
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_checked() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

std::size_t write_fully(int fd, std::string_view data) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

std::optional<std::string> read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // Read straight into the text, sized by the file (and one byte more, so that a file read whole is seen to end),
  // grown only when the file grew meanwhile or reports no size.
  std::string out(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

void write_file_atomic(const stdfs::path& path, std::string_view content, unsigned mode) {
  stdfs::path tmp = write_temp(path, content, mode);
  TempGuard guard(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, "rename to " + path.string());
  guard.release();
  fsync_dir(parent_or_dot(path));
}

bool create_file_exclusive(const stdfs::path& path, std::string_view content, unsigned mode) {
  stdfs::path tmp = write_temp(path, content, mode);
  TempGuard guard(tmp);  // the temporary name always goes: on success the file lives on under `path`
  // link() fails with EEXIST when anything already has the name, so exactly one racing creator wins, and the
  // winner's file is complete from the moment it appears.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_errno(errno, "link to " + path.string());
  }
  fsync_dir(parent_or_dot(path));
  return true;
}

void ensure_dir(const stdfs::path& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "create folder " + path.string());
  if (!stdfs::is_directory(path, ec)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), "create folder " + path.string());
  }
}

stdfs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return stdfs::path(home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return stdfs::path(result->pw_dir);
  }
  return stdfs::path("/");
}

stdfs::path expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return stdfs::path(std::string(path));
  if (path.size() > 1 && path[1] != '/') return stdfs::path(std::string(path));  // "~user" is left as it is
  std::string home = home_dir().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" && path.size() > 1) home.clear();  // "/" + "/x" would double the slash
  return stdfs::path(home + std::string(path.substr(1)));
}

namespace {

// Opens `path` into `fd` and locks it; false when `wait` is off and another open file holds the lock.
bool lock_file(const stdfs::path& path, bool wait, UniqueFd& fd) {
  fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  int locked = 0;
  do {
    locked = ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return true;
  if (!wait && errno == EWOULDBLOCK) return false;
  throw std::system_error(errno, std::generic_category(), "flock " + path.string());
}

}  // namespace

FileLock FileLock::acquire(const stdfs::path& path) {
  UniqueFd fd;
  lock_file(path, true, fd);
  return FileLock(std::move(fd), path);
}

std::optional<FileLock> FileLock::try_acquire(const stdfs::path& path) {
  UniqueFd fd;
  if (!lock_file(path, false, fd)) return std::nullopt;
  return FileLock(std::move(fd), path);
}

}  // namespace quorvia::fs
