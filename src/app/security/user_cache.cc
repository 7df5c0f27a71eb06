#include "app/security/user_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quorvia::security {

namespace {

// The WAL index begins with two copies of its header, written second copy first on every commit; a reader
// that finds them equal has a whole one. Its first field is the index format's version.
constexpr std::uint32_t kIndexVersion = 3007000;
constexpr std::size_t kIsInitOffset = 12;

// SQLite names the index after the database file's real path, links resolved.
std::filesystem::path index_file_of(const std::filesystem::path& database_file) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(database_file, ec);
  if (ec) out = database_file;
  out += "-shm";
  return out;
}

}  // namespace

UserRowCache::UserRowCache(std::filesystem::path database_file) : database_file_(std::move(database_file)) {}

UserRowCache::~UserRowCache() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<UserRowCache::Header> UserRowCache::header() {
  if (database_file_.empty()) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::array<unsigned char, 2 * kHeaderBytes> both{};
    bool read = false;
    {
      std::shared_lock lock(fd_mutex_);
      struct stat st {};
      // After the read: a file removed before it (the last connection closed it) no longer moves, while the
      // database goes on with a new one under the same name.
      read = fd_ >= 0 && ::pread(fd_, both.data(), both.size(), 0) == static_cast<ssize_t>(both.size()) &&
             ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
    }
    if (read) {
      std::uint32_t version = 0;
      std::memcpy(&version, both.data(), sizeof version);
      if (version != kIndexVersion || both[kIsInitOffset] != 1) return std::nullopt;
      if (std::memcmp(both.data(), both.data() + kHeaderBytes, kHeaderBytes) != 0) return std::nullopt;
      Header out;
      std::memcpy(out.data(), both.data(), kHeaderBytes);
      return out;
    }
    // Opened (again): the rows kept so far were read under another file.
    std::unique_lock lock(fd_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(index_file_of(database_file_).c_str(), O_RDONLY | O_CLOEXEC);
    std::lock_guard rows_lock(mutex_);
    rows_.clear();
    have_seen_ = false;
  }
  return std::nullopt;
}

std::optional<db::User> UserRowCache::find(const std::string& user_id,
                                           const std::function<std::optional<db::User>()>& load) {
  const std::optional<Header> now = header();
  if (now) {
    std::lock_guard lock(mutex_);
    if (!have_seen_ || seen_ != *now) {
      rows_.clear();
      seen_ = *now;
      have_seen_ = true;
    } else if (auto it = rows_.find(user_id); it != rows_.end()) {
      return it->second;
    }
  }
  // Read after the header: the row is at least as new as the header it is kept under.
  std::optional<db::User> row = load();
  if (now && row) {
    std::lock_guard lock(mutex_);
    if (have_seen_ && seen_ == *now) {
      if (rows_.size() >= kMaxRows) rows_.clear();
      rows_.insert_or_assign(user_id, *row);
    }
  }
  return row;
}

}  // namespace quorvia::security
