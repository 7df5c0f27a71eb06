// atomic-swap: the swap helper's companion program. Two verbs:
//   atomic-swap exchange A B   swaps the two paths in one atomic step (both must exist, on one volume)
//   atomic-swap backup DB OUT  copies a SQLite database, including pages still in its write-ahead log
// Exit status 0 on success; otherwise 1 with the reason on standard error.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__APPLE__)
#include <stdio.h>
#else
#include <linux/fs.h>
#endif

namespace {

// One atomic exchange of two directory entries; the target path always names one whole bundle.
int exchange_paths(const char* a, const char* b) {
#if defined(__APPLE__)
  return renamex_np(a, b, RENAME_SWAP);
#else
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
#endif
}

int fail(const std::string& what) {
  std::fprintf(stderr, "atomic-swap: %s\n", what.c_str());
  return 1;
}

int backup(const char* source, const char* target) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  int rc = sqlite3_open_v2(source, &from, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = std::string("open ") + source + ": " + sqlite3_errstr(rc);
    sqlite3_close(from);
    return fail(msg);
  }
  rc = sqlite3_open_v2(target, &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = std::string("open ") + target + ": " + sqlite3_errstr(rc);
    sqlite3_close(from);
    sqlite3_close(to);
    return fail(msg);
  }
  sqlite3_busy_timeout(from, 30000);
  sqlite3_backup* job = sqlite3_backup_init(to, "main", from, "main");
  if (job == nullptr) {
    const std::string msg = std::string("backup: ") + sqlite3_errmsg(to);
    sqlite3_close(from);
    sqlite3_close(to);
    return fail(msg);
  }
  do {
    rc = sqlite3_backup_step(job, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(100);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(job);
  const int final_rc = sqlite3_errcode(to);
  sqlite3_close(from);
  sqlite3_close(to);
  if (rc != SQLITE_DONE || final_rc != SQLITE_OK) return fail(std::string("backup: ") + sqlite3_errstr(rc));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: atomic-swap exchange A B | backup DB OUT");
  const std::string verb = argv[1];
  if (verb == "exchange") {
    if (exchange_paths(argv[2], argv[3]) != 0) return fail(std::string("exchange: ") + std::strerror(errno));
    return 0;
  }
  if (verb == "backup") return backup(argv[2], argv[3]);
  return fail("unknown verb " + verb);
}
