/*
 * Makes archives and Word files by running embedded Python scripts, and builds an entity-laden
 * DOCTYPE as plain text. make_zip and make_docx each choose a random file name in the caller's
 * folder, let Python write there and return the bytes through read_back.
 */
#include "app/testing/zip_fixtures.h"

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/testing/python.h"

namespace quorvia::testing {
namespace {

// argv: output path, then pairs of entry name and the path of a file holding its content.
constexpr const char* kMakeZip = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(2, len(sys.argv), 2):
        with open(sys.argv[i + 1], "rb") as f:
            z.writestr(zipfile.ZipInfo(sys.argv[i]), f.read(), zipfile.ZIP_DEFLATED)
)PY";

// argv: output path, the Python code that fills `doc`.
constexpr const char* kMakeDocx = R"PY(
import sys, docx
doc = docx.Document()
exec(sys.argv[2])
doc.save(sys.argv[1])
)PY";

// A missing file fails the test without ending it; the caller carries on with an empty string.
std::string read_back(const std::string& path, const char* what) {
  std::optional<std::string> bytes = fs::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << "python wrote no " << what;
  return bytes.value_or("");
}

}  // namespace

std::string make_zip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = (dir / ("fixture-" + uuid4_hex() + ".zip")).string();
  std::vector<std::string> args = {"-c", kMakeZip, path};
  for (const auto& [name, content] : entries) {
    args.push_back(name);
    // Content travels through a file because a program argument cannot hold a zero byte. The
    // random file name keeps an entry name such as "../x" from being used as a path on disk.
    args.push_back(dir.write_file("entry-" + uuid4_hex(), content).string());
  }
  run_python(args);
  return read_back(path, "ZIP archive");
}

std::string make_docx(const TempDir& dir, const std::string& build) {
  const std::string path = (dir / ("fixture-" + uuid4_hex() + ".docx")).string();
  run_python({"-c", kMakeDocx, path, build});
  return read_back(path, "docx; is python3-docx installed?");
}

// `text` is inserted unescaped, so it must not contain a double quote.
std::string entity_expansion_doctype(std::string_view root, std::string_view text) {
  std::string out = "<!DOCTYPE " + std::string(root) + " [<!ENTITY e0 \"" + std::string(text) + "\">";
  for (int i = 1; i < 12; ++i) {
    out += "<!ENTITY e" + std::to_string(i) + " \"";
    // Each level multiplies by ten: e1 expands to 10 copies of the text, e2 to 100. The loop
    // itself adds just 617 characters.
    for (int j = 0; j < 10; ++j) out += "&e" + std::to_string(i - 1) + ";";
    out += "\">";
  }
  return out + "]>";
}

}  // namespace quorvia::testing
