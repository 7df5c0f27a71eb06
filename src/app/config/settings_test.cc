/*
 * Checks how settings are found, converted and derived, largely on records built from in-memory
 * maps, so that the machine's own environment does not matter. The exceptions are the test of the
 * cached record, which goes through get_settings(), and the test of process_environment(), which
 * reads the real PATH. The env file parser is reached through read_env_file() on a temporary file.
 * Refusal messages are compared as whole strings, so rewording one in the code means changing it
 * here too.
 */
#include "app/config/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "app/testing/temp_dir.h"

namespace quorvia::config {
namespace {

// Matches names exactly, unlike process_environment(), so the keys have to be in the upper case
// that load_settings() asks for. The map is moved into the closure, which makes the lookup
// independent of the caller's data.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsTest, DefaultsWhenNothingIsSet) {
  // With no source at all, what remains is the member initialisers of Settings.
  Settings s = load_settings(env_of({}), {});
  EXPECT_EQ(s.app_name, "Skill Agent Loop Service");
  EXPECT_EQ(s.database_url, "sqlite:///./skill_agent_loop.db");
  EXPECT_EQ(s.app_secret, "swap-this-before-deploys");
  EXPECT_EQ(s.model_api_timeout_seconds, 600.0);
  EXPECT_EQ(s.tool_timeout_seconds, 20.0);
  EXPECT_EQ(s.tool_base_url, "http://localhost:5173");
  EXPECT_EQ(s.update_feed_url, kDefaultUpdateFeedUrl);
  EXPECT_EQ(s.cors_origins, "http://localhost:5173,http://127.0.0.1:5173");
  EXPECT_EQ(s.general_skill_runtime_packages, "requests,httpx");
  EXPECT_TRUE(s.general_skill_runtime_auto_install);
  EXPECT_EQ(s.general_skill_pip_timeout_seconds, 180);
  EXPECT_FALSE(s.general_skill_network_install);
  EXPECT_EQ(s.demo_user_password, "vrmq");
  EXPECT_EQ(s.demo_admin_password, "plokt");
  EXPECT_FALSE(s.demo_model_configured());
}

TEST(SettingsTest, LoadedOnlyOnceTheProcessRecordIsBuilt) {
  // A fresh process (the death test runs this body in a re-started copy of the binary) has read nothing yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 if the flag was down before its first get_settings() and up after it.
  // get_settings() reads the real environment and env file, so a value there that does not convert
  // fails this test.
  EXPECT_EXIT(
      {
        const bool before = settings_loaded();
        get_settings();
        std::_Exit(!before && settings_loaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The static cannot be reset within a process, so here just the state after the call is checked.
  get_settings();
  EXPECT_TRUE(settings_loaded());
}

TEST(SettingsTest, EnvironmentBeatsFileWhichBeatsDefault) {
  // APP_NAME is in both sources, DATABASE_URL in the file alone and MODEL_API_TIMEOUT_SECONDS in
  // neither, so the checks cover each step of the fallback.
  Settings s = load_settings(env_of({{"APP_NAME", "from env"}, {"TOOL_TIMEOUT_SECONDS", "3.5"}}),
                             {{"APP_NAME", "from file"}, {"DATABASE_URL", "sqlite:///x.db"}});
  EXPECT_EQ(s.app_name, "from env");
  EXPECT_EQ(s.database_url, "sqlite:///x.db");
  EXPECT_EQ(s.tool_timeout_seconds, 3.5);
  EXPECT_EQ(s.model_api_timeout_seconds, 600.0);
}

TEST(SettingsTest, FileKeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  // "maybe" under an unknown key raises no error because load_settings() walks the field table and
  // asks for names; it does not walk the file.
  Settings s = load_settings(env_of({}), {{"app_name", "lower"},
                                          {"General_Skill_Network_Install", "YES"},
                                          {"VARNAK_PORT", "not a setting"},
                                          {"TAVRIN_HEADLESS", "maybe"},
                                          {"NO_SUCH_SETTING", "x"}});
  EXPECT_EQ(s.app_name, "lower");
  EXPECT_TRUE(s.general_skill_network_install);
}

TEST(SettingsTest, ExactUpperCaseFileKeyWins) {
  // The exact find in lookup_file() returns before the loop over other spellings is reached.
  Settings s = load_settings(env_of({}), {{"APP_NAME", "upper"}, {"app_name", "lower"}});
  EXPECT_EQ(s.app_name, "upper");
}

TEST(SettingsTest, ConvertsEverySpellingOfBooleansAndNumbers) {
  struct Case {
    std::string value;
    bool expected;
  };
  // This field defaults to true, so the rows that expect false show that the text was really
  // converted.
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"0", false},
                                         {"TRUE", true},
                                         {"False", false},
                                         {"yes", true},
                                         {"No", false},
                                         {"On", true},
                                         {"OFF", false},
                                         {" true ", true}}) {
    Settings s = load_settings(env_of({{"GENERAL_SKILL_RUNTIME_AUTO_INSTALL", c.value}}), {});
    EXPECT_EQ(s.general_skill_runtime_auto_install, c.expected) << c.value;
  }
  // std::from_chars accepts no leading blanks, so " 42 " depends on the trimming. 12 and 0.25 are
  // exact in binary, which makes EXPECT_EQ on doubles sound here.
  Settings s = load_settings(env_of({{"GENERAL_SKILL_PIP_TIMEOUT_SECONDS", " 42 "},
                                     {"MODEL_API_TIMEOUT_SECONDS", "12"},
                                     {"TOOL_TIMEOUT_SECONDS", "0.25"}}),
                             {});
  EXPECT_EQ(s.general_skill_pip_timeout_seconds, 42);
  EXPECT_EQ(s.model_api_timeout_seconds, 12.0);
  EXPECT_EQ(s.tool_timeout_seconds, 0.25);
}

TEST(SettingsTest, BadValuesNameTheField) {
  struct Case {
    std::string key;
    std::string value;
    std::string field;
    // Left empty when the wording is not compared; the field and the key in the text are still
    // checked.
    std::string message;
  };
  // The rows fail for different reasons: "abc" has no digits, "1.5" and "20s" leave characters
  // over, 99999999999 does not fit an int, "maybe" is no boolean word, and an empty value counts
  // as set but cannot be converted.
  const std::vector<Case> cases = {
      {"GENERAL_SKILL_PIP_TIMEOUT_SECONDS", "abc", "general_skill_pip_timeout_seconds",
       "Invalid value for setting GENERAL_SKILL_PIP_TIMEOUT_SECONDS (general_skill_pip_timeout_seconds): "
       "expected a whole number, got 'abc'"},
      {"GENERAL_SKILL_PIP_TIMEOUT_SECONDS", "1.5", "general_skill_pip_timeout_seconds", ""},
      {"GENERAL_SKILL_PIP_TIMEOUT_SECONDS", "99999999999", "general_skill_pip_timeout_seconds", ""},
      {"GENERAL_SKILL_NETWORK_INSTALL", "maybe", "general_skill_network_install",
       "Invalid value for setting GENERAL_SKILL_NETWORK_INSTALL (general_skill_network_install): "
       "expected a boolean (1/0, true/false, yes/no, on/off), got 'maybe'"},
      {"GENERAL_SKILL_RUNTIME_AUTO_INSTALL", "", "general_skill_runtime_auto_install", ""},
      {"TOOL_TIMEOUT_SECONDS", "20s", "tool_timeout_seconds", ""},
      {"MODEL_API_TIMEOUT_SECONDS", "", "model_api_timeout_seconds", ""},
  };
  for (const Case& c : cases) {
    // The file is a source as good as the environment.
    for (bool from_file : {false, true}) {
      try {
        if (from_file) {
          load_settings(env_of({}), {{c.key, c.value}});
        } else {
          load_settings(env_of({{c.key, c.value}}), {});
        }
        // Reached when load_settings() did not throw; without it an accepted bad value would pass
        // unnoticed.
        ADD_FAILURE() << c.key << "=" << c.value << " was accepted";
      } catch (const SettingsError& e) {
        EXPECT_EQ(e.field(), c.field);
        EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        if (!c.message.empty()) {
          // The right side is a std::string, so this compares the text and not two pointers.
          EXPECT_EQ(e.what(), c.message);
        }
      }
    }
  }
}

TEST(SettingsTest, EnvFileForms) {
  // The unterminated quote stands before the last line on purpose of the check: if the parser did
  // not return to the opening quote, it would swallow "APP_NAME=last wins", and the first APP_NAME
  // would remain.
  const std::string content =
      "\xEF\xBB\xBF# a comment\n"
      "\n"
      "APP_NAME=plain value   # trailing comment\n"
      "export DATABASE_URL = sqlite:///spaced.db\n"
      "DEMO_MODEL_NAME=\"double # not a comment\"  # comment\n"
      "DEMO_MODEL_API_KEY='single \"quoted\"'\n"
      "MODEL_THINKING_MODE=\"line\\none\"\n"
      "CORS_ORIGINS=http://a#b\r\n"
      "QUORVIA_STORE_URL=\n"
      "NO_EQUALS_SIGN\n"
      "TOOL_BASE_URL=\"multi\n"
      "line\"\n"
      "GENERAL_SKILL_RUNTIME_VENV='unterminated\n"
      "APP_NAME=last wins\n";
  testing::TempDir dir("quorvia-settings");
  const std::filesystem::path file = dir.write_file(".env", content);
  std::map<std::string, std::string> pairs = read_env_file(file.string());
  EXPECT_EQ(pairs["APP_NAME"], "last wins");
  EXPECT_EQ(pairs["DATABASE_URL"], "sqlite:///spaced.db");
  EXPECT_EQ(pairs["DEMO_MODEL_NAME"], "double # not a comment");
  EXPECT_EQ(pairs["DEMO_MODEL_API_KEY"], "single \"quoted\"");
  EXPECT_EQ(pairs["MODEL_THINKING_MODE"], "line\none");
  // The "#" has no blank before it and stays, while the \r from the CRLF line end is trimmed.
  EXPECT_EQ(pairs["CORS_ORIGINS"], "http://a#b");
  EXPECT_EQ(pairs["QUORVIA_STORE_URL"], "");
  // Uses count because operator[] would insert the key and return an empty string, just as for a
  // key that has no value.
  EXPECT_EQ(pairs.count("NO_EQUALS_SIGN"), 0u);
  EXPECT_EQ(pairs["TOOL_BASE_URL"], "multi\nline");
  // The opening quote is part of the value, since the line was read again as unquoted text.
  EXPECT_EQ(pairs["GENERAL_SKILL_RUNTIME_VENV"], "'unterminated");

  EXPECT_TRUE(read_env_file((dir / "missing.env").string()).empty());
}

TEST(SettingsTest, DerivedLists) {
  Settings s;
  // Blank pieces between commas are dropped and the others trimmed, so five pieces give three
  // origins.
  s.cors_origins = " http://a:1 ,, http://b:2,  ,http://c:3 ";
  EXPECT_EQ(s.cors_origin_list(), (std::vector<std::string>{"http://a:1", "http://b:2", "http://c:3"}));
  s.general_skill_runtime_packages = "requests, ,httpx ,";
  EXPECT_EQ(s.general_skill_runtime_package_list(), (std::vector<std::string>{"requests", "httpx"}));
  // Both trailing slashes go; the "//" after the scheme is untouched because stripping stops at
  // the first other character.
  s.tool_base_url = "http://127.0.0.1:5180//";
  EXPECT_EQ(s.normalized_tool_base_url(), "http://127.0.0.1:5180");
  s.tool_base_url = "http://127.0.0.1:5180";
  EXPECT_EQ(s.normalized_tool_base_url(), "http://127.0.0.1:5180");
}

TEST(SettingsTest, PlaintextRemoteHttpRefusals) {
  const std::string plaintext_tail =
      " 卻使用明文 http,提問與文件片段會以未加密方式傳輸(請改用 https,或指向 localhost/127.0.0.1)";
  struct Case {
    std::string url;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://api.example.com/v1", std::nullopt},
      {"http://localhost:8000/v1", std::nullopt},
      {"http://LOCALHOST:8000/v1", std::nullopt},
      {"HTTP://127.0.0.1/v1", std::nullopt},
      {"http://[::1]:8080/v1", std::nullopt},
      {"  http://localhost  ", std::nullopt},
      {"http://192.168.1.20:8000/v1", "指向遠端主機 192.168.1.20" + plaintext_tail},
      {"http://user:pw@Models.Example.COM:80/", "指向遠端主機 models.example.com" + plaintext_tail},
      {"http://[fe80::1]:8080/", "指向遠端主機 fe80::1" + plaintext_tail},
      {"ftp://files.example.com/", "的協定 ftp 不受支援"},
      {"FTP://files.example.com/", "的協定 ftp 不受支援"},
      {"localhost", "的協定 (空) 不受支援"},
      {"//example.com/v1", "的協定 (空) 不受支援"},
      // The host is the one the HTTP client connects to, however the address is written.
      {"http:/updates.example.com/v1", "指向遠端主機 updates.example.com" + plaintext_tail},
      {"HTTP:/Updates.Example.com", "指向遠端主機 updates.example.com" + plaintext_tail},
      {"http:///updates.example.com", "指向遠端主機 updates.example.com" + plaintext_tail},
      {"http://localhost./v1", "指向遠端主機 localhost." + plaintext_tail},
      {"http://evil.example\\@localhost/", std::nullopt},
      {"http://localhost#@evil.example/", std::nullopt},
      {"http://127.1:8000/v1", std::nullopt},
      // An http(s) address without a host it could be sent to.
      {"http://", "缺少主機名稱"},
      {"https://", "缺少主機名稱"},
      {"https://:443/v1", "缺少主機名稱"},
      {"http:updates.example.com", "缺少主機名稱"},
      {"https://api.example.com:99999/v1", "缺少主機名稱"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reject_plaintext_remote_http(c.url), c.reason) << c.url;
  }
}

TEST(SettingsTest, DemoModelSeedRefusal) {
  const std::string suffix = ",拒絕 seed 預設模型";
  struct Case {
    std::string base_url, name, key;
    bool configured;
    std::optional<std::string> refusal;
  };
  // The first row shows that the two methods answer separately: with nothing filled in, configured
  // is false, yet the refusal still names all three variables. A name of two blanks counts as
  // missing, and the blanks around the localhost URL do no harm because it is trimmed before the
  // check.
  const std::vector<Case> cases = {
      {"", "", "", false,
       "DEMO_MODEL_* 只設定了一部分,缺少 DEMO_MODEL_BASE_URL, DEMO_MODEL_NAME, DEMO_MODEL_API_KEY" + suffix},
      {"", "gpt-x", "", true, "DEMO_MODEL_* 只設定了一部分,缺少 DEMO_MODEL_BASE_URL, DEMO_MODEL_API_KEY" + suffix},
      {"https://api.example.com", "  ", "k", true, "DEMO_MODEL_* 只設定了一部分,缺少 DEMO_MODEL_NAME" + suffix},
      {"http://10.0.0.5:8000/v1", "gpt-x", "k", true,
       "DEMO_MODEL_BASE_URL 指向遠端主機 10.0.0.5 卻使用明文 http,提問與文件片段會以未加密方式傳輸(請改用 "
       "https,或指向 localhost/127.0.0.1)" +
           suffix},
      {"ftp://x", "gpt-x", "k", true, "DEMO_MODEL_BASE_URL 的協定 ftp 不受支援" + suffix},
      {" http://localhost:11434/v1 ", "gpt-x", "k", true, std::nullopt},
      {"https://api.example.com/v1", "gpt-x", "k", true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both methods read just the members, so the record is filled directly without loading.
    Settings s;
    s.demo_model_base_url = c.base_url;
    s.demo_model_name = c.name;
    s.demo_model_api_key = c.key;
    EXPECT_EQ(s.demo_model_configured(), c.configured) << c.base_url << "|" << c.name;
    EXPECT_EQ(s.demo_model_seed_refusal(), c.refusal) << c.base_url << "|" << c.name;
  }
}

TEST(SettingsTest, ProcessEnvironmentMatchesNamesInAnyCase) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EnvLookup env = process_environment();
  EXPECT_EQ(env("PATH"), std::string(path));
  // A variable really spelled "path" would win as the exact match and could hold something else,
  // so the check is skipped then.
  if (std::getenv("path") == nullptr) {
    EXPECT_EQ(env("path"), std::string(path));
  }
  EXPECT_EQ(env("QUORVIA_SURELY_UNSET_VARIABLE_4711"), std::nullopt);
}

TEST(SettingsTest, LoopbackNames) {
  // The vector comparison covers order as well as content. The URL check reads the same list, so a
  // name added to it also widens what plain http may reach.
  EXPECT_EQ(loopback_host_names(), (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "[::1]"}));
}

}  // namespace
}  // namespace quorvia::config
