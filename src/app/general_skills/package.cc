/*
 * Turns an imported skill package into a checked list of files and derives slug, metadata and
 * display name from text. An upload's base64 goes through decode_base64_payload to bytes, which
 * files_from_upload either wraps as a single SKILL.md or passes to files_from_zip.
 * normalize_skill_files cleans, roots and checks a list of files, and the metadata functions work
 * on the Markdown it holds. Nothing is kept between calls; within one, PayloadReader holds state,
 * so its pieces must come in order and finish must follow the last. The refusals made here leave
 * through refuse as HTTP 400.
 */
#include "app/general_skills/package.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>
#include <utility>

#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/zip_reader.h"
#include "app/db/models/skills.h"
#include "app/http/errors.h"

namespace quorvia::general_skills {
namespace {

// Compared with whole path parts in exact case: "build/x" is skipped, "Build/x" and "builder/x"
// are not.
constexpr std::array<std::string_view, 6> kSkippedFolders = {".venv",    "dist",         "build",
                                                             "__MACOSX", "node_modules", ".git"};

// Being [[noreturn]], it lets a function such as files_from_upload end on a refusal, and code
// after a check may rely on the condition checked.
[[noreturn]] void refuse(std::string_view detail) { throw http::HttpError(400, std::string(detail)); }

// The length test must come first: with a suffix longer than the text the subtraction would wrap
// around and substr would throw.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text::iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::string last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::int64_t byte_size(std::string_view text) { return static_cast<std::int64_t>(text.size()); }

// Quotes of either kind removed from both ends, as many as there are.
std::string strip_quotes(std::string_view value) {
  // Each end is stripped on its own, so the quotes need not match: "a' gives a. A text of quotes
  // alone gives an empty one, as begin stops at end.
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && (value[begin] == '"' || value[begin] == '\'')) ++begin;
  while (end > begin && (value[end - 1] == '"' || value[end - 1] == '\'')) --end;
  return std::string(value.substr(begin, end - begin));
}

// Plain ASCII ranges, so the locale has no say and no byte of a multi-byte UTF-8 character passes.
bool is_slug_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Refuses a package whose files cannot all be written side by side below one folder, naming the path as given:
// a NUL, a part longer than a file name may be, a path longer than a run folder leaves room for, or a file
// below a path that is itself a file of the package ("x" and "x/y").
void refuse_unwritable_paths(const std::vector<GeneralSkillFile>& files, const std::vector<std::string_view>& given) {
  // Views into the strings of files, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> file_paths;
  for (const GeneralSkillFile& file : files) file_paths.insert(file.path);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    // given runs parallel to files: given[i] is the spelling the caller sent for files[i], before
    // cleaning and rooting.
    const auto unwritable = [&] { refuse(std::string(kInvalidFilePath) + std::string(given[i])); };
    if (path.size() > kMaxPackagePathBytes || path.find('\0') != std::string::npos) unwritable();
    std::size_t start = 0;
    // Each slash ends one part and also one ancestor folder. For "a/b/c" the set is asked for "a",
    // then "a/b"; a hit means a file sits where a folder is needed.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
      if (slash - start > kMaxPackagePathPartBytes || file_paths.contains(std::string_view(path).substr(0, slash))) {
        unwritable();
      }
      start = slash + 1;
    }
    // No slash follows the last part, so the loop has not measured it.
    if (path.size() - start > kMaxPackagePathPartBytes) unwritable();
  }
}

}  // namespace

// A text of slashes alone becomes empty, which files_from_zip takes as no subtree at all.
std::string trim_slashes(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == '/') ++begin;
  while (end > begin && text[end - 1] == '/') --end;
  return std::string(text.substr(begin, end - begin));
}

// A path ending in "/" has an empty last part, so a folder entry named SKILL.md does not count.
bool is_skill_entrypoint(std::string_view path) { return text::ascii_lower(last_part(path)) == "skill.md"; }

// The last part is compared too, so a file that is itself called "dist" counts as skipped.
bool has_skipped_folder(std::string_view path) {
  for (const std::string& part : text::split(path, "/")) {
    if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), part) != kSkippedFolders.end()) return true;
  }
  return false;
}

std::string mime_guess(std::string_view path) {
  return ends_with_ci(path, ".md") ? std::string(kMarkdownMimeType) : std::string("text/plain");
}

std::string decode_text(std::string_view data) {
  // Most package files are plain ASCII: those need no character-by-character pass.
  const bool ascii =
      std::none_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return ascii ? std::string(data) : text::sanitize_utf8(data);
}

std::string clean_package_path(std::string_view path) {
  // Backslashes are turned before the split, so that "a\..\b" shows its ".." part below instead of
  // passing as one odd name.
  const std::string slashed = text::trim(text::replace_all(path, "\\", "/"));
  std::vector<std::string> parts;
  for (std::string& part : text::split(slashed, "/")) {
    // Dropping empty parts also makes an absolute path relative: "/skill.MD/" becomes "skill.MD".
    if (part.empty() || part == ".") continue;
    // A ".." is refused, not resolved, even where the result would stay inside the package, as in
    // "a/../b".
    if (part == "..") refuse(std::string(kInvalidFilePath) + std::string(path));
    parts.push_back(std::move(part));
  }
  if (parts.empty()) refuse(std::string(kInvalidFilePath) + std::string(path));
  return text::join(parts, "/");
}

std::vector<GeneralSkillFile> normalize_skill_files(const std::vector<GeneralSkillFile>& files,
                                                    const std::optional<std::string>& markdown) {
  // The Markdown counts only when there are no files; beside a file list it is ignored.
  if (files.empty()) {
    const std::string trimmed = markdown ? text::trim(*markdown) : std::string();
    if (trimmed.empty()) refuse("General skill markdown cannot be empty");
    GeneralSkillFile file;
    file.path = std::string(kSkillEntrypoint);
    file.content = trimmed;
    file.size = byte_size(trimmed);
    return {file};
  }
  std::vector<GeneralSkillFile> cleaned;
  cleaned.reserve(files.size());
  for (const GeneralSkillFile& given : files) {
    GeneralSkillFile file = given;
    file.path = clean_package_path(given.path);
    // A size that came with the file is kept; an unset one is filled with the content's length in
    // bytes.
    if (!file.size) file.size = byte_size(file.content);
    cleaned.push_back(std::move(file));
  }
  // First in list order, not the one nearest the top: with "a/b/SKILL.md" listed before "SKILL.md"
  // the package is rooted at "a/b".
  auto root = std::find_if(cleaned.begin(), cleaned.end(),
                           [](const GeneralSkillFile& file) { return is_skill_entrypoint(file.path); });
  if (root == cleaned.end()) refuse("General skill folder must contain SKILL.md");
  // Rooted at the folder of the root file (all files kept when it lies at the top).
  const std::size_t slash = root->path.rfind('/');
  // A copy, because the loop below cuts and moves the very path it comes from. "pkg/SKILL.md"
  // gives "pkg/", and the slash at its end keeps "pkg2/x" out.
  const std::string prefix = slash == std::string::npos ? std::string() : root->path.substr(0, slash + 1);
  std::vector<GeneralSkillFile> rooted;
  std::vector<std::string_view> given_paths;
  // Goes by index since cleaned[i] still matches files[i] here; rooted may be shorter, which is
  // why given_paths is filled alongside it.
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    GeneralSkillFile& file = cleaned[i];
    if (!prefix.empty()) {
      // Files outside the root folder are left out without a refusal.
      if (file.path.size() <= prefix.size() || file.path.compare(0, prefix.size(), prefix) != 0) continue;
      file.path.erase(0, prefix.size());
    }
    rooted.push_back(std::move(file));
    // A view into the caller's list, which outlives this call; cleaned no longer has the original
    // spelling.
    given_paths.push_back(files[i].path);
  }
  // Checked only after rooting, so the limits apply to the paths returned, and a clash among files
  // that were left out does not refuse the package.
  refuse_unwritable_paths(rooted, given_paths);
  return rooted;
}

// On a list from normalize_skill_files this finds the file the package was rooted at, since
// rooting keeps the order.
std::string skill_markdown_from_files(const std::vector<GeneralSkillFile>& files) {
  auto root = std::find_if(files.begin(), files.end(),
                           [](const GeneralSkillFile& file) { return is_skill_entrypoint(file.path); });
  if (root == files.end() || text::is_blank(root->content)) refuse("General skill SKILL.md cannot be empty");
  return root->content;
}

// Reads line by line, not as full YAML: indentation is ignored, so a nested key lands at the top
// level, and a repeated key keeps its last value. Without a closing "---" the reading goes on to
// the end of the text.
Json parse_skill_metadata(std::string_view markdown) {
  Json metadata = Json::object();
  std::vector<std::string> lines = text::split(text::replace_all(markdown, "\r\n", "\n"), "\n");
  // Front matter has to open on the very first line; after a blank line, "---" is ordinary text
  // and the result stays an empty object.
  if (lines.empty() || text::trim(lines.front()) != "---") return metadata;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string line = text::trim(lines[i]);
    if (line == "---") break;
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon separates, so "time: 10:30" keeps "10:30" as its value.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = text::trim(line.substr(0, colon));
    if (key.empty()) continue;
    const std::string value = strip_quotes(text::trim(line.substr(colon + 1)));
    // Quotes are already gone here, so a quoted "[a, b]" is read as a list too. The length test
    // guards front() and back() against an empty value.
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      Json items = Json::array();
      for (const std::string& item : text::split(value.substr(1, value.size() - 2), ",")) {
        const std::string cleaned = strip_quotes(text::trim(item));
        // Drops what a trailing comma leaves: "[a, 'b', ]" gives two items.
        if (!cleaned.empty()) items.push_back(cleaned);
      }
      metadata[key] = std::move(items);
    } else {
      metadata[key] = value;
    }
  }
  return metadata;
}

// The order of the keys is their priority. A blank text, a list or a missing key does not end the
// search; the next key is tried.
std::optional<std::string> metadata_text(const Json& metadata, std::initializer_list<std::string_view> keys) {
  if (!metadata.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = metadata.find(std::string(key));
    if (it != metadata.end() && it->is_string() && !text::is_blank(it->get<std::string>())) {
      return text::trim(it->get<std::string>());
    }
  }
  return std::nullopt;
}

std::string decode_base64_payload(std::string_view text_in) {
  // Views, not copies: the text may be the base64 of a package of 96 MiB.
  std::string_view content = text::trim_view(text_in);
  if (content.empty()) refuse("Uploaded skill package content is required");
  const std::size_t comma = content.find(',');
  // Lowers only the head, as the five characters of "data:" decide and the rest may be huge. The
  // media type is not looked at: "data:," followed by base64 is decoded as well.
  if (comma != std::string_view::npos && text::ascii_lower(text::head(content, 80)).rfind("data:", 0) == 0) {
    content.remove_prefix(comma + 1);
  }
  std::optional<std::string> bytes = enc::base64_decode_strict(content);
  // Also catches a "data:" text without a comma: it is left whole above, and ":" is no base64
  // character.
  if (!bytes) refuse("Uploaded skill package content is not valid base64");
  if (bytes->empty()) refuse("Uploaded skill package is empty");
  if (bytes->size() > kMaxClawhubPackageBytes) refuse("Uploaded skill package is too large");
  return *std::move(bytes);
}

namespace {

// The white space the trim of an upload's text takes that a text in a body's pieces can hold (ASCII).
bool is_ascii_space(char c) {
  return static_cast<unsigned char>(c) < 0x80 && text::is_space(static_cast<unsigned char>(c));
}

// What is left of an upload's text after its leading white space and a data-URL prefix, streamed to the decoder:
// white space at the end is dropped, any elsewhere fails the decoding as the strict rules do.
class PayloadReader {
 public:
  explicit PayloadReader(std::string& out) : out_(out) {}

  // Takes pieces cut anywhere and returns false once the text cannot be valid. The phases only
  // move forward: kLead gathers the first five characters, kPrefix drops everything up to the
  // comma, kBody decodes.
  bool read(std::string_view chars) {
    if (phase_ == Phase::kLead) {
      while (!chars.empty() && is_ascii_space(chars.front()) && lead_.empty()) chars.remove_prefix(1);
      // Takes only what the lead still lacks: from "da" and then "ta:text/plain," it holds two
      // characters, then three more, and the rest goes on to the prefix phase.
      const std::size_t take = std::min(chars.size(), kLead - lead_.size());
      lead_ += chars.substr(0, take);
      chars.remove_prefix(take);
      // Not yet decidable. A text shorter than five characters stays in this phase until finish
      // feeds it.
      if (lead_.size() < kLead) return true;
      phase_ = text::ascii_lower(lead_) == "data:" ? Phase::kPrefix : Phase::kBody;
      // The five characters held back were base64 after all and have to reach the decoder before
      // the rest of this piece.
      if (phase_ == Phase::kBody && !feed(lead_)) return false;
    }
    if (phase_ == Phase::kPrefix) {
      const std::size_t comma = chars.find(',');
      if (comma == std::string_view::npos) return true;
      chars.remove_prefix(comma + 1);
      phase_ = Phase::kBody;
    }
    return feed(chars);
  }

  // False when the text is no strict base64; `seen` tells whether it held anything but white space.
  bool finish(bool& seen) {
    // Leading white space never enters lead_, so anything in it means the text was not blank.
    seen = !lead_.empty();
    if (phase_ == Phase::kLead && !feed(lead_)) return false;
    if (phase_ == Phase::kPrefix) return false;  // "data:" with no comma: decoded as it is, ':' is no base64
    // Fails on an incomplete last group, such as "IyBoaQ" without its padding.
    return decoder_.finish();
  }
  bool over() const { return over_; }

 private:
  static constexpr std::size_t kLead = 5;  // "data:"
  enum class Phase { kLead, kPrefix, kBody };

  // White space at the end of a piece is held back, since only the next piece tells whether it
  // ends the text. "IyBo\n" is decoded as "IyBo" and sets blank_pending_; a following "aQ==" then
  // fails, while more white space passes.
  bool feed(std::string_view chars) {
    // This set has to agree with what the other overload trims, or the two would accept different
    // texts.
    const std::size_t last = chars.find_last_not_of(" \t\n\v\f\r\x1c\x1d\x1e\x1f");
    if (last == std::string_view::npos) {
      blank_pending_ = blank_pending_ || !chars.empty();
      return true;
    }
    if (blank_pending_) return false;  // white space inside the text
    blank_pending_ = last + 1 < chars.size();
    std::string bytes;
    if (!decoder_.update(chars.substr(0, last + 1), bytes)) return false;
    // The subtraction cannot wrap, as out_ grows only by bytes that fit. With 100663290 bytes
    // held, 6 more fit and 7 set over_. Decoding goes on without storing, so bad base64 later in
    // the text is still found.
    over_ = over_ || bytes.size() > kMaxClawhubPackageBytes - out_.size();
    if (!over_) out_ += bytes;
    return true;
  }

  // The caller's string, which must outlive the reader.
  std::string& out_;
  Phase phase_ = Phase::kLead;
  std::string lead_;
  // White space came after the last decoded character; valid only if nothing else follows.
  bool blank_pending_ = false;
  bool over_ = false;
  enc::Base64StrictDecoder decoder_;
};

}  // namespace

std::string decode_base64_payload(json::BulkText& text) {
  if (!text.in_pieces()) return decode_base64_payload(std::string_view(text.take()));
  std::string out;
  PayloadReader reader(out);
  bool valid = true;
  text.consume([&](std::string_view chars) { return valid = reader.read(chars); });
  bool seen = false;
  // finish stands first so that it runs even after a failed read. With the operands swapped, seen
  // would stay false and malformed base64 would be refused as missing content.
  valid = reader.finish(seen) && valid;
  if (!seen) refuse("Uploaded skill package content is required");
  // Comes before the size check, as in the other overload, so a text both malformed and too long
  // is called invalid.
  if (!valid) refuse("Uploaded skill package content is not valid base64");
  if (out.empty()) refuse("Uploaded skill package is empty");
  if (reader.over()) refuse("Uploaded skill package is too large");
  return out;
}

std::string clean_source_filename(std::string_view name) {
  // Trimmed twice: the outer trim takes white space around the whole path, the second what the cut
  // lays bare, as in "dir/ a.txt".
  const std::string cleaned = text::trim(last_part(text::trim(text::replace_all(name, "\\", "/"))));
  if (cleaned.empty()) refuse("Uploaded skill package filename is required");
  return cleaned;
}

// The name's ending alone decides how the data is read; the bytes are not examined to choose.
std::vector<GeneralSkillFile> files_from_upload(std::string_view filename, std::string data) {
  if (ends_with_ci(filename, ".zip")) return files_from_zip(std::move(data));
  if (ends_with_ci(filename, ".md") || ends_with_ci(filename, ".markdown") || ends_with_ci(filename, ".txt")) {
    GeneralSkillFile file;
    file.path = std::string(kSkillEntrypoint);
    file.content = decode_text(data);
    // Counts the bytes as uploaded, not the decoded text: "# n\xff" has size 4, while its content
    // is 6 bytes once the bad byte is replaced.
    file.size = byte_size(data);
    // Guessed from the uploaded name, not from the path SKILL.md, so "notes.txt" stays
    // "text/plain".
    file.mime_type = mime_guess(filename);
    return {file};
  }
  refuse("Uploaded skill package must be a .zip or Markdown file");
}

namespace {

// Whether a SKILL.md name of a GitHub archive lies in the subtree: dropping one or more leading parts (the
// archive's top folder at least) gives the subtree or a path below it.
bool candidate_in_subtree(const std::string& name, const std::string& subtree) {
  const std::vector<std::string> parts = text::split(name, "/");
  // Starts at 1 to drop the archive's top folder. For the subtree "skills/b",
  // "repo-main/skills/b/SKILL.md" leaves "skills/b/SKILL.md", which matches.
  for (std::size_t drop = 1; drop < parts.size(); ++drop) {
    const std::string rest = text::join(std::vector<std::string>(parts.begin() + drop, parts.end()), "/");
    // Equality covers a subtree that names the SKILL.md file itself; the added "/" keeps
    // "skills/b2" from matching "skills/b".
    if (rest == subtree || rest.rfind(subtree + "/", 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<GeneralSkillFile> files_from_zip(std::string data, std::string_view subtree_in) {
  // Optional so that it can be built inside the try block and still be used after it.
  std::optional<zip::ZipReader> reader;
  try {
    // The entry limit here is the whole package's; the 2 MiB for a single file is given to read_at
    // below.
    reader.emplace(std::move(data), zip::ZipLimits{.max_total_bytes = kMaxClawhubPackageBytes,
                                                   .max_entry_bytes = kMaxClawhubPackageBytes,
                                                   .max_entries = 100000,
                                                   .refuse_control_characters = true});
  } catch (const zip::ZipError& e) {
    if (e.kind() == zip::ZipError::Kind::kUnsafeName) refuse(std::string(kInvalidFilePath) + e.entry_name());
    if (e.kind() == zip::ZipError::Kind::kTooLarge) refuse(kPackageTooLarge);
    refuse(kPackageNotZip);
  }
  const std::vector<std::string>& names = reader->names();
  const std::string subtree = trim_slashes(subtree_in);

  // Unset means no SKILL.md was found; an empty text means it lies at the top of the archive.
  std::optional<std::string> root;
  for (const std::string& name : names) {
    if (name.empty() || name.back() == '/' || has_skipped_folder(name) || !is_skill_entrypoint(name)) continue;
    if (!subtree.empty() && !candidate_in_subtree(name, subtree)) continue;
    const std::size_t slash = name.rfind('/');
    root = slash == std::string::npos ? std::string() : name.substr(0, slash);
    break;
  }
  if (!root) refuse("Package does not contain SKILL.md");
  const std::string prefix = root->empty() ? std::string() : *root + "/";

  std::vector<GeneralSkillFile> files;
  // The index is the entry's position, which read_at needs. The cap counts files taken, so skipped
  // entries do not use it up.
  for (std::size_t i = 0; i < names.size() && files.size() < kMaxClawhubFiles; ++i) {
    const std::string& name = names[i];
    if (name.empty() || name.back() == '/' || has_skipped_folder(name)) continue;
    // An empty prefix matches every name, so a root at the top keeps the whole archive.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string relative = name.substr(prefix.size());
    if (relative.empty()) continue;
    std::optional<std::string> bytes;
    try {
      bytes = reader->read_at(i, kMaxClawhubFileBytes);
    } catch (const zip::ZipError& e) {
      // Raised for the package's total; a single file over its own limit comes back without bytes
      // instead.
      if (e.kind() == zip::ZipError::Kind::kTooLarge) refuse(kPackageTooLarge);
      refuse(kPackageNotZip);
    }
    // An entry over the file limit is left out and the import goes on.
    if (!bytes) continue;
    GeneralSkillFile file;
    // Must come before the next line, which moves relative away.
    file.mime_type = mime_guess(relative);
    file.path = std::move(relative);
    file.size = byte_size(*bytes);
    file.content = decode_text(*bytes);
    files.push_back(std::move(file));
  }
  return files;
}

std::string slugify(std::string_view text_in) {
  const std::string lowered = text::ascii_lower(text::trim(text_in));
  std::string out;
  // Makes a run of other characters one "-": "Ab.Cd!!ef" gives "ab-cd-ef". Hyphens in the input
  // are slug characters themselves and are not folded, so "b--c" stays.
  bool in_run = false;
  for (unsigned char c : lowered) {
    if (is_slug_character(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && (out[begin] == '-' || out[begin] == '_')) ++begin;
  while (end > begin && (out[end - 1] == '-' || out[end - 1] == '_')) --end;
  out = out.substr(begin, end - begin);
  // Reached by text with no ASCII letter or digit: its bytes shrink to one "-", which the trimming
  // removes.
  return out.empty() ? std::string("general-skill") : out;
}

std::string unique_slug(db::Session& session, std::string_view tenant_id, std::string_view base) {
  const std::string slug = slugify(base);
  const auto taken = [&](const std::string& candidate) {
    return session.query<db::GeneralSkill>()
        .where("tenant_id", std::string(tenant_id))
        .where("slug", candidate)
        .exists();
  };
  if (!taken(slug)) return slug;
  // Counts from 2, the bare slug being the first. With "weather" and "weather-2" taken, the third
  // query finds "weather-3" free.
  for (int n = 2;; ++n) {
    std::string candidate = slug + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// Refuses a slug where slugify would rewrite it.
void validate_slug(std::string_view slug) {
  if (slug.find('/') != std::string_view::npos) refuse("General skill slug cannot contain spaces or slashes");
  // Goes by code points, not bytes, so that white space outside ASCII such as U+3000 is found.
  for (char32_t cp : text::to_u32(slug)) {
    if (text::is_space(cp)) refuse("General skill slug cannot contain spaces or slashes");
  }
}

std::string source_name(std::string_view source_in) {
  std::string path(source_in);
  // A scheme is letters, digits, "+", "-" and "." after a first letter, then ":".
  const std::size_t colon = path.find(':');
  // The colon must not come first and the text must start with a letter; the loop then clears the
  // flag at the first character a scheme cannot have, such as the "/" in "dir/a:b".
  bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(path[0]));
  for (std::size_t i = 0; has_scheme && i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') has_scheme = false;
  }
  if (has_scheme) {
    std::string rest = path.substr(colon + 1);
    if (rest.rfind("//", 0) == 0) {
      const std::size_t slash = rest.find('/', 2);
      // Skips the host, so "//host/pkgs/weather.zip" goes on as "/pkgs/weather.zip". With no path
      // after it the rest is empty and the fallback name is used, never the host.
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    // Query and fragment are cut only from a source with a scheme; in a plain path "?" and "#"
    // belong to the name.
    const std::size_t cut = rest.find_first_of("?#");
    path = cut == std::string::npos ? rest : rest.substr(0, cut);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string name = last_part(path);
  const auto drop_suffix = [&](std::string_view suffix) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
    }
  };
  // Each ending is dropped once, in this order and in exact case: "a.md.zip" becomes "a", but
  // "a.zip.md" becomes "a.zip".
  drop_suffix(".zip");
  drop_suffix(".md");
  // A source that starts with "upload:" has lost it as a scheme by now; this one handles it in a
  // later part, as in "dir/upload:x".
  if (name.rfind("upload:", 0) == 0) name = name.substr(7);
  return name.empty() ? std::string("开源平台通用技能") : name;
}

}  // namespace quorvia::general_skills
