// Where the process's database lives, for code that needs the file itself (the updater's backup): the address the
// engine is built on, and the file a SQLite address names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvia::db {

// The URL this process's engine uses for a configured address: normalize_database_url with the process's own
// installed flag, user-data folder and application root.
std::string process_database_url(std::string_view url);

// The file a file-backed SQLite URL names, percent-decoded, as a Database opens it; empty for in-memory databases
// and URLs of other kinds.
std::filesystem::path sqlite_file_path(std::string_view url);

}  // namespace quorvia::db
