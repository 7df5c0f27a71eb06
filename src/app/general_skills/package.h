// The steps every import of a general skill ends in: a list of package files is cut down to the folder that holds
// SKILL.md, its text becomes the skill's instructions, its front matter gives defaults for name, slug,
// description and homepage, and the slug is checked or made unique in the tenant. Also the reading of uploaded
// packages (strict base64 of a ZIP archive or of one Markdown or text file) and of ZIP archives in general.
//
// Every refusal is an http::HttpError 400 with the text the workbench shows; nothing has been stored by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/bulk_text.h"
#include "app/common/json.h"
#include "app/db/session.h"
#include "app/general_skills/schema.h"

namespace quorvia::general_skills {

inline constexpr std::uint64_t kMaxClawhubPackageBytes = 100663296;  // 96 MiB
inline constexpr std::uint64_t kMaxClawhubFileBytes = 2097152;       // 2 MiB
inline constexpr std::size_t kMaxClawhubFiles = 240;
// A package path is written below a run folder: no part may be longer than a file name may be (NAME_MAX), and
// the whole path leaves the run folder's own path room within the system's limit (PATH_MAX 4096).
inline constexpr std::size_t kMaxPackagePathPartBytes = 255;
inline constexpr std::size_t kMaxPackagePathBytes = 3840;

inline constexpr std::string_view kPackageTooLarge = "General skill package is too large";
inline constexpr std::string_view kPackageNotZip = "General skill package is not a valid zip archive";
inline constexpr std::string_view kInvalidFilePath = "Invalid general skill file path: ";

// The text without its leading and trailing "/".
std::string trim_slashes(std::string_view text);
// A path whose last "/"-part is SKILL.md in any case.
bool is_skill_entrypoint(std::string_view path);
// A "/"-separated path with a part that is ".venv", "dist", "build", "__MACOSX", "node_modules" or ".git".
bool has_skipped_folder(std::string_view path);
// "text/markdown" for a path ending with ".md" (any case), else "text/plain".
std::string mime_guess(std::string_view path);
// File data as text: UTF-8, bad bytes replaced.
std::string decode_text(std::string_view data);

// The import side's path cleaning: backslashes become "/", trimmed, outer "/" removed, empty and "." parts
// dropped; no part left or a ".." part refuses with kInvalidFilePath and the path as given.
std::string clean_package_path(std::string_view path);

// The package rooted at the folder of its first SKILL.md (`_normalize_skill_files`): without files the trimmed
// Markdown is the one file SKILL.md. A package whose kept files cannot all be written side by side (a file "x"
// and a file "x/y", a part or a path over the limits above, a NUL) is refused with kInvalidFilePath and the
// path as given.
std::vector<GeneralSkillFile> normalize_skill_files(const std::vector<GeneralSkillFile>& files,
                                                    const std::optional<std::string>& markdown);
// The content of the first file named SKILL.md in any case, untrimmed; refuses when there is none or it is blank.
std::string skill_markdown_from_files(const std::vector<GeneralSkillFile>& files);
// The front matter as a flat object of texts and lists of texts.
Json parse_skill_metadata(std::string_view markdown);
// The first of the keys whose value is a non-blank text, trimmed.
std::optional<std::string> metadata_text(const Json& metadata, std::initializer_list<std::string_view> keys);

// The bytes of an uploaded package: trimmed, a data-URL prefix removed, strict base64, at most 96 MiB.
std::string decode_base64_payload(std::string_view text);
// The same for the upload route's text, decoded as it is read from the request body (it is used up): only the
// package's bytes are ever held whole.
std::string decode_base64_payload(json::BulkText& text);
// The last "/"-part of the uploaded name (backslashes count as "/"), trimmed; refuses an empty one.
std::string clean_source_filename(std::string_view name);
// The files of an upload by its (cleaned) file name's ending: a ZIP archive, or one Markdown or text file.
std::vector<GeneralSkillFile> files_from_upload(std::string_view filename, std::string data);

// The files of a ZIP archive rooted at the folder of its first SKILL.md, in archive order; with a subtree only
// SKILL.md files below that folder of a GitHub archive (whose first part is the archive's top folder) count.
// Entries over 2 MiB are skipped (by the size their header declares, without inflating them; one that inflates
// past 2 MiB all the same is stopped there), at most 240 files are taken, and more than 96 MiB inflated refuses
// the package. Any unsafe name in the archive refuses the import.
std::vector<GeneralSkillFile> files_from_zip(std::string data, std::string_view subtree = "");

std::string slugify(std::string_view text);
// The slugified base, or base-2, base-3, ... : the first that no general skill of the tenant has (committed
// rows and the session's own queued ones).
std::string unique_slug(db::Session& session, std::string_view tenant_id, std::string_view base);
void validate_slug(std::string_view slug);
// A display name from an import source when nothing better is known.
std::string source_name(std::string_view source);

}  // namespace quorvia::general_skills
