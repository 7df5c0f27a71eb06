/*
 * Exercises TempDir on the real file system, from creation through writing to removal, and then
 * checks how http_outcome() turns a callable's result into text.
 */
#include "app/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "app/common/fs.h"
#include "app/testing/http_outcome.h"

namespace quorvia::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(TempDirTest, FreshUniqueFolderRemovedWithItsContent) {
  stdfs::path kept;
  {
    TempDir a("quorvia-tempdir");
    TempDir b("quorvia-tempdir");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), stdfs::temp_directory_path());
    EXPECT_TRUE(a.path().filename().string().starts_with("quorvia-tempdir-")) << a.path();
    EXPECT_TRUE(stdfs::is_directory(a.path()));
    EXPECT_TRUE(stdfs::is_empty(a.path()));

    EXPECT_EQ(a / "x", a.path() / "x");
    EXPECT_FALSE(stdfs::exists(a / "x"));  // naming a path creates nothing
    stdfs::create_directories(a / "deep" / "er");
    // The explicit length 5 keeps the bytes after the NUL, where a plain literal would end at "a".
    // The CR LF pair shows that the content is written without newline translation.
    const stdfs::path file = a.write_file(stdfs::path("deep") / "er" / "f.bin", std::string("a\0\r\nb", 5));
    EXPECT_EQ(file, a / "deep" / "er" / "f.bin");
    EXPECT_EQ(fs::read_file(file), std::string("a\0\r\nb", 5));
    a.write_file("deep/er/f.bin", "short");
    EXPECT_EQ(fs::read_file(file), "short");
    // The parent folder "missing" does not exist and write_file() does not create it, so the open
    // fails.
    EXPECT_THROW(a.write_file("missing/f.txt", "x"), std::system_error);
    // Copied out because a is destroyed at the closing brace, and the check after it needs the
    // path.
    kept = a.path();
  }
  EXPECT_FALSE(stdfs::exists(kept));
}

// remove_all() on a path that is gone counts as removing nothing, so the destructor has no error
// to swallow.
TEST(TempDirTest, DestructionToleratesAFolderRemovedAlready) {
  auto dir = std::make_unique<TempDir>();
  stdfs::remove_all(dir->path());
  EXPECT_NO_THROW(dir.reset());
}

TEST(HttpOutcomeTest, StatusAndDetailOrOk) {
  EXPECT_EQ(http_outcome([] {}), "ok");
  EXPECT_EQ(http_outcome([] { throw http::HttpError(404, "Agent not found"); }), "404 Agent not found");
  // An empty detail still leaves the space after the status.
  EXPECT_EQ(http_outcome([] { throw http::HttpError(403, ""); }), "403 ");
  EXPECT_THROW(http_outcome([] { throw std::runtime_error("not an HTTP refusal"); }), std::runtime_error);
}

}  // namespace
}  // namespace quorvia::testing
