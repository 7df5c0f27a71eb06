/*
 * Wraps a command in a bubblewrap command line and finds out whether such a command line works on
 * this host. sandboxed_argv() looks at the host's top-level folders and builds arguments but
 * starts nothing. probe_sandbox() runs a trivial shell through that same builder, so it tests the
 * mounts that scripts get, and sandbox_available() keeps the first answer for the life of the
 * process.
 */
#include "app/general_skills/sandbox.h"

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "app/common/process.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::general_skills {

namespace stdfs = std::filesystem;

namespace {

const logging::Logger& log() {
  static const logging::Logger logger("tavrin.general_skills");
  return logger;
}

// Top-level folders that a merged-/usr system has as links into /usr; a folder of its own is bound read-only.
constexpr const char* kUsrLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// What of /etc name resolution, TLS (the CA bundles of Debian and of Red Hat's family), locales and the
// commands that resolve through /etc/alternatives (awk, which, pager) need; each where present, nothing else of
// /etc (no passwd, no shadow, no host keys).
constexpr const char* kEtcFiles[] = {
    "/etc/resolv.conf",  "/etc/hosts",        "/etc/nsswitch.conf",   "/etc/host.conf",  "/etc/gai.conf",
    "/etc/ssl",          "/etc/pki",          "/etc/ca-certificates", "/etc/localtime",  "/etc/mime.types",
    "/etc/alternatives", "/etc/locale.alias", "/etc/locale.conf",     "/etc/locale.gen", "/etc/default/locale"};

// The path is normalised first, so "/usr/../opt" is judged as "/opt", and the slash in the prefix
// keeps "/usrdata" from matching. Links are not resolved.
bool under_usr(const stdfs::path& path) {
  const std::string text = path.lexically_normal().string();
  return text == "/usr" || text.starts_with("/usr/");
}

}  // namespace

std::vector<std::string> sandboxed_argv(const SandboxLayout& layout, const std::vector<std::string>& argv) {
  // --share-net takes the network back out of what --unshare-all separates.
  std::vector<std::string> out = {layout.bwrap.string(), "--unshare-all", "--share-net", "--die-with-parent",
                                  "--ro-bind",           "/usr",          "/usr"};
  std::error_code ec;
  for (const char* top : kUsrLinks) {
    // The link test comes first because is_directory() follows links and would also accept a
    // linked /bin.
    if (stdfs::is_symlink(top, ec)) {
      const stdfs::path target = stdfs::read_symlink(top, ec);
      if (!ec) out.insert(out.end(), {"--symlink", target.string(), top});
    } else if (stdfs::is_directory(top, ec)) {
      out.insert(out.end(), {"--ro-bind", top, top});
    }
  }
  // The "-try" form skips a source that does not exist; plain --ro-bind would make bubblewrap
  // fail.
  for (const char* etc : kEtcFiles) out.insert(out.end(), {"--ro-bind-try", etc, etc});
  // bubblewrap applies mounts in the order given. The empty /tmp must precede the binds below, or
  // it would hide a run folder that lies under /tmp.
  out.insert(out.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  for (const stdfs::path& folder : layout.read_only) {
    if (folder.empty() || under_usr(folder)) continue;
    out.insert(out.end(), {"--ro-bind", folder.string(), folder.string()});
  }
  // Comes after the read-only binds, so the run folder stays writable even when it lies inside one
  // of them.
  out.insert(out.end(), {"--bind", layout.run_folder.string(), layout.run_folder.string()});
  if (!layout.working_folder.empty()) out.insert(out.end(), {"--chdir", layout.working_folder.string()});
  // Ends bubblewrap's own options; what follows is the program and its arguments, even if it
  // starts with a dash.
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool probe_sandbox(const stdfs::path& bwrap) {
  std::error_code ec;
  if (!stdfs::exists(bwrap, ec)) return false;
  std::string folder_template = (stdfs::temp_directory_path(ec) / "varnak_sandbox_probe_XXXXXX").string();
  // mkdtemp() writes the final name over the X's in place, which is why the template is a
  // modifiable string.
  if (ec || ::mkdtemp(folder_template.data()) == nullptr) return false;
  const stdfs::path folder = folder_template;
  bool works = false;
  try {
    process::RunOptions run;
    SandboxLayout layout;
    layout.bwrap = bwrap;
    layout.run_folder = folder;
    layout.working_folder = folder;
    run.spawn.argv = sandboxed_argv(layout, {"/bin/sh", "-c", "exit 0"});
    run.spawn.env = process::base_child_environment();
    run.timeout = std::chrono::seconds(10);
    const process::RunResult result = process::run(run);
    works = !result.timed_out && result.status.exit_code == 0;
  } catch (const std::exception&) {
    works = false;
  }
  // Exceptions derived from std::exception are caught above, so the probe folder is removed after
  // a failed run too; an error in removing it does not change the answer.
  stdfs::remove_all(folder, ec);
  return works;
}

bool sandbox_available() {
  static std::once_flag once;
  static bool available = false;
  // Threads that arrive during the first probe wait for its result. A bubblewrap installed later
  // is noticed only by a new process.
  std::call_once(once, [] {
    available = probe_sandbox();
    if (!available) {
      log().warning(
          "General-skill scripts run without a sandbox: bubblewrap is missing or cannot create namespaces here; "
          "they still get an explicit environment without the server's secrets");
    }
  });
  return available;
}

}  // namespace quorvia::general_skills
