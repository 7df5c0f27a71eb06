/*
 * Turns loosely shaped JSON and stored skill rows into the values the general-skill code works
 * with, mostly by falling back to a default instead of failing. A stored package becomes a file
 * list in two ways: the run view passes paths through clean_run_path, the API view reads entries
 * with rec::from_json, and both use entrypoint_file when no entry is left. Plan answers go through
 * read_execution_plan, which settles the runtime word even when the answer is invalid. The
 * functions keep no state between calls; the only shared data are the four constant contracts.
 */
#include "app/general_skills/schema.h"

#include <initializer_list>
#include <utility>

#include "app/common/text.h"

namespace quorvia::general_skills {

namespace {

// Keys go in one by one in list order, and that is the order the contract is written in, so moving
// an entry changes the text sent.
Json contract(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Json out = Json::object();
  for (const auto& [key, hint] : entries) out[key] = hint;
  return out;
}

// Case and surrounding blanks do not matter: " False " becomes "false" and matches. A blank text
// trims to "" and so counts as false too, while a word outside the list, such as "none", does not.
bool reads_as_false_word(std::string_view value) {
  const std::string word = text::ascii_lower(text::trim(value));
  for (const char* no : {"", "false", "0", "no", "off", "f", "n"}) {
    if (word == no) return true;
  }
  return false;
}

GeneralSkillFile entrypoint_file(const db::GeneralSkill& skill) {
  GeneralSkillFile file;
  file.path = std::string(kSkillEntrypoint);
  file.content = skill.skill_markdown;
  file.size = static_cast<std::int64_t>(skill.skill_markdown.size());
  return file;
}

// Accepts an integer or a float with a whole value: 12.0 gives 12, while 12.5 and the text "12"
// give nullopt, which makes the caller measure the content instead.
std::optional<std::int64_t> stored_size(const Json& entry) {
  const auto it = entry.find("size");
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The bound stays just below the largest int64 (about 9.223e18), because casting a double
    // outside the target range is undefined behaviour.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A missing key and a value of another type look the same to the caller, but an empty text is
// returned as a text.
std::optional<std::string> stored_text(const Json& entry, std::string_view key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


}  // namespace

// The keys match the names GeneralSkillSelection reads, so a key renamed in one place must be
// renamed in the other. Like the other contracts it is built during static initialisation, so
// static initialisers in other source files cannot count on it being ready.
const Json kGeneralSkillSelectionOutput = contract({
    {"use_general_skill", "boolean"},
    {"selected_slug", "string?"},
    {"use_knowledge", "boolean"},
    {"knowledge_query", "string?"},
    {"confidence", "number"},
    {"reason", "string?"},
});

const Json kGeneralSkillPlanOutput = contract({
    {"code", "string"},
    {"runtime", "bash | python"},
    {"rationale", "string?"},
    {"expected_output", "string?"},
});

const Json kGeneralSkillReviewOutput = contract({
    {"result_sufficient", "boolean"},
    {"needs_retry", "boolean"},
    {"terminal", "boolean"},
    {"reason", "string"},
    {"repair_hint", "string?"},
});

const Json kGeneralSkillReplyOutput = contract({{"reply", "string"}});

std::string truncate_output(std::string_view text, std::size_t limit) {
  if (text::length(text) <= limit) return std::string(text);
  // The marker comes on top of the limit: 20001 characters with the default limit give 20000 plus
  // the marker's 15, so 20015.
  return text::head(text, limit) + std::string(kOutputTruncatedMarker);
}

std::optional<std::string> scope_agent_id(const Json& agent_id) {
  if (!agent_id.is_string()) return std::nullopt;
  const std::string& value = agent_id.get_ref<const std::string&>();
  if (text::is_blank(value)) return std::nullopt;
  // Blankness is only a test here; a text with surrounding blanks is returned untrimmed.
  return value;
}

bool detail::BlankTextClearer::is_blank(std::string_view text) { return text::is_blank(text); }

bool result_succeeded(const Json& structured_result) {
  if (!structured_result.is_object()) return true;
  const auto it = structured_result.find("success");
  // An explicit null is treated like a missing key, so it does not mark a failure.
  if (it == structured_result.end() || it->is_null()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) return !reads_as_false_word(it->get_ref<const std::string&>());
  // Arrays and objects are left at this point, and an empty one counts as failure: [] is false,
  // [0] is true.
  return !it->empty();
}

std::string normalize_runtime(std::string_view runtime) {
  const std::string word = text::ascii_lower(text::trim(runtime));
  if (word == "sh" || word == "bash" || word == "shell") return "bash";
  return "python";
}

bool read_execution_plan(const Json& answer, GeneralSkillExecutionPlan& plan,
                         std::vector<rec::ValidationIssue>& issues) {
  Json input = answer;
  if (input.is_object()) {
    const auto it = input.find("runtime");
    // Without the key the read leaves a fresh plan at its default "python", so a runtime of null
    // or 3 does not make the whole answer invalid.
    if (it != input.end() && !it->is_string()) input.erase(it);
  }
  const bool ok = rec::from_json(std::move(input), plan, issues);
  // Runs after a failed read as well, so the runtime is "bash" or "python" whatever is returned.
  plan.runtime = normalize_runtime(plan.runtime);
  return ok;
}

std::optional<std::string> clean_run_path(std::string_view path) {
  std::string cleaned = text::trim(text::replace_all(path, "\\", "/"));
  std::vector<std::string> kept;
  // "./a//b/" splits into ".", "a", "", "b", "" and joins back as "a/b". A leading "/" yields an
  // empty part too, which makes an absolute path relative. Blanks inside the path, as in "a/ b",
  // stay.
  for (std::string& part : text::split(cleaned, "/")) {
    if (part.empty() || part == ".") continue;
    // The whole path is refused rather than resolved, so "docs/../up.md" is dropped although it
    // would stay inside the package.
    if (part == "..") return std::nullopt;
    kept.push_back(std::move(part));
  }
  if (kept.empty()) return std::nullopt;
  return text::join(kept, "/");
}

std::vector<GeneralSkillFile> run_package_files(const db::GeneralSkill& skill) {
  std::vector<GeneralSkillFile> files;
  if (skill.skill_files_json.is_array()) {
    for (const Json& entry : skill.skill_files_json) {
      if (!entry.is_object()) continue;
      const std::optional<std::string> raw_path = stored_text(entry, "path");
      if (!raw_path) continue;
      std::optional<std::string> path = clean_run_path(*raw_path);
      if (!path) continue;
      GeneralSkillFile file;
      file.path = std::move(*path);
      file.content = stored_text(entry, "content").value_or("");
      // Needs the content set above, since its byte length is the fallback. A stored size wins
      // even when it differs from the content's length.
      file.size = stored_size(entry).value_or(static_cast<std::int64_t>(file.content.size()));
      file.mime_type = stored_text(entry, "mime_type");
      files.push_back(std::move(file));
    }
  }
  // Covers a list that is missing, empty or not an array as well as one whose entries were all
  // skipped.
  if (files.empty()) {
    GeneralSkillFile file = entrypoint_file(skill);
    file.mime_type = std::string(kMarkdownMimeType);
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<GeneralSkillFile> read_package_files(const db::GeneralSkill& skill) {
  std::vector<GeneralSkillFile> files;
  if (skill.skill_files_json.is_array()) {
    for (const Json& entry : skill.skill_files_json) {
      GeneralSkillFile file;
      // The issues are collected per entry and then dropped; a bad entry is left out without a
      // report.
      std::vector<rec::ValidationIssue> issues;
      if (rec::from_json(entry, file, issues)) files.push_back(std::move(file));
    }
  }
  if (files.empty()) files.push_back(entrypoint_file(skill));
  return files;
}

GeneralSkillRead general_skill_read(const db::GeneralSkill& skill, std::optional<std::string> status) {
  GeneralSkillRead read;
  read.id = skill.id;
  read.tenant_id = skill.tenant_id;
  read.slug = skill.slug;
  read.name = skill.name;
  read.description = skill.description;
  read.homepage = skill.homepage;
  read.skill_markdown = skill.skill_markdown;
  read.skill_files = read_package_files(skill);
  read.metadata = json::object_or_empty(skill.metadata_json);
  read.status = status ? std::move(*status) : skill.status;
  read.permissions = json::object_or_empty(skill.permissions_json);
  read.runtime_config = json::object_or_empty(skill.runtime_config_json);
  read.created_at = skill.created_at;
  read.updated_at = skill.updated_at;
  return read;
}

Json trace_item(std::string_view phase, std::string message, const Json& extra) {
  Json item = Json::object();
  item["phase"] = phase;
  item["message"] = std::move(message);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // Assigning these would overwrite the two values set above, since item[key] replaces the
      // value of an existing key.
      if (it.key() == "phase" || it.key() == "message") continue;
      item[it.key()] = it.value();
    }
  }
  return item;
}

}  // namespace quorvia::general_skills
