// The document reader's child: a round trip of bytes and arguments, and each way it can end without its message
// (killed at its memory cap, at its time-out, crashed, a message past its bound, not started), each the one clear
// failure. The misbehaving children are test-only tasks of the reader of this build.
#include "app/common/doc_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quorvia::docreader {
namespace {

using namespace std::chrono_literals;

ReaderOptions beside_tests() {
  ReaderOptions options;
  options.program = std::filesystem::path(QUORVIA_TEST_BINARY_DIR) / kReaderProgramFile;
  return options;
}

TEST(DocReader, TheReaderIsFoundBesideTheExecutable) {
  EXPECT_EQ(reader_program(), std::filesystem::path(QUORVIA_TEST_BINARY_DIR) / kReaderProgramFile);
  EXPECT_TRUE(std::filesystem::exists(reader_program()));
}

TEST(DocReader, BytesAndArgumentsGoThereAndBack) {
  std::string bytes(3u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const Reply reply = run("test-echo", {"a b", "中文"}, bytes, beside_tests());
  EXPECT_FALSE(refused(reply));
  EXPECT_EQ(reply.header["args"], (Json{"a b", "中文"}));
  EXPECT_EQ(reply.text, bytes);
}

// The reader is started for every document, so what it maps at its start is paid for each one: its readers'
// libraries are linked into it and libzip is loaded for a Word file only. A library that comes back into its start
// (a reader calling a libzip function that zip_on_demand.cc lacks, a new shared dependency) shows here.
TEST(DocReader, TheReaderStartsWithTheCLibraryAlone) {
  std::vector<std::string> allowed = {"linux-vdso.so", "ld-linux-x86-64.so", "libc.so", "libm.so"};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' run-time libraries, and the shared C++ run-time, which they must see.
  allowed.insert(allowed.end(), {"libasan.so", "libubsan.so", "libstdc++.so", "libgcc_s.so"});
#endif
  const Reply reply = run("test-libraries", {}, "", beside_tests());
  const Json& libraries = reply.header["libraries"];
  ASSERT_TRUE(libraries.is_array());
  EXPECT_FALSE(libraries.empty());
  for (const Json& library : libraries) {
    const std::string name = library.get<std::string>();
    EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return name.starts_with(a); }))
        << name << " is mapped at the reader's start";
  }
}

TEST(DocReader, EachWayOfEndingWithoutTheMessageIsTheClearFailure) {
  struct Case {
    const char* task;
    ReaderFailed::Reason reason;
    std::size_t memory_cap;
    std::chrono::milliseconds timeout;
    std::size_t max_reply_bytes;
    const char* detail;  // how the log names it
  };
  const Case cases[] = {
      {"test-allocate", ReaderFailed::Reason::kMemory, 96u << 20, 20s, 1u << 20, "memory cap: "},
      {"test-crash", ReaderFailed::Reason::kCrashed, kDefaultMemoryCap, 20s, 1u << 20, "crashed: "},
      {"test-sleep", ReaderFailed::Reason::kTimeout, kDefaultMemoryCap, 300ms, 1u << 20, "time-out"},
      {"test-echo", ReaderFailed::Reason::kTooLong, kDefaultMemoryCap, 20s, 1024, "reply too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    ReaderOptions options = beside_tests();
    options.memory_cap = c.memory_cap;
    options.timeout = c.timeout;
    options.max_reply_bytes = c.max_reply_bytes;
    const auto start = std::chrono::steady_clock::now();
    try {
      run(c.task, {}, std::string(4096, 'x'), options);
      ADD_FAILURE() << "no failure";
    } catch (const ReaderFailed& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), kDocumentTooComplex);
      EXPECT_TRUE(e.detail().starts_with(c.detail)) << e.detail();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the time-out is never what ends the others
  }
  ReaderOptions missing = beside_tests();
  missing.program = std::filesystem::path(QUORVIA_TEST_BINARY_DIR) / "no-such-reader";
  try {
    run("test-echo", {}, "x", missing);
    ADD_FAILURE() << "no failure";
  } catch (const ReaderFailed& e) {
    EXPECT_EQ(e.reason(), ReaderFailed::Reason::kNotStarted);
  }
}

}  // namespace
}  // namespace quorvia::docreader
