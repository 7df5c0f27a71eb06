// Spreading the text work of one large document (section summaries, evidence pieces, the stored section tree)
// over a few threads. The work items read shared inputs and write only their own outputs; nothing here touches
// the database.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvia::knowledge {

// At most this many threads work on one document, the caller's among them.
inline constexpr std::size_t kIngestWorkThreads = 4;

// Runs work(i) for every i below `count`, on the calling thread and, when `spread` is set and there is more than
// one block, up to kIngestWorkThreads - 1 more ("quorvia-ingest"). Blocks of `block` consecutive items are taken in
// order, and a thread runs the items of its block in order. Returns once every item has run or, after the first
// exception, once every thread has stopped (that exception is rethrown here; items not yet begun are left out).
void parallel_for(std::size_t count, bool spread, const std::function<void(std::size_t)>& work, std::size_t block = 64);

}  // namespace quorvia::knowledge
