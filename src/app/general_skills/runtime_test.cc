/*
 * Exercises the choice, creation and package check of the runtime inside temporary folders. The
 * base fixture points the options at those folders; the install fixture adds a shell script that
 * plays the interpreter. Creation tests start real child processes, and the scripts append a line
 * to a file at each call, so the tests learn from those files which processes ran and how often.
 */
#include "app/general_skills/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/testing/temp_dir.h"

namespace quorvia::general_skills {
namespace {

namespace stdfs = std::filesystem;

// The "#!/bin/sh" line and mode 0755 are both needed, because the runtime starts the file directly
// as a program.
stdfs::path write_script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const stdfs::path path = dir.write_file(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// An empty file is enough here: choose_interpreter() asks whether the path exists and does not run
// it.
void touch(const testing::TempDir& dir, const stdfs::path& name) {
  stdfs::create_directories((dir / name).parent_path());
  dir.write_file(name, "");
}

// A file that cannot be read counts as zero lines, so a script that never ran shows up as a wrong
// count.
std::size_t line_count(const stdfs::path& path) {
  const std::optional<std::string> content = fs::read_file(path);
  if (!content) return 0;
  return static_cast<std::size_t>(std::count(content->begin(), content->end(), '\n'));
}

class GeneralSkillRuntimeTest : public ::testing::Test {
 protected:
  // The operating system is fixed, so the expected paths use bin/python on any host. Home and
  // application root are different folders, so a result shows which of them it was resolved
  // against.
  RuntimeOptions options() const {
    RuntimeOptions options;
    options.platform.os = paths::Os::kLinux;
    options.platform.home = home_.path();
    options.platform.executable = root_ / "bin/quorvia";
    options.app_root = root_.path();
    options.venv_with_pip = false;
    return options;
  }

  testing::TempDir root_{"quorvia-runtime-root"};
  testing::TempDir home_{"quorvia-runtime-home"};
  // Scripts and their records live apart from the application root, where they cannot influence
  // the choice of interpreter.
  testing::TempDir tools_{"quorvia-runtime-tools"};
};

TEST(GeneralSkillRuntimeNames, ImportNamesFollowTheTableAndTheSpecifierCut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"requests", "requests"},
      {" beautifulsoup4 ", "bs4"},
      {"python-docx", "docx"},
      {"python-dateutil", "dateutil"},
      {"httpx>=0.23", "httpx"},
      {"my-package==1.0", "my_package"},
      {"pkg<2", "pkg"},
      {"a-b-c>=1,<3", "a_b_c"},
      {"requests[socks]", "requests[socks]"},  // extras are not understood
  };
  for (const auto& [package, name] : cases) EXPECT_EQ(package_import_name(package), name) << package;
}

TEST_F(GeneralSkillRuntimeTest, InterpreterChoiceTakesTheFirstRuleThatApplies) {
  // Each step below copies the previous options and adds a source of higher rank while the lower
  // ones stay in place, so the assertions prove precedence and not mere presence.
  RuntimeOptions base = options();
  // Nothing there: .runtime_venv of the application root.
  EXPECT_EQ(GeneralSkillRuntime(base).choose_interpreter(), root_ / ".runtime_venv/bin/python");
  // An existing .venv wins over it.
  touch(root_, ".venv/bin/python");
  EXPECT_EQ(GeneralSkillRuntime(base).choose_interpreter(), root_ / ".venv/bin/python");
  // A packaged application prefers the runtime beside its executable, when it is there.
  RuntimeOptions packaged = base;
  packaged.platform.frozen = true;
  // Packaged, but the bundled interpreter does not exist yet, so the choice falls through to
  // .venv.
  EXPECT_EQ(GeneralSkillRuntime(packaged).choose_interpreter(), root_ / ".venv/bin/python");
  touch(root_, "bin/runtime/bin/python3");
  EXPECT_EQ(GeneralSkillRuntime(packaged).choose_interpreter(), root_ / "bin/runtime/bin/python3");
  // The two settings come first, with "~" expanded.
  RuntimeOptions venv = packaged;
  venv.settings.general_skill_runtime_venv = "~/envs/skills";
  EXPECT_EQ(GeneralSkillRuntime(venv).choose_interpreter(), home_ / "envs/skills/bin/python");
  // Only the layout under the configured folder follows the platform. No such file exists, which
  // also shows that the setting is taken unchecked.
  venv.platform.os = paths::Os::kWindows;
  EXPECT_EQ(GeneralSkillRuntime(venv).choose_interpreter(), home_ / "envs/skills/Scripts/python.exe");
  RuntimeOptions python = venv;
  python.settings.general_skill_runtime_python = "~/bin/python3";
  // The options still say Windows, yet the path comes back as configured: this setting names the
  // interpreter itself, so no "Scripts" folder is added.
  EXPECT_EQ(GeneralSkillRuntime(python).choose_interpreter(), home_ / "bin/python3");
  // Blanks count as unset, so the choice drops back to the environment setting.
  python.settings.general_skill_runtime_python = "   ";
  EXPECT_EQ(GeneralSkillRuntime(python).choose_interpreter(), home_ / "envs/skills/Scripts/python.exe");
}

TEST_F(GeneralSkillRuntimeTest, FirstPreparationCreatesRuntimeVenvWithoutInstalling) {
  // The venv maker is left at its default, so this test needs a working /usr/bin/python3 with the
  // venv module.
  const GeneralSkillRuntime runtime(options());
  const stdfs::path python = runtime.ensure_runtime_python();
  EXPECT_EQ(python, root_ / ".runtime_venv/bin/python");
  EXPECT_TRUE(stdfs::exists(python));
  // Debian's interpreter made it with the system's packages visible.
  const std::optional<std::string> config = fs::read_file(root_ / ".runtime_venv/pyvenv.cfg");
  ASSERT_TRUE(config);
  // The venv module records --system-site-packages as this line of pyvenv.cfg, and Python reads it
  // there at start-up.
  EXPECT_NE(config->find("include-system-site-packages = true"), std::string::npos);

  // This call prepares again, finds the interpreter in place and goes straight on to the
  // variables.
  process::Environment env = runtime.runtime_environment({{"PATH", "/usr/bin:/bin"}, {"PYTHONUNBUFFERED", "0"}});
  EXPECT_EQ(env["PATH"], (root_ / ".runtime_venv/bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(env["VIRTUAL_ENV"], (root_ / ".runtime_venv").string());
  EXPECT_EQ(env["GENERAL_SKILL_RUNTIME_PYTHON"], python.string());
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "0");  // kept when present
  EXPECT_EQ(runtime.runtime_environment({})["PATH"], (root_ / ".runtime_venv/bin").string() + ":");
  EXPECT_EQ(runtime.runtime_environment({})["PYTHONUNBUFFERED"], "1");

  // On Windows the separator is ";" and the environment is the folder above the interpreter's.
  const process::Environment windows =
      GeneralSkillRuntime::runtime_environment({{"PATH", "C:\\bin"}}, "C:/app/runtime/python.exe", paths::Os::kWindows);
  // The static overload takes the separator from its argument, so the Windows form can be checked
  // on Linux. The path uses forward slashes because std::filesystem does not split at backslashes
  // there: the parent is C:/app/runtime, and its parent C:/app becomes VIRTUAL_ENV.
  EXPECT_EQ(windows.at("PATH"), "C:/app/runtime;C:\\bin");
  EXPECT_EQ(windows.at("VIRTUAL_ENV"), "C:/app");
}

TEST_F(GeneralSkillRuntimeTest, TwoConcurrentPreparationsMakeOneEnvironment) {
  const stdfs::path count = tools_ / "made";
  RuntimeOptions counted = options();
  // The script notes the call first, then sleeps 0.3 seconds so that the second thread arrives
  // while the environment is still being made, and finally hands its arguments to the real
  // interpreter.
  counted.venv_maker = write_script(tools_, "make-venv",
                                    "echo made >> '" + count.string() + "'\nsleep 0.3\nexec /usr/bin/python3 \"$@\"\n");
  counted.settings.general_skill_runtime_venv = (root_ / "shared-env").string();
  const GeneralSkillRuntime runtime(counted);
  stdfs::path first, second;
  // Each thread writes its own variable, and both are read only after the joins, so they need no
  // lock.
  std::thread a([&] { first = runtime.ensure_runtime_python(); });
  std::thread b([&] { second = runtime.ensure_runtime_python(); });
  a.join();
  b.join();
  EXPECT_EQ(first, root_ / "shared-env/bin/python");
  EXPECT_EQ(first, second);
  EXPECT_TRUE(stdfs::exists(first));
  // The thread that gets the lock second sees the interpreter in its repeated check and returns.
  // Without that check the maker would run twice and leave two lines.
  EXPECT_EQ(line_count(count), 1u);
}

TEST_F(GeneralSkillRuntimeTest, MissingInterpreterAfterCreationIsARuntimeError) {
  RuntimeOptions broken = options();
  // Exits with 0 and creates nothing, so only the check for the interpreter file can raise the
  // error.
  broken.venv_maker = "/bin/true";
  try {
    GeneralSkillRuntime(broken).ensure_runtime_python();
    FAIL() << "expected GeneralSkillRuntimeError";
  } catch (const GeneralSkillRuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "通用技能运行环境创建失败：" + (root_ / ".runtime_venv/bin/python").string());
  }
}

// A stand-in interpreter: imports of "present" succeed, every other import fails, and the installer records its
// arguments and fails with a message on standard error.
class GeneralSkillInstallTest : public GeneralSkillRuntimeTest {
 protected:
  GeneralSkillInstallTest() {
    // Every call is recorded. With -c the script exits with 0 only for exactly 'import present';
    // any other call writes to both streams and exits with 1. The line on standard output must not
    // reach the error text, and the blanks around the one on standard error show that it is
    // trimmed.
    python_ = write_script(tools_, "python",
                           "echo \"$*\" >> '" + (tools_ / "calls").string() +
                               "'\n"
                               "if [ \"$1\" = -c ]; then [ \"$2\" = 'import present' ]; exit $?; fi\n"
                               "echo 'Collecting nothing' ; echo '  ERROR: No matching distribution  ' >&2; exit 1\n");
  }
  RuntimeOptions install_options(bool auto_install, bool network_install) const {
    RuntimeOptions o = options();
    // The script already exists at this path, so no environment is created and the recorded calls
    // are only probes and the installer.
    o.settings.general_skill_runtime_python = python_.string();
    // One package that imports, one that goes through the name table, an empty entry that must be
    // dropped, and one with a version bound.
    o.settings.general_skill_runtime_packages = "present, python-dateutil,,missing-one>=1.0";
    o.settings.general_skill_runtime_auto_install = auto_install;
    o.settings.general_skill_network_install = network_install;
    o.settings.general_skill_pip_index_url = " https://pypi.example/simple ";
    return o;
  }
  std::vector<std::string> calls() const {
    const std::optional<std::string> content = fs::read_file(tools_ / "calls");
    // No record file gives an empty list, which lets a test assert that the interpreter was never
    // started.
    return content ? text::split_trimmed(*content, '\n') : std::vector<std::string>{};
  }
  stdfs::path python_;
};

TEST_F(GeneralSkillInstallTest, InstallerFailureNamesTheMissingPackagesAndItsOutput) {
  try {
    GeneralSkillRuntime(install_options(true, true)).ensure_runtime_python();
    FAIL() << "expected GeneralSkillRuntimeError";
  } catch (const GeneralSkillRuntimeError& error) {
    // The message lists the packages as configured, bound included, in the order of the setting;
    // "present" is left out.
    EXPECT_EQ(std::string(error.what()),
              "通用技能运行环境依赖安装失败：python-dateutil, missing-one>=1.0\nERROR: No matching distribution");
  }
  const std::vector<std::string> made = calls();
  ASSERT_FALSE(made.empty());
  // Seven calls are expected: three probes without the lock, the same three again under it, then
  // the installer. The first and last lines therefore have fixed contents.
  EXPECT_EQ(made.front(), "-c import present");
  EXPECT_NE(std::find(made.begin(), made.end(), "-c import dateutil"), made.end());
  EXPECT_NE(std::find(made.begin(), made.end(), "-c import missing_one"), made.end());
  EXPECT_EQ(made.back(), "-m pip install python-dateutil missing-one>=1.0 -i https://pypi.example/simple");
}

TEST_F(GeneralSkillInstallTest, PackagesAreCheckedOnlyWithBothSwitchesOn) {
  // One switch on at a time. The interpreter exists, so the path is returned without starting any
  // child, and the record stays empty.
  EXPECT_EQ(GeneralSkillRuntime(install_options(true, false)).ensure_runtime_python(), python_);
  EXPECT_EQ(GeneralSkillRuntime(install_options(false, true)).ensure_runtime_python(), python_);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quorvia::general_skills
