/*
 * Copies a folder tree by recursion. copy_tree hands the root to copy_entry, which reads each
 * entry with lstat and takes a separate path for a link, a folder or a regular file; file contents
 * go through copy_file_bytes, and set_times is the last step for each kind. A failed step throws
 * and ends the whole copy, and what was already written stays in the target.
 */
#include "app/updater/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/common/fs.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// AT_SYMLINK_NOFOLLOW puts the times on a link itself; without it they would land on the file the
// link points to, or fail when the link dangles.
void set_times(const stdfs::path& p, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_errno("set times of " + p.string());
}

void copy_file_bytes(const stdfs::path& from, const stdfs::path& to, mode_t mode) {
  fs::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) throw_errno("open " + from.string());
  // O_EXCL makes an existing target an error instead of overwriting it. The umask can still clear
  // bits of this mode, so copy_entry sets the final bits with chmod.
  fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777));
  if (!out.valid()) throw_errno("create " + to.string());
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("read " + from.string());
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (fs::write_fully(out.get(), piece) != piece.size()) throw_errno("write " + to.string());
  }
  // Some file systems report a failed write only at close, so the result counts as part of the
  // copy.
  if (out.close_checked() != 0) throw_errno("write " + to.string());
}

void copy_entry(const stdfs::path& from, const stdfs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw_errno("stat " + from.string());
  if (S_ISLNK(st.st_mode)) {
    std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(from.c_str(), link.data(), link.size());
    if (n < 0) throw_errno("readlink " + from.string());
    // readlink adds no terminator and returns the length, so the buffer is cut to it.
    link.resize(static_cast<std::size_t>(n));
    if (::symlink(link.c_str(), to.c_str()) != 0) throw_errno("symlink " + to.string());
    set_times(to, st);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0) throw_errno("mkdir " + to.string());
    std::vector<std::string> names;
    // The names are collected first, so the directory handle is closed before the recursion and
    // deep trees do not hold one open per level.
    for (const stdfs::directory_entry& e : stdfs::directory_iterator(from)) names.push_back(e.path().filename());
    for (const std::string& name : names) copy_entry(from / name, to / name);
    // Bits and times last: a read-only folder must still take its entries, and adding them moves its time.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw_errno("chmod " + to.string());
    set_times(to, st);
    return;
  }
  // Sockets, pipes and devices end the copy with not_supported.
  if (!S_ISREG(st.st_mode)) throw std::system_error(std::make_error_code(std::errc::not_supported), from.string());
  copy_file_bytes(from, to, st.st_mode);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw_errno("chmod " + to.string());
  set_times(to, st);
}

}  // namespace

void copy_tree(const stdfs::path& source, const stdfs::path& target) { copy_entry(source, target); }

}  // namespace quorvia::updater
