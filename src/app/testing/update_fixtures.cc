/*
 * Builds the scripts, application bundles and ZIP images that updater tests run against.
 * UpdateWorld ties the parts together: its constructor writes the hdiutil script, makes a signed
 * bundle with it in place and then fills ctx from the resulting paths. make_image turns a folder
 * into ZipEntry values and hands them to write_unix_zip, which does the libzip work. A failed
 * signing or archive step surfaces as std::runtime_error.
 */
#include "app/testing/update_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "app/common/fs.h"
#include "app/common/process.h"

namespace quorvia::testing {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kToolDir = stdfs::path(QUORVIA_TEST_BINARY_DIR) / "platform_tools";

// Sets access and modification time alike. The no-follow flag stamps a link itself; without it,
// the time meant for latest.txt would land on notes.txt.
void set_time(const stdfs::path& p, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

stdfs::path write_script(const stdfs::path& path, const std::string& body) {
  fs::ensure_dir(path.parent_path());
  fs::write_file_atomic(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

stdfs::path write_fake_hdiutil(const stdfs::path& path, ToolBehaviour behaviour) {
  // The shell expands $0 when the script runs, so the log sits beside the script: tools/hdiutil
  // writes tools/hdiutil.calls. Logging comes first so that hanging and failing calls are recorded
  // too.
  std::string body = "echo \"$*\" >> \"$0.calls\"\n";
  if (behaviour == ToolBehaviour::kHangs) body += "sleep 30\n";
  if (behaviour == ToolBehaviour::kFails) body += "[ \"$1\" = attach ] && { echo 'attach failed' >&2; exit 1; }\n";
  // exec replaces the shell, so the caller sees the tool's own exit status.
  body += "exec '" + (kToolDir / "hdiutil").string() + "' \"$@\"\n";
  return write_script(path, body);
}

stdfs::path fake_codesign() { return kToolDir / "codesign"; }

stdfs::path make_bundle(const stdfs::path& parent, const std::string& name, const std::string& version,
                        const stdfs::path& start_log, const stdfs::path& codesign) {
  const stdfs::path app = parent / name;
  fs::ensure_dir(app / "Contents" / "MacOS");
  fs::ensure_dir(app / "Contents" / "Resources");
  fs::write_file_atomic(app / "Contents" / "Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                        "<key>CFBundleName</key><string>Quorvia</string>\n"
                        "<key>CFBundleShortVersionString</key><string>" +
                            version + "</string>\n</dict></plist>\n",
                        0644);
  // The version is fixed when the script is written, while $* is expanded at each start, so a log
  // line tells which bundle ran and with what arguments.
  write_script(app / "Contents" / "MacOS" / "quorvia", "echo \"" + version + " $*\" >> '" + start_log.string() + "'\n");
  fs::write_file_atomic(app / "Contents" / "Resources" / "notes.txt", "release " + version + "\n", 0444);
  stdfs::create_symlink("notes.txt", app / "Contents" / "Resources" / "latest.txt");
  set_time(app / "Contents" / "Resources" / "notes.txt", 1700000000);
  set_time(app / "Contents" / "Resources" / "latest.txt", 1700000100);
  // The folder is stamped last because creating entries in it changes its modification time.
  set_time(app / "Contents" / "Resources", 1700000200);
  // Signing follows all writes, since the signature holds digests of the files and a later change
  // would no longer match it.
  if (!codesign.empty()) {
    process::RunOptions run;
    run.spawn.argv = {codesign.string(), "--sign", "-", app.string()};
    run.spawn.env = process::base_child_environment();
    if (process::run(run).status.exit_code != 0) throw std::runtime_error("signing " + app.string() + " failed");
  }
  return app;
}

void write_unix_zip(const stdfs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("cannot create " + path.string());
  // Discarding frees the archive without writing it, so a failed step leaks no handle; `zip` must
  // not be used after a throw.
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      zip_discard(zip);
      throw std::runtime_error("zip failed at " + what);
    }
  };
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (S_ISDIR(e.mode)) {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // `entries` outlives zip_close, where libzip reads the buffers, so they are not copied.
      zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
      check(source != nullptr, e.name);
      index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // libzip takes over the source only when the add succeeds; after a failure it still belongs
      // to this function.
      if (index < 0) zip_source_free(source);
    }
    check(index >= 0, e.name);
    const auto i = static_cast<zip_uint64_t>(index);
    // The upper 16 bits carry the Unix mode: a plain 0644 file is 0100644, or 0x81A4, and is
    // stored as 0x81A40000.
    check(zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, e.mode << 16) == 0, e.name);
    if (!e.mtime) continue;
    check(zip_file_set_mtime(zip, i, *e.mtime, 0) == 0, e.name);
    // DOS times keep only even seconds; the extended timestamp field carries the exact one.
    const auto t = static_cast<std::uint32_t>(*e.mtime);
    // A flag byte saying that a modification time follows, then the time in little-endian order:
    // 1700000000 is 0x6553F100, giving 1, 00, F1, 53, 65.
    const zip_uint8_t stamp[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                  static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    check(zip_file_extra_field_set(zip, i, 0x5455, ZIP_EXTRA_FIELD_NEW, stamp, 5, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) == 0,
          e.name);
  }
  // A failed close leaves the archive open, so it still has to be discarded.
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string make_image(const stdfs::path& folder) {
  const stdfs::path image = folder.parent_path() / (folder.filename().string() + ".zip");
  stdfs::remove(image);
  std::vector<stdfs::path> paths;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
  // Directory iteration has no fixed order. Sorting makes the entry order repeatable and puts a
  // folder ahead of its contents.
  std::sort(paths.begin(), paths.end());
  std::vector<ZipEntry> entries;
  for (const stdfs::path& p : paths) {
    struct stat st {};
    // lstat describes a link itself, so its type bits reach the entry's mode instead of those of
    // its target.
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("zip failed at " + p.string());
    ZipEntry& e = entries.emplace_back();
    e.name = p.lexically_relative(folder).string();
    e.mode = static_cast<std::uint32_t>(st.st_mode);
    e.mtime = st.st_mtime;
    if (S_ISLNK(st.st_mode)) {
      e.data = stdfs::read_symlink(p).string();
    } else if (!S_ISDIR(st.st_mode)) {
      e.data = fs::read_file(p).value();
    }
  }
  write_unix_zip(image, entries);
  return fs::read_file(image).value();
}

// The tools come before the bundle because make_bundle runs codesign. start_log is only a path
// here; the file appears when a bundle's script first runs.
UpdateWorld::UpdateWorld() {
  data_dir = temp / "data";
  fs::ensure_dir(data_dir);
  start_log = temp / "starts.log";
  hdiutil = write_fake_hdiutil(temp / "tools" / "hdiutil");
  codesign = fake_codesign();
  installed_app = make_bundle(temp / "Applications", "Quorvia.app", "1.4.0", start_log, codesign);
  fs::ensure_dir(temp / "resources");

  ctx.app_version = "1.4.0";
  ctx.frozen = true;
  ctx.executable = installed_app / "Contents" / "MacOS" / "quorvia";
  ctx.pid = ::getpid();
  ctx.home = temp.path().string();
  ctx.data_dir = data_dir;
  ctx.resource_dir = temp / "resources";
  ctx.feed_url = "http://127.0.0.1:9/feed";
  ctx.database_url = "sqlite:///" + (data_dir / "skill_agent_loop.db").string();
  ctx.request_quit = [] {};
  ctx.check_delay = std::chrono::milliseconds(20);
  ctx.quit_delay = std::chrono::milliseconds(1500);
  ctx.fetch_timeout = std::chrono::milliseconds(3000);
  ctx.connect_timeout = std::chrono::milliseconds(3000);
  ctx.read_timeout = std::chrono::seconds(1);
  // A kHangs script sleeps for 30 s, well beyond these 5 s.
  ctx.tool_timeout = std::chrono::milliseconds(5000);
  ctx.detach_retry_delay = std::chrono::milliseconds(10);
  ctx.codesign_timeout = std::chrono::milliseconds(5000);
  ctx.hdiutil = hdiutil;
  ctx.codesign = codesign;
  // Reports 2^40 bytes for every path. The one is widened before the shift because a 32-bit int
  // could not hold the result.
  ctx.free_space = [](const stdfs::path&) -> std::uintmax_t { return std::uintmax_t{1} << 40; };
  ctx.device_id = [](const stdfs::path&) -> std::uintmax_t { return 1; };
  ctx.writable = [](const stdfs::path&) { return true; };
}

}  // namespace quorvia::testing
