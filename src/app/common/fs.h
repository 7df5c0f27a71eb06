// File helpers. Durable files are written to a temporary file in the same folder, flushed to disk and moved
// into place, so a reader never sees half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::fs {

namespace stdfs = std::filesystem;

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

}  // namespace quorvia::fs
