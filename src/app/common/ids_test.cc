/*
 * Checks the shape of generated ids and that they do not repeat within a thread, between threads
 * or across a fork. Ids are collected in sets, where a repeat shows as a missing entry; the forked
 * child passes its id back through a pipe for comparison with the parent's.
 */
#include "app/common/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace quorvia {
namespace {

// True for an empty string as well, so the callers check the length too.
bool is_lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST(CommonIds, NewIdShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id("agent");
    ASSERT_EQ(id.size(), 6u + 16u) << id;
    EXPECT_EQ(id.substr(0, 6), "agent_");
    EXPECT_TRUE(is_lower_hex(id.substr(6))) << id;
    EXPECT_EQ(id[6 + 12], '4') << id;  // the UUID version digit
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Random bytes are drawn in blocks per thread: threads drawing at once, and a child forked with a block half used,
// must still get ids no one else gets.
TEST(CommonIds, IdsStayUniqueAcrossThreadsAndForks) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      // Cut to 16 digits and given the same prefix, a UUID looks like a new_id result, so both
      // kinds can collide in one set. 2000 ids take 24000 bytes, which makes each thread refill
      // its 4096-byte block several times.
      for (int i = 0; i < kEach; ++i) made[t].push_back(i % 2 == 0 ? new_id("x") : "x_" + uuid4_hex().substr(0, 16));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : made) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));

  new_id("x");  // this thread's block is now in use
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_id("x");
    const ssize_t written = ::write(pipe_ends[1], id.data(), id.size());
    ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // Drawn from the position the child's copied block also had at the fork: the two ids would match
  // if the child went on using that copy.
  const std::string parent_id = new_id("x");
  char buffer[64] = {};
  const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without this, an empty read would pass the inequality below.
  EXPECT_EQ(n, static_cast<ssize_t>(parent_id.size()));
  EXPECT_NE(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), parent_id);
}

TEST(CommonIds, Uuid4HexVersionAndVariant) {
  const std::string u = uuid4_hex();
  ASSERT_EQ(u.size(), 32u);
  EXPECT_TRUE(is_lower_hex(u));
  EXPECT_EQ(u[12], '4');
  // Digit 16 is the high half of the ninth byte, whose top two bits are set to 10: that leaves 8,
  // 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos) << u;
}

TEST(CommonIds, RandomBytesLength) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace quorvia
