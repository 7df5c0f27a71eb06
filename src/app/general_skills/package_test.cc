// Package import steps: normalising file lists, front matter, slugs, source names, strict base64 uploads and ZIP
// archives made by python's zipfile (some with a patched central directory).
#include "app/general_skills/package.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/bulk_text.h"
#include "app/common/encoding.h"
#include "app/http/errors.h"
#include "app/testing/general_skill_packages.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::general_skills {
namespace {

using testing::make_zip;
using testing::TempDir;

// Gives the refusal's text or "<accepted>", so one comparison checks both that a call refused and
// why. Another type of exception is not caught and fails the test.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.detail();
  }
  return "<accepted>";
}

// Leaves size and mime_type unset, which lets the tests see what normalising fills in.
GeneralSkillFile file(std::string path, std::string content = "x") {
  GeneralSkillFile f;
  f.path = std::move(path);
  f.content = std::move(content);
  return f;
}

std::vector<std::string> paths(const std::vector<GeneralSkillFile>& files) {
  std::vector<std::string> out;
  for (const GeneralSkillFile& f : files) out.push_back(f.path);
  return out;
}

TEST(GeneralSkillPackageTest, NormalisingRootsThePackageAtItsFirstSkillFile) {
  const std::vector<GeneralSkillFile> rooted =
      normalize_skill_files({file("pkg/SKILL.md", "# a"), file("other/x.txt"), file("pkg\\sub/./run.py"), file("pkg")},
                            std::string("ignored"));
  // "pkg\\sub/./run.py" is cleaned to "pkg/sub/run.py" before rooting. The file "pkg" would clash
  // with the folder of that name, but it lies outside the root and is dropped before clashes are
  // looked for.
  EXPECT_EQ(paths(rooted), (std::vector<std::string>{"SKILL.md", "sub/run.py"}));
  EXPECT_EQ(rooted[0].size, 3);

  // The root file lies at the top once its slashes are gone, so "a.txt" stays although it comes
  // first, and the entry file keeps its own spelling.
  const std::vector<GeneralSkillFile> top = normalize_skill_files({file("a.txt"), file("/skill.MD/")}, std::nullopt);
  EXPECT_EQ(paths(top), (std::vector<std::string>{"a.txt", "skill.MD"}));

  const std::vector<GeneralSkillFile> markdown_only = normalize_skill_files({}, std::string("  # hi \n"));
  ASSERT_EQ(markdown_only.size(), 1u);
  EXPECT_EQ(markdown_only[0].content, "# hi");
  // Neither is a type guessed on the Markdown-only route.
  EXPECT_EQ(markdown_only[0].mime_type, std::nullopt);
}

TEST(GeneralSkillPackageTest, NormalisingRefusals) {
  EXPECT_EQ(refusal([] { normalize_skill_files({}, std::string(" \n ")); }), "General skill markdown cannot be empty");
  EXPECT_EQ(refusal([] { normalize_skill_files({file("a.txt")}, std::nullopt); }),
            "General skill folder must contain SKILL.md");
  EXPECT_EQ(refusal([] {
              normalize_skill_files({file("SKILL.md"), file("a/../../x")}, std::nullopt);
            }),
            "Invalid general skill file path: a/../../x");
  // Only white space, slashes and "." are left, so no part remains. The refusal repeats the path
  // untrimmed, hence the two spaces after the colon.
  EXPECT_EQ(refusal([] {
              normalize_skill_files({file("SKILL.md"), file(" /./ ")}, std::nullopt);
            }),
            "Invalid general skill file path:  /./ ");
  // Called directly, because normalising looks only at the paths of listed files and would let the
  // blank content through.
  EXPECT_EQ(refusal([] { skill_markdown_from_files({file("SKILL.md", " \n")}); }),
            "General skill SKILL.md cannot be empty");
}

TEST(GeneralSkillPackageTest, FrontMatterReadsFlatKeysAndLists) {
  const Json meta = parse_skill_metadata(
      "---\nname: 'Weather'\ntags: [a, 'b', ]\n# note\nnested:\n  slug: \"deep\"\n: empty\nplain line\n---\nbody: no");
  // The value of "nested" is empty and its indented child becomes a key of its own. The line
  // without a key, the one without a colon and everything after the closing "---" leave no trace.
  EXPECT_EQ(meta, (Json{{"name", "Weather"}, {"tags", Json::array({"a", "b"})}, {"nested", ""}, {"slug", "deep"}}));
  EXPECT_EQ(parse_skill_metadata("# no front matter\nname: x"), Json::object());
  EXPECT_EQ(parse_skill_metadata("---\nname: open to the end"), (Json{{"name", "open to the end"}}));
  // The blank "name" is passed over and the next key's text comes back trimmed.
  EXPECT_EQ(metadata_text(Json{{"name", "  "}, {"title", " T "}}, {"name", "title"}), "T");
  // A list is no text, even with a single item.
  EXPECT_EQ(metadata_text(Json{{"name", Json::array({"x"})}}, {"name"}), std::nullopt);
}

TEST(GeneralSkillPackageTest, SlugsAndSourceNames) {
  struct Case {
    const char* text;
    const char* slug;
  };
  // The cases cover lowering with trimming, a text with no usable character, inner underscores and
  // hyphens that stay while outer underscores go, and runs folded to one hyphen.
  for (const Case& c : std::vector<Case>{{" Weather Report ", "weather-report"},
                                         {"天气", "general-skill"},
                                         {"_a__b--c_", "a__b--c"},
                                         {"Ab.Cd!!ef", "ab-cd-ef"}}) {
    EXPECT_EQ(slugify(c.text), c.slug) << c.text;
  }
  EXPECT_EQ(refusal([] { validate_slug("a b"); }), "General skill slug cannot contain spaces or slashes");
  EXPECT_EQ(refusal([] { validate_slug("a/b"); }), "General skill slug cannot contain spaces or slashes");
  // U+3000 takes three bytes in UTF-8, none of them an ASCII space, so only a check by code points
  // refuses it.
  EXPECT_EQ(refusal([] { validate_slug("a\u3000b"); }), "General skill slug cannot contain spaces or slashes");
  EXPECT_EQ(refusal([] { validate_slug("ok-slug"); }), "<accepted>");

  struct Name {
    const char* source;
    const char* name;
  };
  // The sources take different ways: "upload:" read as a scheme, a host and query cut off, a
  // trailing slash, a URL with no path that falls back to the fixed name, and a bare file name.
  for (const Name& c : std::vector<Name>{{"upload:notes.md", "notes"},
                                         {"https://example.com/pkgs/weather.zip?x=1", "weather"},
                                         {"owner/repo/", "repo"},
                                         {"https://example.com/", "开源平台通用技能"},
                                         {"weather.md", "weather"}}) {
    EXPECT_EQ(source_name(c.source), c.name) << c.source;
  }
}

TEST(GeneralSkillPackageTest, UniqueSlugCountsUpFromTheTakenOne) {
  testing::TempDatabase database{testing::DbSchema::kInitialized};
  db::Session s = database.db.session();
  // Both the plain slug and its first numbered form are taken, so the count has to go past 2.
  for (const char* slug : {"weather", "weather-2"}) {
    db::GeneralSkill row;
    row.tenant_id = "t1";
    row.slug = slug;
    row.name = slug;
    s.insert(row);
  }
  s.commit();
  EXPECT_EQ(unique_slug(s, "t1", "Weather"), "weather-3");
  // The rows belong to "t1"; another tenant still gets the plain slug.
  EXPECT_EQ(unique_slug(s, "t2", "weather"), "weather");
}

// The package text read where a request body holds it decodes and refuses as the whole text does, wherever the
// body's pieces are cut.
TEST(GeneralSkillPackageTest, ATextReadFromTheBodysPiecesDecodesAsTheWholeText) {
  // This is "IyBoaQ==", so the broken variants below differ from it only by a line break, a space
  // or the missing padding.
  const std::string hi = enc::base64_encode("# hi");
  // Besides valid texts these hold white space at either end and inside, prefixes with and without
  // a comma, and texts shorter than the five characters the reader gathers before it decides.
  const std::vector<std::string> texts = {hi,
                                          "  " + hi + " \n",
                                          " data:text/markdown;base64," + hi + " ",
                                          "DATA:," + hi,
                                          "data:,",
                                          "data:" + hi,
                                          "  ",
                                          "",
                                          "IyBo\naQ==",
                                          "IyBoaQ",
                                          "Iy Bo",
                                          "dat",
                                          "data",
                                          hi + "  x",
                                          "\t" + hi + "\t\t"};
  for (const std::string& text : texts) {
    std::string decoded;
    // Joins outcome and bytes in one string: "<accepted># hi" for a good text, the refusal alone
    // for a bad one, as decoded then stays empty.
    const std::string whole = refusal([&] { decoded = decode_base64_payload(std::string_view(text)); }) + decoded;
    // The JSON writes a line break as an escape of two characters, so some cuts fall inside an
    // escape as well.
    const std::string body = json::dump_compact(Json{{"content_base64", text}});
    // Both ends are included, which makes the first or the second piece empty.
    for (std::size_t at = 0; at <= body.size(); ++at) {
      auto pieces = std::make_shared<json::TextPieces>(std::vector<std::string>{body.substr(0, at), body.substr(at)});
      std::optional<json::ScannedObject> scanned = json::scan_object_member(*pieces, "content_base64");
      ASSERT_TRUE(scanned && scanned->member) << body;
      // Built anew for every cut, since decoding uses the text up.
      json::BulkText bulk(pieces, *scanned->member);
      // Without this the overload could fall back to decoding the whole text, and the comparison
      // would prove nothing about pieces.
      ASSERT_TRUE(bulk.in_pieces());
      std::string from_pieces;
      EXPECT_EQ(refusal([&] { from_pieces = decode_base64_payload(bulk); }) + from_pieces, whole)
          << body << " cut at " << at;
    }
  }
}

TEST(GeneralSkillPackageTest, UploadsDecodeStrictBase64AndPickByFileName) {
  EXPECT_EQ(decode_base64_payload(" data:text/markdown;base64," + enc::base64_encode("# hi") + " "), "# hi");
  struct Bad {
    std::string content;
    const char* detail;
  };
  // In turn: nothing but white space, a line break inside the text, six characters without the
  // padding to eight, and a prefix with nothing after its comma.
  for (const Bad& c : std::vector<Bad>{{"  ", "Uploaded skill package content is required"},
                                       {"IyBo\naQ==", "Uploaded skill package content is not valid base64"},
                                       {"IyBoaQ", "Uploaded skill package content is not valid base64"},
                                       {"data:,", "Uploaded skill package is empty"}}) {
    EXPECT_EQ(refusal([&] { decode_base64_payload(c.content); }), c.detail) << c.content;
  }
  EXPECT_EQ(clean_source_filename(" C:\\Users\\me\\notes.txt "), "notes.txt");
  // Trimmed to "dir/", whose last part is empty.
  EXPECT_EQ(refusal([] { clean_source_filename(" dir/ "); }), "Uploaded skill package filename is required");

  const std::vector<GeneralSkillFile> text = files_from_upload("notes.txt", "# n\xff");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].path, "SKILL.md");
  EXPECT_EQ(text[0].mime_type, "text/plain");
  // Four uploaded bytes, though the content below is longer: the bad byte becomes the three bytes
  // of U+FFFD.
  EXPECT_EQ(text[0].size, 4);
  EXPECT_EQ(text[0].content, "# n\xef\xbf\xbd");
  EXPECT_EQ(files_from_upload("a.MD", "x")[0].mime_type, "text/markdown");
  EXPECT_EQ(refusal([] { files_from_upload("a.pdf", "x"); }), "Uploaded skill package must be a .zip or Markdown file");
  // The ending sends the data to the ZIP reader, which then refuses it; there is no second try as
  // text.
  EXPECT_EQ(refusal([] { files_from_upload("a.zip", "just text"); }), kPackageNotZip);
}

TEST(GeneralSkillPackageTest, ZipArchivesTakeTheFirstSkillInArchiveOrder) {
  TempDir dir;
  // Two skills below one top folder, with a skipped folder in the first and a file outside both,
  // so every reason for leaving an entry out occurs.
  const std::string archive = make_zip(dir, {{"repo-main/", ""},
                                             {"repo-main/skills/a/SKILL.md", "# a"},
                                             {"repo-main/skills/a/run.py", "print(1)"},
                                             {"repo-main/skills/a/node_modules/x.js", "x"},
                                             {"repo-main/skills/b/SKILL.md", "# b"},
                                             {"repo-main/README.md", "r"}});
  const std::vector<GeneralSkillFile> files = files_from_zip(archive);
  // "skills/a" wins because it comes first in the archive; "node_modules/x.js" lies below it and
  // is still left out.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"SKILL.md", "run.py"}));
  EXPECT_EQ(files[0].mime_type, "text/markdown");
  EXPECT_EQ(files[1].mime_type, "text/plain");
  EXPECT_EQ(files[1].size, 8);

  EXPECT_EQ(paths(files_from_zip(archive, "skills/b")), (std::vector<std::string>{"SKILL.md"}));
  // Slashes around the subtree make no difference, and the content shows that the second skill was
  // picked.
  EXPECT_EQ(files_from_zip(archive, "/skills/b/")[0].content, "# b");
  EXPECT_EQ(refusal([&] { files_from_zip(archive, "skills/c"); }), "Package does not contain SKILL.md");
  // Without a subtree no top folder is expected, so "docs" itself can be the root.
  EXPECT_EQ(paths(files_from_zip(make_zip(dir, {{"docs/Skill.md", "# s"}}))), (std::vector<std::string>{"Skill.md"}));
}

TEST(GeneralSkillPackageTest, ZipArchiveRefusalsAndCaps) {
  TempDir dir;
  // One bad name refuses the whole archive, although its SKILL.md is in order.
  for (const char* name : {"../x", "/etc/x", "a/../../x"}) {
    EXPECT_EQ(refusal([&] {
                files_from_zip(make_zip(dir, {{"SKILL.md", "# s"}, {name, "evil"}}));
              }),
              std::string(kInvalidFilePath) + name);
  }
  // Overwrites the "X" of "aXb.txt", byte 1 of entry 1, with an escape character in an otherwise
  // ordinary archive.
  const std::string with_control =
      testing::make_patched_zip(dir, {{"SKILL.md", "# s"}, {"aXb.txt", "1"}},
                                testing::ZipPatch{.name_entry = 1, .name_offset = 1, .name_byte = '\x1b'});
  EXPECT_EQ(refusal([&] { files_from_zip(with_control); }), std::string(kInvalidFilePath) + "a\x1b" + "b.txt");

  // An entry whose directory record understates its 3 MiB is skipped by what it inflates to.
  const std::string understated =
      testing::make_patched_zip(dir, {{"SKILL.md", "# s"}, {"big.bin", std::string(3 << 20, 'b')}, {"after.txt", "a"}},
                                testing::ZipPatch{.understate_entry = 1});
  // "after.txt" shows that reading goes on behind the entry stopped at 2 MiB.
  EXPECT_EQ(paths(files_from_zip(understated)), (std::vector<std::string>{"SKILL.md", "after.txt"}));

  // Makes 251 entries, 11 more than the cap.
  std::vector<std::pair<std::string, std::string>> many = {{"SKILL.md", "# s"}};
  for (int i = 0; i < 250; ++i) many.emplace_back("f" + std::to_string(i) + ".txt", "x");
  const std::vector<GeneralSkillFile> capped = files_from_zip(make_zip(dir, many));
  ASSERT_EQ(capped.size(), kMaxClawhubFiles);
  // SKILL.md takes one of the 240 places, which leaves 239 for "f0.txt" to "f238.txt".
  EXPECT_EQ(capped.back().path, "f238.txt");
}

// 48 files of 2097152 bytes fill the 100663296 exactly, so the 49th is the one that goes over.
TEST(GeneralSkillPackageTest, ZipArchivesOverTheTotalCap) {
  TempDir dir;
  // 49 entries of exactly 2 MiB each are all within the file cap, but together they pass 96 MiB.
  EXPECT_EQ(refusal([&] { files_from_zip(testing::make_large_zip(dir, 49, kMaxClawhubFileBytes)); }), kPackageTooLarge);
  // 50 entries one byte over the file cap are skipped by their headers: none is inflated, none counts.
  const std::vector<GeneralSkillFile> kept = files_from_zip(testing::make_large_zip(dir, 50, kMaxClawhubFileBytes + 1));
  // The skipped entries would come to more than 96 MiB together, so acceptance shows that they do
  // not count towards the total.
  EXPECT_EQ(paths(kept), (std::vector<std::string>{"SKILL.md"}));
}

}  // namespace
}  // namespace quorvia::general_skills
