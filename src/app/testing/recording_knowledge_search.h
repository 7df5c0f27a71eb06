// A knowledge search for turn tests: answers every request with the response set by the test (empty by default)
// and records each request as it came.
//
//   testing::RecordingKnowledgeSearch search;
//   search.response.chunks = {...};
//   loop.set_knowledge_search(search.as_search());
#pragma once

#include <optional>
#include <vector>

#include "app/core/agent_loop.h"
#include "app/knowledge/knowledge_schema.h"

namespace quorvia::testing {

struct RecordingKnowledgeSearch {
  knowledge::KnowledgeSearchResponse response;
  std::vector<knowledge::KnowledgeSearchRequest> requests;

  // The search as the loop takes it; `this` must outlive the loop's use of it.
  core::KnowledgeSearch as_search() {
    return [this](const knowledge::KnowledgeSearchRequest& request, const std::optional<db::ModelConfig>&) {
      requests.push_back(request);
      return response;
    };
  }
};

}  // namespace quorvia::testing
