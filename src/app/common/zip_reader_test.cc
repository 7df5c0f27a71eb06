/*
 * Exercises the ZIP reader on small archives built in memory by the shared fixtures, some of them
 * patched so that their headers or names disagree with their content. The tests cover name checks,
 * reading by name and by position, and the limits, mostly by comparing the kind of ZipError thrown
 * and the count of inflated bytes. That count is what shows whether an entry was skipped
 * untouched, stopped at a cap or read whole.
 */
#include "app/common/zip_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/testing/general_skill_packages.h"
#include "app/testing/temp_dir.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::zip {
namespace {

using testing::make_zip;
using testing::TempDir;

// Runs `fn` and gives the kind of the ZipError it throws. When nothing is thrown the failure is
// already recorded, and the value returned after it only completes the function; other exception
// types pass through to the test.
ZipError::Kind error_kind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ZipError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no ZipError";
  return ZipError::Kind::kCorrupt;
}

TEST(ZipReaderTest, EntryNamesThatStayInsideTheirFolder) {
  struct Case {
    const char* name;
    bool safe;
  };
  // "..data/x" and "a/.../b" guard against a plain search for two dots: only a whole ".." segment
  // is refused, even at the end as in "a/..".
  const std::vector<Case> cases = {
      {"word/document.xml", true}, {"folder/", true},      {"..data/x", true},   {"a/.../b", true}, {"", false},
      {"/etc/passwd", false},      {"../evil.txt", false}, {"a/../../b", false}, {"a/..", false},   {"..", false},
      {"C:/evil", false},          {"a\\..\\b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
}

TEST(ZipReaderTest, ReadsEntriesInOrderAndCountsWhatItInflated) {
  TempDir dir;
  // Longer than one 64 KiB read block, so the content has to be joined from several reads.
  const std::string big(100000, 'x');
  ZipReader reader(make_zip(dir, {{"a.txt", "alpha"}, {"数据/配置.json", "{\"k\": 1}"}, {"big.bin", big}}));
  EXPECT_EQ(reader.names(), (std::vector<std::string>{"a.txt", "数据/配置.json", "big.bin"}));
  EXPECT_TRUE(reader.contains("数据/配置.json"));
  EXPECT_EQ(reader.read("a.txt"), "alpha");
  EXPECT_EQ(reader.read("数据/配置.json"), "{\"k\": 1}");
  EXPECT_EQ(reader.read("missing.txt"), std::nullopt);
  EXPECT_EQ(reader.read("big.bin"), big);
  // 5 + 8 + 100000 bytes: the lookup of the missing name adds nothing.
  EXPECT_EQ(reader.inflated_bytes(), 5u + 8u + big.size());
}

TEST(ZipReaderTest, RefusesTheWholeArchiveForOneUnsafeName) {
  TempDir dir;
  // The last name goes down one folder and up two, so it ends outside although it starts with a
  // plain segment.
  for (const char* name : {"../evil.txt", "/abs.txt", "ok/../../evil.txt"}) {
    const std::string bytes = make_zip(dir, {{"fine.txt", "ok"}, {name, "evil"}});
    EXPECT_EQ(error_kind([&] { ZipReader reader(bytes); }), ZipError::Kind::kUnsafeName) << name;
  }
}

TEST(ZipReaderTest, RefusesWhatIsNotAnArchive) {
  // The empty string is refused by the reader's own check before libzip sees it; the last case
  // starts with a local header signature but has no directory behind it.
  for (const std::string& bytes :
       {std::string(), std::string("plain text, not a zip"), std::string("PK\x03\x04junk")}) {
    EXPECT_EQ(error_kind([&] { ZipReader reader(bytes); }), ZipError::Kind::kNotZip);
  }
}

TEST(ZipReaderTest, InflateBudgetsPerEntryAndOverTheReaderLife) {
  TempDir dir;
  const std::string bytes = make_zip(dir, {{"a", std::string(6000, 'a')}, {"b", std::string(6000, 'b')}});
  {
    // The total would allow both entries, so the cap for one entry is what refuses 6000 bytes
    // here; the next block turns the limits round.
    ZipReader reader(bytes, ZipLimits{.max_total_bytes = 1 << 20, .max_entry_bytes = 5000});
    EXPECT_EQ(error_kind([&] { reader.read("a"); }), ZipError::Kind::kTooLarge);
  }
  {
    ZipReader reader(bytes, ZipLimits{.max_total_bytes = 10000, .max_entry_bytes = 1 << 20});
    EXPECT_EQ(reader.read("a")->size(), 6000u);
    EXPECT_EQ(error_kind([&] { reader.read("b"); }), ZipError::Kind::kTooLarge) << "only 4000 bytes were left";
  }
  // Two entries against a limit of one: the constructor itself throws, before anything is
  // inflated.
  EXPECT_EQ(error_kind([&] { ZipReader reader(bytes, ZipLimits{.max_entries = 1}); }), ZipError::Kind::kTooLarge);
}

// An archive whose headers claim a tiny size for an entry that inflates to a megabyte: the reader stops at its
// budget whatever the archive says.
TEST(ZipReaderTest, CountsBytesActuallyInflatedNotTheDeclaredSize) {
  TempDir dir;
  std::string bytes = make_zip(dir, {{"bomb.xml", std::string(1 << 20, ' ')}});
  const std::uint32_t lie = 10;
  std::memcpy(bytes.data() + 22, &lie, 4);  // local header: uncompressed size
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // Both headers must carry the false size: at 10 bytes the entry passes the early check on the
  // declared size, and the refusal has to come while inflating.
  std::memcpy(bytes.data() + central + 24, &lie, 4);  // central directory: uncompressed size

  // The total of 1 MiB would just admit the whole entry, so only the 100000-byte entry cap can be
  // the limit that is hit.
  ZipReader reader(bytes, ZipLimits{.max_total_bytes = 1 << 20, .max_entry_bytes = 100000});
  bool refused = false;
  try {
    std::optional<std::string> content = reader.read("bomb.xml");
    EXPECT_LE(content.value_or("").size(), 100000u);
  } catch (const ZipError&) {
    refused = true;
  }
  EXPECT_LE(reader.inflated_bytes(), 100000u);
  EXPECT_TRUE(refused);
}

TEST(ZipReaderTest, ReadAtSkipsAnEntryByTheBytesItReallyInflates) {
  TempDir dir;
  const std::string big(3 << 20, 'b');
  // The second entry's directory record claims 1 byte; reading must still stop just past the cap.
  const std::string bytes = testing::make_patched_zip(dir, {{"small.txt", "tiny"}, {"big.bin", big}, {"end.txt", "e"}},
                                                      testing::ZipPatch{.understate_entry = 1});
  ZipReader reader(bytes);
  EXPECT_EQ(reader.read_at(0, 2 << 20), "tiny");
  EXPECT_EQ(reader.read_at(1, 2 << 20), std::nullopt);
  // 4 bytes of "tiny", then the 2 MiB cap and the single byte that proves the entry is larger:
  // 2097157 in all.
  EXPECT_EQ(reader.inflated_bytes(), 4u + (2u << 20) + 1u);
  EXPECT_EQ(reader.read_at(2, 2 << 20), "e");
  // The archive has three entries, so 3 is the first index past the end.
  EXPECT_THROW(reader.read_at(3, 10), std::out_of_range);
}

TEST(ZipReaderTest, ReadAtLeavesAnEntryDeclaredOverTheCapWithoutInflatingIt) {
  TempDir dir;
  // The total of 1 MiB is smaller than the 3 MiB entry, so inflating it would throw kTooLarge
  // instead of giving nullopt.
  ZipReader reader(make_zip(dir, {{"big.bin", std::string(3 << 20, 'b')}, {"small.txt", "tiny"}}),
                   ZipLimits{.max_total_bytes = 1 << 20});
  EXPECT_EQ(reader.read_at(0, 2 << 20), std::nullopt);
  EXPECT_EQ(reader.inflated_bytes(), 0u);
  EXPECT_EQ(reader.read_at(1, 2 << 20), "tiny") << "the skipped entry spent nothing of the total budget";
}

TEST(ZipReaderTest, ReadAtRefusesOnceTheTotalBudgetIsSpent) {
  TempDir dir;
  // Each entry fits under the cap of 700, so neither is skipped; the first leaves 400 bytes of the
  // total, too few for the second.
  ZipReader reader(make_zip(dir, {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}),
                   ZipLimits{.max_total_bytes = 1000});
  EXPECT_TRUE(reader.read_at(0, 700).has_value());
  EXPECT_EQ(error_kind([&] { reader.read_at(1, 700); }), ZipError::Kind::kTooLarge);
}

TEST(ZipReaderTest, ControlCharactersInNamesRefuseWhenAsked) {
  TempDir dir;
  for (const char byte : {'\0', '\x01', '\x7f'}) {
    // Offset 3 is the "X" of "a/xXy.txt", replaced by the byte under test. With a NUL there, the
    // name can be caught only in the raw directory bytes.
    const std::string bytes =
        testing::make_patched_zip(dir, {{"ok.txt", "1"}, {"a/xXy.txt", "2"}},
                                  testing::ZipPatch{.name_entry = 1, .name_offset = 3, .name_byte = byte});
    try {
      ZipReader reader(bytes, ZipLimits{.refuse_control_characters = true});
      ADD_FAILURE() << "accepted byte " << static_cast<int>(byte);
    } catch (const ZipError& e) {
      EXPECT_EQ(e.kind(), ZipError::Kind::kUnsafeName);
      // The string is built by appending the char, so a NUL stays in it and the comparison covers
      // the full name.
      EXPECT_EQ(e.entry_name(), std::string("a/x") + byte + "y.txt");
    }
  }
  // Without the option a control byte other than NUL passes, as before.
  const std::string bytes = testing::make_patched_zip(
      dir, {{"a/xXy.txt", "2"}}, testing::ZipPatch{.name_entry = 0, .name_offset = 3, .name_byte = '\x01'});
  EXPECT_NO_THROW(ZipReader reader(bytes));
}

TEST(ZipReaderTest, UnsafeNameErrorsNameTheEntry) {
  TempDir dir;
  try {
    ZipReader reader(make_zip(dir, {{"ok", "1"}, {"../x", "2"}}));
    ADD_FAILURE() << "accepted";
  } catch (const ZipError& e) {
    // entry_name() holds the bare name, while the message puts text before it.
    EXPECT_EQ(e.entry_name(), "../x");
  }
}

}  // namespace
}  // namespace quorvia::zip
