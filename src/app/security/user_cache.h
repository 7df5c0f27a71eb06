// Users rows kept between requests for the token check. Rights are read from the user row on every request, so
// a kept row is only given out while the database is known to be unchanged since it was read: any commit, by
// any connection of this process or of another, moves the header of the database's WAL index (the "-shm"
// file every WAL connection shares), and a moved header drops every kept row. A role change or a deleted user
// therefore applies from the first request after its commit, as when every request reads the row.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "app/db/models/accounts.h"

namespace quorvia::security {

class UserRowCache {
 public:
  // `database_file`: the SQLite file (in WAL mode) the rows come from. Empty, or a file without a WAL index,
  // keeps nothing: every find() loads.
  explicit UserRowCache(std::filesystem::path database_file);
  ~UserRowCache();
  UserRowCache(const UserRowCache&) = delete;
  UserRowCache& operator=(const UserRowCache&) = delete;

  // The row with this id: a kept one while no commit came since it was read, else load()'s answer, kept when
  // there is a row. load() must read the committed row (a fresh session, nothing of its own queued).
  std::optional<db::User> find(const std::string& user_id, const std::function<std::optional<db::User>()>& load);

  static constexpr std::size_t kMaxRows = 4096;  // beyond it, the kept rows are dropped and kept afresh

 private:
  static constexpr std::size_t kHeaderBytes = 48;
  using Header = std::array<unsigned char, kHeaderBytes>;

  // The WAL index header as it is now; nullopt when it cannot be read or does not look like one.
  std::optional<Header> header();

  const std::filesystem::path database_file_;
  std::shared_mutex fd_mutex_;  // shared while reading the header, exclusive to open the file again
  int fd_ = -1;                 // the index file, opened on first use and again once it was removed
  std::mutex mutex_;            // the rows and the header they were read under
  Header seen_{};
  bool have_seen_ = false;
  std::unordered_map<std::string, db::User> rows_;
};

}  // namespace quorvia::security
