/*
 * Prepares the Python interpreter for general skills and builds the variables its programs start
 * with. ensure_runtime_python() drives the work: choose_interpreter() names a path,
 * create_environment() runs when that file is missing, and install_missing_packages() runs when
 * both install switches are on. Creation and installing both check, take the PreparationLock and
 * check again, so a run that waited finds the work done and leaves. Children get an explicit
 * environment and a time limit. The object holds only its options; what has been prepared is read
 * from the disk and from import probes.
 */
#include "app/general_skills/runtime.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/general_skills/bundled_python.h"

namespace quorvia::general_skills {

namespace stdfs = std::filesystem;

const std::map<std::string, std::string, std::less<>> kImportNames = {
    {"beautifulsoup4", "bs4"},
    {"python-docx", "docx"},
    {"python-dateutil", "dateutil"},
};

namespace {

constexpr std::string_view kLockFileName = ".quorvia-runtime.lock";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The text in front of the first `marker`; without a match the text comes back whole, so the cuts
// can be chained.
std::string before(std::string text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at != std::string::npos) text.erase(at);
  return text;
}

// Serialises creation and installs of every environment within this process; the lock file does the same between
// processes (flock locks of two open files conflict within one process too, the mutex keeps waiting threads
// cheap).
std::mutex& preparation_mutex() {
  // A function-local static is initialised once even when threads race to it. Every runtime object
  // shares it, so preparations of different folders also wait for each other.
  static std::mutex mutex;
  return mutex;
}

// Holds the mutex and, where the folder takes a lock file, the file lock on `folder`.
class PreparationLock {
 public:
  // The mutex is taken in the initialiser list, before the file lock is tried. Members are
  // destroyed in reverse order, so the file lock goes first and the mutex last; swapping the two
  // fields would change that.
  explicit PreparationLock(const stdfs::path& folder) : guard_(preparation_mutex()) {
    try {
      file_lock_.emplace(fs::FileLock::acquire(folder / kLockFileName));
    } catch (const std::system_error&) {
      // A read-only runtime (a packaged one) takes no lock file; the mutex still serialises this process.
    }
  }

 private:
  std::lock_guard<std::mutex> guard_;
  std::optional<fs::FileLock> file_lock_;
};

// The installer's and creator's environment: the child base plus the network settings and pip's own settings.
process::Environment tool_environment() {
  process::Environment env = process::base_child_environment();
  // Later writes win: a network variable replaces one of the same name from the child base.
  for (auto& [name, value] : network_environment()) env[name] = value;
  for (auto& [name, value] : process::current_environment()) {
    if (name.starts_with("PIP_")) env[name] = value;
  }
  return env;
}

std::string output_text(const std::string& bytes) { return text::trim(text::sanitize_utf8(bytes)); }

}  // namespace

std::string package_import_name(std::string_view package) {
  const std::string name = text::trim(package);
  // The whole trimmed name is looked up before any cutting, so " beautifulsoup4 " gives "bs4".
  if (const auto it = kImportNames.find(name); it != kImportNames.end()) return it->second;
  // For "a-b-c>=1,<3" the "==" cut finds nothing, the ">=" cut leaves "a-b-c" and the "<" cut
  // finds nothing more; the result is "a_b_c". The "<" cut also covers "<=".
  std::string base = before(before(before(name, "=="), ">="), "<");
  return text::replace_all(base, "-", "_");
}

stdfs::path ca_certificate_bundle() {
  std::error_code ec;
  if (const char* configured = std::getenv("SSL_CERT_FILE"); configured != nullptr && *configured != '\0') {
    // With the error-code overload a path that cannot be examined counts as not being a file, and
    // the search moves on to the system bundle instead of throwing.
    if (stdfs::is_regular_file(configured, ec)) return configured;
  }
  if (stdfs::is_regular_file(kSystemCaBundle, ec)) return kSystemCaBundle;
  return {};
}

process::Environment network_environment() {
  return process::inherited_environment({"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                                         "https_proxy", "all_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
                                         "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "PIP_CERT"});
}

RuntimeOptions RuntimeOptions::from_settings(const config::Settings& settings) {
  RuntimeOptions options;
  options.settings = settings;
  options.platform = paths::current_platform();
  options.app_root = paths::app_root(options.platform);
  return options;
}

GeneralSkillRuntime::GeneralSkillRuntime(RuntimeOptions options) : options_(std::move(options)) {}

stdfs::path GeneralSkillRuntime::expand_home(const std::string& path) const {
  if (path == "~") return options_.platform.home;
  // The cut drops the slash as well: joining an absolute "/envs" to the home folder would replace
  // the home folder. Other forms, such as "~name/envs", are returned unchanged.
  if (path.starts_with("~/")) return options_.platform.home / path.substr(2);
  return path;
}

stdfs::path GeneralSkillRuntime::venv_interpreter(const stdfs::path& folder) const {
  if (options_.platform.os == paths::Os::kWindows) return folder / "Scripts" / "python.exe";
  return folder / "bin" / "python";
}

stdfs::path GeneralSkillRuntime::choose_interpreter() const {
  const config::Settings& settings = options_.settings;
  // The two configured paths are returned without an existence check, unlike the bundled runtime
  // and .venv below, so ensure_runtime_python() can create the environment at the configured
  // place.
  if (!text::is_blank(settings.general_skill_runtime_python)) return expand_home(settings.general_skill_runtime_python);
  if (!text::is_blank(settings.general_skill_runtime_venv)) {
    return venv_interpreter(expand_home(settings.general_skill_runtime_venv));
  }
  std::error_code ec;
  if (options_.platform.frozen) {
    const stdfs::path bundled = bundled_python(options_.platform);
    if (stdfs::exists(bundled, ec)) return bundled;
  }
  const stdfs::path development = venv_interpreter(options_.app_root / kDevelopmentVenvFolder);
  if (stdfs::exists(development, ec)) return development;
  return venv_interpreter(options_.app_root / kRuntimeVenvFolder);
}

void GeneralSkillRuntime::create_environment(const stdfs::path& python) const {
  // The interpreter sits two levels down: /app/.runtime_venv/bin/python gives /app/.runtime_venv.
  // The Windows "Scripts" layout has the same depth.
  const stdfs::path folder = python.parent_path().parent_path();
  // The folder has to exist before the lock is taken, since the lock file is placed inside it.
  fs::ensure_dir(folder);
  PreparationLock lock(folder);
  std::error_code ec;
  if (stdfs::exists(python, ec)) return;  // another run made it while this one waited

  process::RunOptions run;
  run.spawn.argv = {options_.venv_maker.string(), "-m", "venv", "--system-site-packages"};
  if (!options_.venv_with_pip) run.spawn.argv.push_back("--without-pip");
  run.spawn.argv.push_back(folder.string());
  run.spawn.env = tool_environment();
  run.timeout = options_.venv_timeout;
  const process::RunResult result = process::run(run);
  if (result.timed_out) {
    throw GeneralSkillRuntimeError(std::string(kRuntimeCreateFailed) + python.string() + "\n" +
                                   "creating the environment timed out");
  }
  // Success is judged by the interpreter file and not by the exit status: a maker that exits with
  // 0 but leaves no file is still a failure.
  if (!stdfs::exists(python, ec)) throw GeneralSkillRuntimeError(std::string(kRuntimeCreateFailed) + python.string());
}

std::vector<std::string> GeneralSkillRuntime::missing_imports(const stdfs::path& python,
                                                              const std::vector<std::string>& packages) const {
  std::vector<std::string> missing;
  for (const std::string& package : packages) {
    process::RunOptions probe;
    // One process per package, so a failing import is pinned to its own package. A non-zero exit
    // means "missing", while a timeout ends the whole preparation.
    probe.spawn.argv = {python.string(), "-c", "import " + package_import_name(package)};
    probe.spawn.env = process::base_child_environment();
    probe.timeout = options_.probe_timeout;
    probe.stdout_cap = 64 * 1024;
    probe.stderr_cap = 64 * 1024;
    const process::RunResult result = process::run(probe);
    if (result.timed_out) {
      throw GeneralSkillRuntimeError(std::string(kRuntimeInstallFailed) + package + "\n" + "import check timed out");
    }
    if (result.status.exit_code != 0) missing.push_back(package);
  }
  return missing;
}

void GeneralSkillRuntime::install_missing_packages(const stdfs::path& python) const {
  const config::Settings& settings = options_.settings;
  const std::vector<std::string> packages = settings.general_skill_runtime_package_list();
  // This first check runs without the lock, so when everything imports already, or the list is
  // empty, no run waits for another one's installer.
  if (missing_imports(python, packages).empty()) return;

  PreparationLock lock(python.parent_path().parent_path());
  // Another run may have installed them while this one waited.
  const std::vector<std::string> missing = missing_imports(python, packages);
  if (missing.empty()) return;

  process::RunOptions install;
  install.spawn.argv = {python.string(), "-m", "pip", "install"};
  // The installer gets the configured text, not the import name, so the version bound in
  // "missing-one>=1.0" still counts.
  for (const std::string& package : missing) install.spawn.argv.push_back(package);
  if (!text::is_blank(settings.general_skill_pip_index_url)) {
    install.spawn.argv.push_back("-i");
    install.spawn.argv.push_back(text::trim(settings.general_skill_pip_index_url));
  }
  install.spawn.cwd = options_.app_root;
  install.spawn.env = tool_environment();
  // Set after tool_environment(), so a bundle that was found replaces the inherited SSL_CERT_FILE
  // and PIP_CERT; without one the inherited values stay.
  if (const stdfs::path bundle = ca_certificate_bundle(); !bundle.empty()) {
    install.spawn.env["SSL_CERT_FILE"] = bundle.string();
    install.spawn.env["PIP_CERT"] = bundle.string();
  }
  // A setting of 0 or below becomes one second.
  install.timeout = std::chrono::seconds(std::max(1, settings.general_skill_pip_timeout_seconds));
  const process::RunResult result = process::run(install);
  const std::string packages_text = text::join(missing, ", ");
  if (result.timed_out) {
    throw GeneralSkillRuntimeError(std::string(kRuntimeInstallFailed) + packages_text + "\n" + "installer timed out");
  }
  if (result.status.exit_code != 0) {
    // Standard error is preferred; standard output is used only when nothing but blanks was
    // written to standard error.
    std::string output = output_text(result.stderr_text);
    if (output.empty()) output = output_text(result.stdout_text);
    throw GeneralSkillRuntimeError(std::string(kRuntimeInstallFailed) + packages_text + "\n" + output);
  }
}

stdfs::path GeneralSkillRuntime::ensure_runtime_python() const {
  const stdfs::path python = choose_interpreter();
  std::error_code ec;
  if (!stdfs::exists(python, ec)) create_environment(python);
  const config::Settings& settings = options_.settings;
  if (settings.general_skill_runtime_auto_install && settings.general_skill_network_install) {
    install_missing_packages(python);
  }
  return python;
}

process::Environment GeneralSkillRuntime::runtime_environment(process::Environment base) const {
  // Goes through the full preparation on each call, so it may create an environment, install
  // packages or throw. With a prepared path at hand, the static overload below does none of that.
  return runtime_environment(std::move(base), ensure_runtime_python(), options_.platform.os);
}

process::Environment GeneralSkillRuntime::runtime_environment(process::Environment base, const stdfs::path& python,
                                                              paths::Os os) {
  const stdfs::path folder = python.parent_path();
  const std::string separator = os == paths::Os::kWindows ? ";" : ":";
  const auto path = base.find("PATH");
  // The interpreter's folder goes first so that a plain "python" in a runner program finds this
  // runtime before any other on the path.
  base["PATH"] = folder.string() + separator + (path == base.end() ? std::string() : path->second);
  base["VIRTUAL_ENV"] = folder.parent_path().string();
  base["GENERAL_SKILL_RUNTIME_PYTHON"] = python.string();
  // try_emplace keeps a value the caller already set, whereas the variables assigned above are
  // overwritten.
  base.try_emplace("PYTHONUNBUFFERED", "1");
  return base;
}

}  // namespace quorvia::general_skills
