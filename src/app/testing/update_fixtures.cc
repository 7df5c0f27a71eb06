#include "app/testing/update_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "app/common/fs.h"
#include "app/common/process.h"

namespace quorvia::testing {
namespace {

namespace stdfs = std::filesystem;

// The digest list of a bundle: every file and link below it but the signature folder, in byte order of the
// relative path; a link's digest is that of its target text.
constexpr const char* kListSnippet = R"(signature_list() {
  ( cd "$1" && find . -path ./Contents/_CodeSignature -prune -o \( -type f -o -type l \) -print | LC_ALL=C sort |
    while IFS= read -r f; do
      if [ -L "$f" ]; then d=$(readlink "$f" | sha256sum | cut -d' ' -f1); else d=$(sha256sum < "$f" | cut -d' ' -f1); fi
      printf '%s  %s\n' "$d" "$f"
    done )
}
)";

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
  std::string body = "echo \"$*\" >> \"$0.calls\"\n";
  if (behaviour == ToolBehaviour::kHangs) body += "sleep 30\n";
  body += R"(case "$1" in
attach)
)";
  if (behaviour == ToolBehaviour::kFails) body += "  echo 'attach failed' >&2; exit 1\n";
  body += R"(  [ "$2 $3 $4" = "-nobrowse -readonly -mountpoint" ] || { echo "bad arguments" >&2; exit 2; }
  tar -xpf "$6" -C "$5" || exit 1 ;;
detach)
  [ -d "$2" ] || { echo "not mounted: $2" >&2; exit 1; }
  find "$2" -mindepth 1 -maxdepth 1 -exec rm -rf {} + ;;
*) echo "unknown verb $1" >&2; exit 2 ;;
esac
)";
  return write_script(path, body);
}

stdfs::path write_fake_codesign(const stdfs::path& path) {
  std::string body = kListSnippet;
  body += R"(case "$1" in
--verify)
  [ "$2" = "--strict" ] || exit 2
  sig="$3/Contents/_CodeSignature/CodeResources"
  [ -f "$sig" ] || { echo "$3: code object is not signed at all" >&2; exit 1; }
  signature_list "$3" | cmp -s - "$sig" || { echo "$3: a sealed resource is missing or invalid" >&2; exit 1; } ;;
--sign)
  mkdir -p "$3/Contents/_CodeSignature"
  signature_list "$3" > "$3/Contents/_CodeSignature/CodeResources.new"
  mv "$3/Contents/_CodeSignature/CodeResources.new" "$3/Contents/_CodeSignature/CodeResources" ;;
*) exit 2 ;;
esac
)";
  return write_script(path, body);
}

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
  write_script(app / "Contents" / "MacOS" / "quorvia", "echo \"" + version + " $*\" >> '" + start_log.string() + "'\n");
  fs::write_file_atomic(app / "Contents" / "Resources" / "notes.txt", "release " + version + "\n", 0444);
  stdfs::create_symlink("notes.txt", app / "Contents" / "Resources" / "latest.txt");
  set_time(app / "Contents" / "Resources" / "notes.txt", 1700000000);
  set_time(app / "Contents" / "Resources" / "latest.txt", 1700000100);
  set_time(app / "Contents" / "Resources", 1700000200);
  if (!codesign.empty()) {
    process::RunOptions run;
    run.spawn.argv = {codesign.string(), "--sign", "-", app.string()};
    run.spawn.env = process::base_child_environment();
    if (process::run(run).status.exit_code != 0) throw std::runtime_error("signing " + app.string() + " failed");
  }
  return app;
}

std::string make_image(const stdfs::path& folder) {
  const stdfs::path image = folder.parent_path() / (folder.filename().string() + ".tar");
  process::RunOptions run;
  run.spawn.argv = {"tar", "-cf", image.string(), "-C", folder.string(), "."};
  run.spawn.env = process::base_child_environment();
  if (process::run(run).status.exit_code != 0) throw std::runtime_error("tar failed");
  return fs::read_file(image).value();
}

UpdateWorld::UpdateWorld() {
  data_dir = temp / "data";
  fs::ensure_dir(data_dir);
  start_log = temp / "starts.log";
  hdiutil = write_fake_hdiutil(temp / "tools" / "hdiutil");
  codesign = write_fake_codesign(temp / "tools" / "codesign");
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
  ctx.tool_timeout = std::chrono::milliseconds(5000);
  ctx.detach_retry_delay = std::chrono::milliseconds(10);
  ctx.codesign_timeout = std::chrono::milliseconds(5000);
  ctx.hdiutil = hdiutil;
  ctx.codesign = codesign;
  ctx.free_space = [](const stdfs::path&) -> std::uintmax_t { return std::uintmax_t{1} << 40; };
  ctx.device_id = [](const stdfs::path&) -> std::uintmax_t { return 1; };
  ctx.writable = [](const stdfs::path&) { return true; };
}

}  // namespace quorvia::testing
