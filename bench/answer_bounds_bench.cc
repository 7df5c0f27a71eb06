// The server's peak memory when a model or a tool answers 50 MB: a model's plain body, a model's stream of 50 MB
// of text, and an HTTP tool's body, each against a fake in a child process of its own (so that its memory is not
// counted). Each call is refused at its bound (MODEL_RESPONSE_MAX_BYTES, TOOL_RESPONSE_MAX_BYTES, at their
// defaults); the figures are the process's peak resident memory (VmHWM) before and after each, and its rise over
// the start. The target: less than 100 MB of rise for each. Prints figures only; never fails a build.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/common/allocator.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/tools.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/tools/tool_executor.h"
#include "model_process.h"

namespace {

using namespace quorvia;

constexpr std::size_t kAnswerBytes = 50u * 1024 * 1024;
constexpr std::size_t kPieceBytes = 64u * 1024;

long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The fake model's answers, in order: a 50 MB plain answer, a 50 MB stream of text, and a 50 MB plain answer
// again (read by the HTTP tool).
void script_answers(testing::FakeModelServer& model) {
  model.push(testing::FakeReply::text(std::string(kAnswerBytes, 'a')));
  std::vector<testing::FakeStreamStep> steps;
  for (std::size_t sent = 0; sent < kAnswerBytes; sent += kPieceBytes) {
    steps.push_back(testing::FakeStreamStep::delta(std::string(kPieceBytes, 's')));
  }
  steps.push_back(testing::FakeStreamStep::done());
  model.push(testing::FakeReply::stream_steps(std::move(steps)));
  model.push(testing::FakeReply::text(std::string(kAnswerBytes, 't')));
}

void report(const char* what, const std::string& outcome, long before, long start) {
  const long after = peak_kb();
  std::printf("%-34s %-40s peak %7.1f MB -> %7.1f MB, rise over start %6.1f MB\n", what, outcome.c_str(),
              before / 1024.0, after / 1024.0, (after - start) / 1024.0);
}

}  // namespace

int main() {
  bench::ModelProcess fake(script_answers);  // forked before any thread starts
  allocator::apply_server_policy();
  testing::TempDir dir("quorvia-answer-bounds");
  const security::SecretContext secrets("answer-bounds-bench-secret", dir.path());
  const config::Settings settings;  // the bounds at their defaults
  db::ModelConfig model;
  model.tenant_id = "tenant_bench";
  model.name = "fake";
  model.base_url = fake.base_url();
  model.model = "fake-model";
  model.api_key_encrypted = security::encrypt_secret("sk-bench", secrets);

  const long start = peak_kb();
  std::printf("answer bounds: a 50 MB answer each, model bound %d bytes, tool bound %d bytes\n",
              settings.model_response_max_bytes, settings.tool_response_max_bytes);

  long before = peak_kb();
  std::string outcome = "answered";
  try {
    llm::LLMClient(model, settings, secrets).generate_text("s", "hi");
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  report("model, plain body", outcome, before, start);

  before = peak_kb();
  outcome = "answered";
  std::size_t handed_out = 0;
  try {
    llm::LLMClient(model, settings, secrets).generate_text_stream("s", "hi", [&](std::string_view piece) {
      handed_out += piece.size();
      return true;
    });
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  report("model, stream", outcome + " after " + std::to_string(handed_out / 1024) + " KB", before, start);

  testing::TempDatabase database(testing::DbSchema::kInitialized);
  {
    db::Session s = database.db.session();
    db::Tenant tenant;
    tenant.id = "tenant_bench";
    tenant.name = "tenant_bench";
    s.insert(tenant);
    db::Tool tool;
    tool.tenant_id = "tenant_bench";
    tool.name = "big_answer";
    tool.method = "POST";
    tool.url = fake.base_url() + "/chat/completions";
    s.insert(tool);
    s.commit();
  }
  before = peak_kb();
  db::Session s = database.db.session();
  tools::ToolExecutor executor(s, tools::ToolExecutorOptions(settings, secrets));
  const tools::ToolResult result = executor.execute("tenant_bench", tools::ToolCall{"big_answer", Json::object()});
  report("HTTP tool, plain body", result.error ? result.error->code + " " + result.error->message : "answered",
         before, start);
  return 0;
}
