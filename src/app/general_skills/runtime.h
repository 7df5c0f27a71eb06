// The Python interpreter under which general-skill runner programs run, apart from the server: chosen from the
// settings and the application's folders, created as a virtual environment when missing, optionally given the
// configured packages, and the environment variables a runner program starts with. Creation and installs are
// serialised within this process (a mutex) and between processes (a lock file in the environment's folder), so
// two runs that start together make one environment and never run the installer into it at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/process.h"
#include "app/config/settings.h"
#include "app/paths/paths.h"

namespace quorvia::general_skills {

// The interpreter cannot be prepared; the text is shown to the user through the run's trace and result.
class GeneralSkillRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kRuntimeVenvFolder = ".runtime_venv";
inline constexpr std::string_view kDevelopmentVenvFolder = ".venv";
inline constexpr std::string_view kRuntimeCreateFailed = "通用技能运行环境创建失败：";
inline constexpr std::string_view kRuntimeInstallFailed = "通用技能运行环境依赖安装失败：";

// Packages whose import name differs from the package name.
extern const std::map<std::string, std::string, std::less<>> kImportNames;

// The import name a package is probed under: the trimmed name looked up in kImportNames, else the text before the
// first "==", then before ">=", then before "<", with "-" made "_".
std::string package_import_name(std::string_view package);

// The CA certificate bundle handed to the installer (SSL_CERT_FILE of this process when it names a file, else the
// system bundle when present); empty when none is found.
std::filesystem::path ca_certificate_bundle();

// The proxy and CA variables of this process that are set (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY in both
// cases, SSL_CERT_FILE, SSL_CERT_DIR, REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE, PIP_CERT): the network settings a child
// needs, and nothing else of the server's environment.
process::Environment network_environment();

struct RuntimeOptions {
  config::Settings settings;
  paths::Platform platform;        // operating system, packaged or not, executable and home folder
  std::filesystem::path app_root;  // holds .venv and .runtime_venv
  // The interpreter that makes virtual environments: Debian's own, by absolute path, whose environments see the
  // system's packages (requests and httpx come from there while network installs are off).
  std::filesystem::path venv_maker = "/usr/bin/python3";
  bool venv_with_pip = true;  // tests leave the installer out, which makes creation ten times faster
  std::chrono::milliseconds venv_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(20)};

  // The settings with this process's platform and application root.
  static RuntimeOptions from_settings(const config::Settings& settings);
};

class GeneralSkillRuntime {
 public:
  explicit GeneralSkillRuntime(RuntimeOptions options);

  // The interpreter to use, first match wins: GENERAL_SKILL_RUNTIME_PYTHON, the interpreter of
  // GENERAL_SKILL_RUNTIME_VENV, the runtime beside the executable of a packaged application (when it exists),
  // .venv of the application root (when it exists), else .runtime_venv of the application root. Nothing is checked
  // or created here.
  std::filesystem::path choose_interpreter() const;

  // The chosen interpreter after creating its environment when the file is missing and, with both install
  // switches on, installing the configured packages that do not import. Throws GeneralSkillRuntimeError when no
  // interpreter results, when the installer fails, and when a probe, the creation or the installer outlives its
  // time limit; errors of the file system propagate as they are.
  std::filesystem::path ensure_runtime_python() const;

  // `base` with PATH led by the interpreter's folder, VIRTUAL_ENV (the folder above it), GENERAL_SKILL_RUNTIME_PYTHON
  // and PYTHONUNBUFFERED "1" unless present. Calls ensure_runtime_python().
  process::Environment runtime_environment(process::Environment base) const;
  // The same for an interpreter already prepared.
  static process::Environment runtime_environment(process::Environment base, const std::filesystem::path& python,
                                                  paths::Os os);

  const RuntimeOptions& options() const { return options_; }

 private:
  std::filesystem::path venv_interpreter(const std::filesystem::path& folder) const;
  std::filesystem::path expand_home(const std::string& path) const;
  void create_environment(const std::filesystem::path& python) const;
  void install_missing_packages(const std::filesystem::path& python) const;
  std::vector<std::string> missing_imports(const std::filesystem::path& python,
                                           const std::vector<std::string>& packages) const;

  RuntimeOptions options_;
};

}  // namespace quorvia::general_skills
