// The fixed texts that every drafted card carries so that a chat turn can run it to its end: the closing response
// rules of the card and the suffixes appended to step instructions. The demo seed writes the same adaptive rule.
#pragma once

#include <string_view>

namespace quorvia::skills {

inline constexpr std::string_view kClosedLoopResponseRule =
    "流程必须形成闭环：不得把“请稍候/正在处理/"
    "稍后反馈”作为最终回复；需要外部事实、外部状态或外部副作用时必须调用已配置工"
    "具或转人工，并向用户给出明确结果。";

inline constexpr std::string_view kAdaptiveFlowResponseRule =
    "步骤是可自适应推进的目标，不是固定问答脚本；已由当前用户消息、历史信息或路由意图满足的内容不得重复追问，应直接推进"
    "到下"
    "一缺失信息、工具调用或最终回复。";

inline constexpr std::string_view kConfirmationFlowResponseRule =
    "涉及外部系统写入、用户资产变更、不可逆操作或明确需要确认的处理时，调用工具或执行处理前必须先让用户确认关键对象、范"
    "围和"
    "操作内容。";

inline constexpr std::string_view kToolStepInstructionSuffix =
    "工具参数满足时直接调用工具；工具成功后必须基于工具结果进入最终回复，不要停留在“请稍候”或“正在处理”。";

inline constexpr std::string_view kAdaptiveStepInstructionSuffix =
    "将本步骤作为目标而不是固定话术；如果用户当前消息、历史 slots 或路由意图已满足本步骤，直接写入对应 slot "
    "并继续到下一缺失信息、工具调用或最终回复，不要重复确认。";

inline constexpr std::string_view kFinalResponseInstructionSuffix =
    "给用户明确最终回复；无法闭环时转人工，不要只说请稍候。";

}  // namespace quorvia::skills
