/*
 * Pins the exact wording of failure replies, mostly by comparing whole strings, so a changed blank
 * or punctuation mark fails a test. The cases go from the clean-up of a single detail, through the
 * joining of the four parts, to the reply made from a tool result. Two tests use input past the
 * limit to show that keys are masked and that the detail ends up at exactly 500 characters.
 */
#include "app/core/failure_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/text.h"

namespace quorvia::core {
namespace {

TEST(PublicErrorDetail, CollapsesMasksAndFallsBack) {
  struct Case {
    std::string value;
    std::string fallback;
    std::string expected;
  };
  // The full-width blank U+3000 counts as white space too, so a value made of it and a newline
  // gives the fallback. An empty fallback is handed back as it is.
  const std::vector<Case> cases = {
      {"  连接\n\t失败   了 ", "未知原因", "连接 失败 了"},
      {"bad key sk-abcDEF12_-xyz used", "未知原因", "bad key sk-*** used"},
      {"token pt-12345678 and sk-ab12cd34ef", "未知原因", "token pt-*** and sk-***"},
      // Too short for a key, or the prefix inside a longer word: left alone.
      {"sk-1234567 task-abcdefghijk", "未知原因", "sk-1234567 task-abcdefghijk"},
      {"", "未知原因", "未知原因"},
      {" \u3000\n", "未知原因", "未知原因"},
      {"", "无", "无"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(public_error_detail(c.value, c.fallback), c.expected) << c.value;
  }
  // Without a second argument the default detail applies.
  EXPECT_EQ(public_error_detail(""), "未知原因");
}

TEST(PublicErrorDetail, CutsToFiveHundredCharactersAfterMasking) {
  // The key has 43 characters and is masked to the 6 of "sk-***". With the blank and 600 more
  // characters that makes 607, still enough for the cut to 500 to apply.
  const std::string key = "sk-" + std::string(40, 'k');
  std::string long_text = key + " ";
  for (int i = 0; i < 600; ++i) long_text += "错";
  const std::string detail = public_error_detail(long_text);
  // text::length counts characters, not bytes: each "错" is three bytes in UTF-8, so size() would
  // be far above 500.
  EXPECT_EQ(text::length(detail), 500u);
  EXPECT_TRUE(detail.starts_with("sk-*** 错错")) << detail;
  EXPECT_EQ(detail.find(key), std::string::npos);
}

TEST(FormatRuntimeFailureReply, JoinsTitleCodeDetailAndSuggestion) {
  struct Case {
    std::string title, detail, code, suggestion, expected;
  };
  // The blank code " \n " must behave like an empty one, and the blank suggestion like a missing
  // one. The suggestion keeps its own "。", since closing marks are stripped from the detail only.
  const std::vector<Case> cases = {
      {"模型调用失败", "timeout after 30s.", "LLM_ERROR", std::string(kModelFailureSuggestion),
       "模型调用失败（LLM_ERROR）：timeout after 30s。请检查模型配置、API Key、网络或模型服务状态后重试。"},
      // No code: no parentheses; no suggestion: the default one.
      {"Agent Loop 出错", "出错了！", "", "", "Agent Loop 出错：出错了。请稍后重试，或联系管理员查看执行记录。"},
      {"T", "d", " \n ", "  ", "T：d。请稍后重试，或联系管理员查看执行记录。"},
      // Every closing mark goes, also after trailing blanks; code and suggestion are trimmed.
      {"T", "完成了。!！.  ", "  E1 ", " 再试一次。 ", "T（E1）：完成了。再试一次。"},
      // A detail of nothing or only closing marks still reads as a reason.
      {"T", "", "E", "S", "T（E）：未知原因。S"},
      {"T", "。。", "E", "S", "T（E）：未知原因。S"},
      // Keys are masked in the detail and in the code.
      {"T", "key sk-secret123456 refused", "sk-abcdefgh12", "S", "T（sk-***）：key sk-*** refused。S"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_runtime_failure_reply(c.title, c.detail, c.code, c.suggestion), c.expected) << c.detail;
  }
}

TEST(FormatRuntimeFailureReply, ModelErrorWithAKeyStaysShortAndMasked) {
  // Once masked, the text before the run of x has 38 characters, so 462 of the 900 x remain in the
  // 500.
  const std::string error = "provider said: invalid api key sk-live0123456789abcdef " + std::string(900, 'x');
  const std::string reply =
      format_runtime_failure_reply("模型调用失败", error, "LLM_ERROR", model_failure_suggestion(error));
  EXPECT_EQ(reply.find("sk-live0123456789abcdef"), std::string::npos);
  EXPECT_NE(reply.find("invalid api key sk-*** xxx"), std::string::npos);
  const std::string prefix = "模型调用失败（LLM_ERROR）：";
  const std::string suffix = "。" + std::string(kModelFailureSuggestion);
  // These are assertions that stop the test, because the substr below relies on both parts being
  // there.
  ASSERT_TRUE(reply.starts_with(prefix));
  ASSERT_TRUE(reply.ends_with(suffix));
  // Takes out the detail by byte sizes, which is right here because prefix and suffix are removed
  // whole.
  const std::string detail = reply.substr(prefix.size(), reply.size() - prefix.size() - suffix.size());
  EXPECT_EQ(text::length(detail), 500u);
}

TEST(ToolFailureReply, NamesTheToolItsCodeAndItsMessage) {
  EXPECT_EQ(tool_failure_reply(tools::ToolResult::failure("order.query", "ORDER_NOT_FOUND", "订单不存在。")),
            "工具调用失败：order.query（ORDER_NOT_FOUND）：订单不存在。请检查工具配置、调用参数或外部服务状态后重试。");

  // A result with no error set has neither code nor message, so the fixed text stands in and the
  // parentheses go.
  tools::ToolResult silent;
  silent.tool_name = "crm.lookup";
  EXPECT_EQ(tool_failure_reply(silent),
            "工具调用失败：crm.lookup：工具未返回可用结果。请检查工具配置、调用参数或外部服务状态后重试。");

  // An error with an empty code keeps its message and loses only the parentheses.
  EXPECT_EQ(tool_failure_reply(tools::ToolResult::failure("t", "", "boom")),
            "工具调用失败：t：boom。请检查工具配置、调用参数或外部服务状态后重试。");
}

}  // namespace
}  // namespace quorvia::core
