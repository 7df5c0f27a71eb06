/*
 * Checks how BatchPacer turns one batch's measured time into the next batch's size, first from a
 * fresh pacer per case, then over repeated fast batches and with a ceiling below the floor.
 */
#include "app/db/batch_pacer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvia::db {
namespace {

using std::chrono::milliseconds;

TEST(BatchPacer, EachBatchSizesTheNextToTheTargetWithinItsBounds) {
  struct Case {
    const char* name;
    std::size_t rows;  // the batch written
    milliseconds took;
    std::size_t next;  // from a pacer at 64 rows, 40 ms target, 16..512
  };
  // The fitted size is rows * 40 / took: 160 ms gives 64 * 40 / 160 = 16, while 1 ms gives 2560,
  // cut to 64 * 4 = 256.
  const Case cases[] = {
      {"on target", 64, milliseconds(40), 64},
      {"too slow: smaller", 64, milliseconds(160), 16},
      {"slow, not below the floor", 64, milliseconds(4000), 16},
      {"fast: larger, at most fourfold", 64, milliseconds(1), 256},
      {"no time measured", 64, milliseconds(0), 256},
      {"twice as fast", 64, milliseconds(20), 128},
      {"an empty batch tells nothing", 0, milliseconds(500), 64},
  };
  for (const Case& c : cases) {
    BatchPacer pacer(512, 16, milliseconds(40));
    ASSERT_EQ(pacer.rows(), 64u);
    pacer.wrote(c.rows, c.took);
    EXPECT_EQ(pacer.rows(), c.next) << c.name;
  }

  BatchPacer growing(512, 16, milliseconds(40));
  // Grows 64, 256, then 1024 clamped to 512, where it stays.
  for (int i = 0; i < 5; ++i) growing.wrote(growing.rows(), milliseconds(1));
  EXPECT_EQ(growing.rows(), 512u) << "never past the ceiling";
  BatchPacer small(8, 16, milliseconds(40));
  EXPECT_EQ(small.rows(), 8u) << "a ceiling below the floor wins";
}

}  // namespace
}  // namespace quorvia::db
