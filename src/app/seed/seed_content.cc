/*
 * Keeps the demo content as one JSON text in the program and turns it into a shared, read-only
 * document on first use. The text goes through three steps: it is parsed, the placeholder rules in
 * the skill cards are replaced by the shared rule text, and the result is stored in a static that
 * later calls return again. The sections refer to each other by plain strings: a card's steps name
 * tools in their allowed actions, and tools name cards in allowed_skills. Nothing here checks
 * these references, so a renamed id or tool has to be changed in both places. No database or file
 * is touched; writing the rows is left to the caller.
 */
#include "app/seed/seed_content.h"

#include <string>

#include "app/skills/flow_rules.h"

namespace quorvia::seed {
namespace {

// The adaptive-flow rule is shared with the card normaliser, so the document names it by a placeholder.
constexpr const char* kAdaptiveFlowPlaceholder = "@ADAPTIVE_FLOW_RULE@";

// The raw string lets quotes stand unescaped and ends at the first closing parenthesis followed by
// json and a quote, so that sequence must not occur in the text. The build does not check the
// JSON; a missing comma shows up only when the content is first loaded. Node order matters in the
// four cards without edges, because their graph is later chained in that order: moving a node
// moves the step. The graph demo card brings its own edges, start and terminal steps, so a node
// added there also needs edges written by hand.
constexpr const char* kContent = R"json({
 "skills": [
  {
   "skill_id": "after_sales_refund",
   "name": "售后退款流程",
   "version": "1.0.0",
   "business_domain": "after_sales",
   "description": "处理用户退款、退货、取消订单等诉求。",
   "trigger_intents": [
    "退款",
    "退货",
    "取消订单",
    "不想要了"
   ],
   "user_utterance_examples": [
    "我想退款",
    "这个订单我不想要了，帮我退货",
    "帮我取消订单 ORDER-1001",
    "订单 ORDER-1001 收到的东西有问题，能退吗"
   ],
   "goal": [
    "确认用户的退款、退货或取消订单诉求",
    "获取并确认订单号",
    "查询订单的退款资格",
    "收集退款原因",
    "向用户说明处理结果"
   ],
   "required_info": [
    "order_id",
    "refund_reason"
   ],
   "slot_filling_policy": {
    "enabled": true,
    "multi_slot_per_turn": true,
    "extract_scope": "all_skill_expected_user_info",
    "skip_satisfied_steps": true,
    "description": "用户在一句话中同时提供多个信息时，一次性提取本技能所有步骤需要的字段；已提供的信息不要再次追问，直接推进到下一缺失信息或工具调用。",
    "target_info": [
     "refund_type",
     "order_id",
     "order_confirmed",
     "refund_reason"
    ]
   },
   "response_rules": [
    "不要承诺一定能退款。",
    "未查询订单前，不要判断是否符合退款条件。",
    "退款、退货或取消订单前必须先向用户确认订单号和诉求类型。",
    "如果用户要求人工，应转人工。",
    "@ADAPTIVE_FLOW_RULE@"
   ],
   "nodes": [
    {
     "node_id": "identify_refund_intent",
     "name": "确认退款诉求",
     "instruction": "识别用户要办理的是退款、退货还是取消订单。用户已明确说出退款、退货或取消订单时，直接把对应诉求写入 refund_type 并继续；只有诉求不清楚时才向用户澄清。",
     "expected_user_info": [
      "refund_type"
     ],
     "allowed_actions": [
      "ask_clarification",
      "continue_flow"
     ]
    },
    {
     "node_id": "collect_order_info",
     "name": "收集订单信息",
     "instruction": "获取需要售后的订单号。用户消息或历史中没有订单号时，请用户提供订单号；从上下文推断出的订单号只能进入确认步骤，不能直接用于调用工具。",
     "expected_user_info": [
      "order_id"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    },
    {
     "node_id": "confirm_refund_order",
     "name": "确认售后订单",
     "instruction": "在查询订单之前，向用户复述订单号和诉求类型并请用户确认。只有用户明确回答确认（如“是的”“确认”“没错”）时才设置 order_confirmed=true；用户改说另一个订单号时，清空 order_id 并重新确认。",
     "expected_user_info": [
      "order_confirmed"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    },
    {
     "node_id": "check_refund_eligibility",
     "name": "查询退款资格",
     "instruction": "只有在 order_id 已填写且 order_confirmed=true 时，才用 order_id 调用 order.query 查询订单状态、签收天数和是否可退款。根据工具结果向用户说明退款资格，不要承诺一定退款成功；无法判断或用户要求人工时转人工。",
     "expected_user_info": [],
     "allowed_actions": [
      "continue_flow",
      "call_tool:order.query",
      "answer_user",
      "handoff_human"
     ]
    },
    {
     "node_id": "collect_refund_reason",
     "name": "收集退款原因",
     "instruction": "用户已经说明退款原因时直接写入 refund_reason；否则只询问退款原因，不要重复询问其他已知信息。",
     "expected_user_info": [
      "refund_reason"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    }
   ],
   "interruption_policy": {
    "related_question": "可以临时回答，回答后回到当前退款流程。",
    "unrelated_business": "可以切换到新技能，并保存当前流程进度。",
    "chitchat": "简短回应后，引导用户继续退款流程。",
    "user_wants_human": "直接转人工。"
   }
  },
  {
   "skill_id": "after_sales_exchange",
   "name": "售后换货流程",
   "version": "1.0.0",
   "business_domain": "after_sales",
   "description": "处理用户换货、更换商品、尺码颜色不合适等诉求。",
   "trigger_intents": [
    "换货",
    "更换商品",
    "换尺码",
    "换颜色"
   ],
   "user_utterance_examples": [
    "我想换货",
    "衣服尺码不合适，想换大一号",
    "颜色不喜欢，能换个颜色吗",
    "订单 ORDER-1001 想换一件新的"
   ],
   "goal": [
    "确认用户的换货诉求",
    "获取订单号并查询订单",
    "记录换货原因",
    "向用户说明换货处理方式"
   ],
   "required_info": [
    "order_id",
    "exchange_reason"
   ],
   "slot_filling_policy": {
    "enabled": true,
    "multi_slot_per_turn": true,
    "extract_scope": "all_skill_expected_user_info",
    "skip_satisfied_steps": true,
    "description": "用户在一句话中同时提供多个信息时，一次性提取本技能所有步骤需要的字段；已提供的信息不要再次追问，直接推进到下一缺失信息或工具调用。",
    "target_info": [
     "exchange_type",
     "order_id",
     "exchange_reason"
    ]
   },
   "response_rules": [
    "不要承诺一定能换货。",
    "如政策不确定，应转人工确认。",
    "@ADAPTIVE_FLOW_RULE@"
   ],
   "nodes": [
    {
     "node_id": "identify_exchange_intent",
     "name": "确认换货诉求",
     "instruction": "根据用户的描述判断换货类型（如换尺码、换颜色、换新商品）并写入 exchange_type；只有诉求不清楚时才向用户澄清。",
     "expected_user_info": [
      "exchange_type"
     ],
     "allowed_actions": [
      "ask_clarification",
      "continue_flow"
     ]
    },
    {
     "node_id": "collect_exchange_order_info",
     "name": "收集订单信息",
     "instruction": "用户已提供订单号时，直接用 order_id 调用 order.query 查询订单；没有订单号时请用户提供订单号。",
     "expected_user_info": [
      "order_id"
     ],
     "allowed_actions": [
      "ask_user",
      "call_tool:order.query"
     ]
    }
   ],
   "interruption_policy": {
    "related_question": "可以临时回答，回答后回到当前换货流程。",
    "unrelated_business": "可以切换到新技能，并保存当前流程进度。",
    "chitchat": "简短回应后，引导用户继续换货流程。",
    "user_wants_human": "直接转人工。"
   }
  },
  {
   "skill_id": "skill_purchase_001",
   "name": "购买商品流程",
   "version": "1.0.0",
   "business_domain": "commerce",
   "description": "引导用户完成商品购买流程，包括收集用户信息、确认商品、生成订单并反馈结果。",
   "trigger_intents": [
    "购买商品",
    "下单",
    "买东西",
    "购买",
    "place_order"
   ],
   "user_utterance_examples": [
    "我想买东西",
    "我是张三，帮我买三份 A3",
    "下单两件 SKU-001",
    "帮我购买一个 iPhone 15"
   ],
   "goal": [
    "收集用户姓名、商品 ID 和购买数量",
    "向用户确认下单信息",
    "创建订单并完成支付",
    "反馈订单号、商品、数量、金额和状态"
   ],
   "required_info": [
    "user_name",
    "product_id",
    "quantity"
   ],
   "slot_filling_policy": {
    "enabled": true,
    "multi_slot_per_turn": true,
    "extract_scope": "all_skill_expected_user_info",
    "skip_satisfied_steps": true,
    "description": "用户在一句话中同时提供多个信息时，一次性提取本技能所有步骤需要的字段；已提供的信息不要再次追问，直接推进到下一缺失信息或工具调用。",
    "target_info": [
     "user_name",
     "product_id",
     "quantity",
     "purchase_confirmed"
    ]
   },
   "response_rules": [
    "保持语气友好、专业。",
    "明确告知用户订单号。",
    "创建订单前必须先向用户确认姓名、商品 ID 和数量。",
    "若商品不存在或库存不足，需明确告知用户并建议其他操作。",
    "@ADAPTIVE_FLOW_RULE@"
   ],
   "nodes": [
    {
     "node_id": "collect_user_name",
     "name": "收集用户信息与商品详情",
     "instruction": "从用户的一句话中同时提取 user_name、product_id 和 quantity，理解口语数字和量词（“一个”为 1，“两件”为 2，“三份”为 3）。只询问仍然缺少的信息；本步骤不要创建订单。",
     "expected_user_info": [
      "user_name",
      "product_id",
      "quantity"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    },
    {
     "node_id": "confirm_purchase",
     "name": "确认下单信息",
     "instruction": "向用户复述姓名、商品和数量并请用户确认。只有用户明确确认时才设置 purchase_confirmed=true；用户修改了任何信息时，需要重新确认。",
     "expected_user_info": [
      "purchase_confirmed"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    },
    {
     "node_id": "confirm_product",
     "name": "执行购买/创建订单",
     "instruction": "product_id、quantity 已填写且 purchase_confirmed=true 时，立即调用 product.purchase（或 order.add）创建订单；user_name 可以作为 user_id 使用。",
     "expected_user_info": [
      "product_id",
      "quantity",
      "purchase_confirmed"
     ],
     "allowed_actions": [
      "continue_flow",
      "call_tool:product.purchase",
      "call_tool:order.add"
     ]
    },
    {
     "node_id": "create_order",
     "name": "反馈订单结果",
     "instruction": "根据工具结果告诉用户订单号、商品、数量、金额和订单状态；不要只让用户等待。",
     "expected_user_info": [],
     "allowed_actions": [
      "answer_user"
     ]
    }
   ],
   "interruption_policy": {
    "related_question": "可以临时回答，回答后回到当前购买流程。",
    "unrelated_business": "可以切换到新技能，并保存当前流程进度。",
    "chitchat": "简短回应后，引导用户继续购买流程。",
    "user_wants_human": "直接转人工。"
   }
  },
  {
   "skill_id": "skill_price_compare_001",
   "name": "商品比价服务",
   "version": "1.0.0",
   "business_domain": "commerce",
   "description": "根据用户提供的两个商品名称，查询价格、品牌和规格后给出比价结果。",
   "trigger_intents": [
    "商品比价",
    "价格对比",
    "比下价格",
    "比较价格",
    "哪个更便宜"
   ],
   "user_utterance_examples": [
    "帮我比一下 iPhone 15 和三星S24 的价格",
    "A1 和 A3 哪个更便宜",
    "小米14 和 iPhone 15 价格对比一下"
   ],
   "goal": [
    "收集两个待比价的商品名称",
    "分别查询两个商品的价格、品牌和规格",
    "给出比价结论"
   ],
   "required_info": [
    "product_name_1",
    "product_name_2"
   ],
   "slot_filling_policy": {
    "enabled": true,
    "multi_slot_per_turn": true,
    "extract_scope": "all_skill_expected_user_info",
    "skip_satisfied_steps": true,
    "description": "用户在一句话中同时提供多个信息时，一次性提取本技能所有步骤需要的字段；已提供的信息不要再次追问，直接推进到下一缺失信息或工具调用。",
    "target_info": [
     "product_name_1",
     "product_name_2"
    ]
   },
   "response_rules": [
    "不要在没有工具结果时编造价格。",
    "若工具未查到商品，应明确说明并请用户更换商品名或转人工。",
    "比价结论必须引用工具返回的价格、品牌或规格信息。",
    "@ADAPTIVE_FLOW_RULE@"
   ],
   "nodes": [
    {
     "node_id": "collect_products",
     "name": "收集待比价商品",
     "instruction": "从用户消息、历史和已有 slots 中提取两个商品名称，分别写入 product_name_1 和 product_name_2；只询问缺少的那一个。",
     "expected_user_info": [
      "product_name_1",
      "product_name_2"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    },
    {
     "node_id": "query_prices",
     "name": "查询商品价格",
     "instruction": "依次用 product_name_1 和 product_name_2 调用 product.price_query 查询两个商品；不要编造价格。",
     "expected_user_info": [],
     "allowed_actions": [
      "call_tool:product.price_query",
      "continue_flow"
     ]
    },
    {
     "node_id": "reply_compare_result",
     "name": "反馈比价结果",
     "instruction": "根据工具结果比较两个商品的价格、品牌和规格，说明哪个更便宜、便宜多少；某个商品未查到时明确告诉用户。",
     "expected_user_info": [],
     "allowed_actions": [
      "answer_user"
     ]
    }
   ],
   "interruption_policy": {
    "related_question": "可以临时回答，回答后回到当前比价流程。",
    "unrelated_business": "可以切换到新技能，并保存当前流程进度。",
    "chitchat": "简短回应后，引导用户继续比价流程。",
    "user_wants_human": "直接转人工。"
   }
  },
  {
   "skill_id": "skill_graph_visual_demo",
   "name": "图结构可视化验证流程",
   "version": "1.0.0",
   "business_domain": "demo",
   "description": "用于验证分支、可选步骤、工具步骤、知识步骤和两个终止步骤的图结构示例流程。",
   "trigger_intents": [
    "图结构验证",
    "流程图验证",
    "graph demo",
    "验证分支流程"
   ],
   "user_utterance_examples": [
    "我想验证一下流程图",
    "graph demo：帮我查一下 A3 的价格",
    "验证分支流程，走知识路径"
   ],
   "goal": [
    "识别用户要验证的处理路径",
    "按分支条件走到对应步骤",
    "必要时调用工具或检索知识",
    "给出验证结果或转人工"
   ],
   "required_info": [
    "request_type"
   ],
   "slot_filling_policy": {
    "enabled": true,
    "multi_slot_per_turn": true,
    "extract_scope": "all_skill_expected_user_info",
    "skip_satisfied_steps": true,
    "target_info": [
     "request_type",
     "product_name",
     "confirmation"
    ]
   },
   "response_rules": [
    "不要编造工具结果。",
    "涉及知识依据时必须基于检索结果回复。",
    "@ADAPTIVE_FLOW_RULE@"
   ],
   "nodes": [
    {
     "node_id": "intake_request",
     "type": "collect_info",
     "name": "识别验证请求",
     "instruction": "判断用户想验证哪条路径：工具查询、知识依据、直接确认还是转人工，并写入 request_type。",
     "expected_user_info": [
      "request_type"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    },
    {
     "node_id": "classify_path",
     "type": "decision",
     "name": "选择处理分支",
     "instruction": "根据 request_type 选择下一条处理路径。",
     "expected_user_info": [],
     "allowed_actions": [
      "continue_flow",
      "handoff_human"
     ]
    },
    {
     "node_id": "query_product_price",
     "type": "tool_call",
     "name": "查询商品价格",
     "instruction": "用 product_name 调用 product.price_query 查询商品的价格、品牌和规格；缺少商品名称时先询问用户。",
     "expected_user_info": [
      "product_name"
     ],
     "allowed_actions": [
      "ask_user",
      "call_tool:product.price_query",
      "continue_flow"
     ],
     "retry_policy": {
      "max_attempts": 2,
      "on_failure": "reflect"
     }
    },
    {
     "node_id": "read_policy_knowledge",
     "type": "knowledge_query",
     "name": "读取处理依据",
     "instruction": "检索当前智能体绑定的知识库，找到与用户问题相关的处理依据。",
     "expected_user_info": [],
     "allowed_actions": [
      "knowledge_query",
      "continue_flow"
     ],
     "knowledge_scope": {
      "bucket_hint": "demo_policy"
     }
    },
    {
     "node_id": "confirm_action",
     "type": "decision",
     "name": "可选确认",
     "instruction": "涉及业务影响的操作需要先请用户确认；用户已经确认过时跳过本步骤，写入 confirmation。",
     "optional": true,
     "expected_user_info": [
      "confirmation"
     ],
     "allowed_actions": [
      "ask_user",
      "continue_flow"
     ]
    },
    {
     "node_id": "reply_result",
     "type": "response",
     "name": "反馈验证结果",
     "instruction": "总结本次走过的路径，以及使用的工具结果或知识依据。",
     "expected_user_info": [],
     "allowed_actions": [
      "answer_user"
     ]
    },
    {
     "node_id": "handoff_manual",
     "type": "handoff",
     "name": "转人工处理",
     "instruction": "告诉用户将由人工客服继续处理。",
     "expected_user_info": [],
     "allowed_actions": [
      "handoff_human"
     ]
    }
   ],
   "edges": [
    {
     "source_node_id": "intake_request",
     "next_node_id": "classify_path",
     "condition": "request_type 已识别",
     "priority": 0,
     "label": "进入分支判断"
    },
    {
     "source_node_id": "classify_path",
     "next_node_id": "query_product_price",
     "condition": "需要外部商品数据",
     "priority": 0,
     "label": "工具路径"
    },
    {
     "source_node_id": "classify_path",
     "next_node_id": "read_policy_knowledge",
     "condition": "需要知识依据",
     "priority": 1,
     "label": "知识路径"
    },
    {
     "source_node_id": "classify_path",
     "next_node_id": "confirm_action",
     "condition": "信息充分但需要确认",
     "priority": 2,
     "label": "确认路径"
    },
    {
     "source_node_id": "classify_path",
     "next_node_id": "handoff_manual",
     "condition": "用户要求人工或无法判断",
     "priority": 3,
     "label": "人工路径"
    },
    {
     "source_node_id": "query_product_price",
     "next_node_id": "confirm_action",
     "condition": "工具结果可用",
     "priority": 0,
     "label": "核验后确认"
    },
    {
     "source_node_id": "query_product_price",
     "next_node_id": "handoff_manual",
     "condition": "工具失败且反思后仍无法处理",
     "priority": 1,
     "label": "工具失败"
    },
    {
     "source_node_id": "read_policy_knowledge",
     "next_node_id": "reply_result",
     "condition": "知识依据足够",
     "priority": 0,
     "label": "依据充分"
    },
    {
     "source_node_id": "confirm_action",
     "next_node_id": "reply_result",
     "condition": "用户确认或可跳过确认",
     "priority": 0,
     "label": "完成确认"
    },
    {
     "source_node_id": "confirm_action",
     "next_node_id": "handoff_manual",
     "condition": "用户拒绝或需要人工",
     "priority": 1,
     "label": "确认失败"
    }
   ],
   "start_node_id": "intake_request",
   "terminal_node_ids": [
    "reply_result",
    "handoff_manual"
   ],
   "interruption_policy": {
    "related_question": "可以回答后继续当前验证流程。",
    "unrelated_business": "可保存当前验证流程并切换任务。",
    "chitchat": "简短回应后继续引导用户完成验证。",
    "user_wants_human": "直接转人工。"
   }
  }
 ],
 "tools": [
  {
   "name": "order.query",
   "display_name": "订单查询",
   "description": "根据订单号查询订单状态、签收天数和是否可能支持退款。",
   "bucket": "订单工具",
   "path": "/api/mock/order/query",
   "input_schema": {
    "type": "object",
    "properties": {
     "order_id": {
      "type": "string",
      "description": "订单号"
     }
    },
    "required": [
     "order_id"
    ]
   },
   "output_schema": {
    "type": "object",
    "properties": {
     "order_id": {
      "type": "string",
      "description": "规范化后的订单号"
     },
     "found": {
      "type": "boolean",
      "description": "是否查到订单"
     },
     "status": {
      "type": "string",
      "description": "订单状态"
     },
     "signed_days": {
      "type": "integer",
      "description": "签收天数"
     },
     "refundable": {
      "type": "boolean",
      "description": "是否可能支持退款"
     },
     "miss_reason": {
      "type": "string",
      "description": "未命中原因"
     }
    }
   },
   "allowed_skills": [
    "after_sales_refund",
    "after_sales_exchange"
   ]
  },
  {
   "name": "order.archive_query",
   "display_name": "历史订单查询",
   "description": "备用订单查询工具；当 order.query 主订单中心未命中、found=false、miss_reason 或历史订单场景时，用同一 order_id 查询归档订单。",
   "bucket": "订单工具",
   "path": "/api/mock/order/archive-query",
   "input_schema": {
    "type": "object",
    "properties": {
     "order_id": {
      "type": "string",
      "description": "订单号，与 order.query 使用的相同"
     }
    },
    "required": [
     "order_id"
    ]
   },
   "output_schema": {
    "type": "object",
    "properties": {
     "order_id": {
      "type": "string",
      "description": "规范化后的订单号"
     },
     "found": {
      "type": "boolean",
      "description": "是否在归档订单中心查到订单"
     },
     "source": {
      "type": "string",
      "description": "数据来源"
     },
     "status": {
      "type": "string",
      "description": "订单状态"
     },
     "signed_days": {
      "type": "integer",
      "description": "签收天数"
     },
     "refundable": {
      "type": "boolean",
      "description": "是否可能支持退款"
     },
     "recommendation": {
      "type": "string",
      "description": "处理建议"
     }
    }
   },
   "allowed_skills": [
    "after_sales_refund",
    "after_sales_exchange"
   ]
  },
  {
   "name": "product.purchase",
   "display_name": "购买商品",
   "description": "模拟用户购买商品，返回支付后的订单与购买记录。",
   "bucket": "商品工具",
   "path": "/api/mock/product/purchase",
   "input_schema": {
    "type": "object",
    "properties": {
     "user_id": {
      "type": "string",
      "description": "购买用户 ID，可用用户姓名代替"
     },
     "product_id": {
      "type": "string",
      "description": "商品 ID 或商品名，例如 SKU-001、A3"
     },
     "sku_id": {
      "type": "string",
      "description": "SKU 编号，可选"
     },
     "quantity": {
      "type": "integer",
      "minimum": 1,
      "maximum": 99,
      "default": 1,
      "description": "购买数量，1 到 99"
     },
     "payment_method": {
      "type": "string",
      "description": "支付方式，默认 mock_balance"
     }
    },
    "required": [
     "product_id"
    ]
   },
   "output_schema": {
    "type": "object",
    "properties": {
     "found": {
      "type": "boolean",
      "description": "是否找到商品"
     },
     "order_id": {
      "type": "string",
      "description": "订单号"
     },
     "purchase_id": {
      "type": "string",
      "description": "购买记录号"
     },
     "product_id": {
      "type": "string",
      "description": "商品 ID"
     },
     "display_name": {
      "type": "string",
      "description": "商品名称"
     },
     "quantity": {
      "type": "integer",
      "description": "购买数量"
     },
     "unit_price": {
      "type": "number",
      "description": "单价"
     },
     "payment_status": {
      "type": "string",
      "description": "支付状态"
     },
     "order_status": {
      "type": "string",
      "description": "订单状态"
     },
     "total_amount": {
      "type": "number",
      "description": "订单总金额"
     },
     "currency": {
      "type": "string",
      "description": "币种"
     }
    }
   },
   "allowed_skills": []
  },
  {
   "name": "order.add",
   "display_name": "订单添加",
   "description": "模拟新增一笔订单，返回订单号、商品、金额和订单状态。",
   "bucket": "订单工具",
   "path": "/api/mock/order/add",
   "input_schema": {
    "type": "object",
    "properties": {
     "user_id": {
      "type": "string",
      "description": "下单用户 ID"
     },
     "order_id": {
      "type": "string",
      "description": "指定订单号，可选；不填时自动生成"
     },
     "product_id": {
      "type": "string",
      "description": "商品 ID 或商品名，例如 SKU-001、A3"
     },
     "sku_id": {
      "type": "string",
      "description": "SKU 编号，可选"
     },
     "quantity": {
      "type": "integer",
      "minimum": 1,
      "maximum": 99,
      "default": 1,
      "description": "购买数量，1 到 99"
     },
     "status": {
      "type": "string",
      "description": "订单状态，默认 created"
     }
    },
    "required": [
     "product_id"
    ]
   },
   "output_schema": {
    "type": "object",
    "properties": {
     "found": {
      "type": "boolean",
      "description": "是否找到商品"
     },
     "order_id": {
      "type": "string",
      "description": "订单号"
     },
     "user_id": {
      "type": "string",
      "description": "下单用户 ID"
     },
     "product_id": {
      "type": "string",
      "description": "商品 ID"
     },
     "display_name": {
      "type": "string",
      "description": "商品名称"
     },
     "quantity": {
      "type": "integer",
      "description": "数量"
     },
     "unit_price": {
      "type": "number",
      "description": "单价"
     },
     "status": {
      "type": "string",
      "description": "订单状态"
     },
     "total_amount": {
      "type": "number",
      "description": "订单总金额"
     },
     "currency": {
      "type": "string",
      "description": "币种"
     }
    }
   },
   "allowed_skills": []
  },
  {
   "name": "product.price_query",
   "display_name": "商品价格查询",
   "description": "根据商品名称查询商品价格、品牌、规格和更新时间，用于商品比价。",
   "bucket": "商品工具",
   "path": "/api/mock/product/price-query",
   "input_schema": {
    "type": "object",
    "properties": {
     "product_name": {
      "type": "string",
      "description": "商品名称或商品别名，如 A1、A3、iPhone 15"
     }
    },
    "required": [
     "product_name"
    ]
   },
   "output_schema": {
    "type": "object",
    "properties": {
     "product_name": {
      "type": "string",
      "description": "查询的商品名称"
     },
     "found": {
      "type": "boolean",
      "description": "是否查到商品"
     },
     "source": {
      "type": "string",
      "description": "数据来源"
     },
     "product_id": {
      "type": "string",
      "description": "商品 ID"
     },
     "display_name": {
      "type": "string",
      "description": "商品名称"
     },
     "brand": {
      "type": "string",
      "description": "品牌"
     },
     "price": {
      "type": "number",
      "description": "价格"
     },
     "currency": {
      "type": "string",
      "description": "币种"
     },
     "spec": {
      "type": "string",
      "description": "规格"
     },
     "updated_at": {
      "type": "string",
      "description": "价格更新时间"
     }
    }
   },
   "allowed_skills": [
    "skill_price_compare_001",
    "skill_graph_visual_demo"
   ]
  }
 ],
 "mcp_tools": {
  "builtin_demo": [
   {
    "name": "echo",
    "display_name": "MCP Demo Echo",
    "description": "内置 MCP demo echo 工具，回显文本并返回长度。",
    "input_schema": {
     "type": "object",
     "properties": {
      "text": {
       "type": "string",
       "description": "要回显的文本",
       "examples": [
        "hello mcp"
       ]
      }
     },
     "required": [
      "text"
     ]
    },
    "output_schema": {
     "type": "object",
     "properties": {
      "text": {
       "type": "string",
       "description": "回显的文本"
      },
      "length": {
       "type": "integer",
       "description": "文本长度"
      }
     }
    },
    "allowed_skills": []
   }
  ],
  "stdio_demo": [
   {
    "name": "product_lookup",
    "display_name": "MCP Stdio 商品查询",
    "description": "stdio MCP mock server 的商品查询工具。",
    "input_schema": {
     "type": "object",
     "properties": {
      "product_id": {
       "type": "string",
       "description": "商品 ID，例如 A1 或 A3"
      }
     },
     "required": [
      "product_id"
     ]
    },
    "output_schema": {
     "type": "object",
     "properties": {
      "found": {
       "type": "boolean",
       "description": "是否找到商品"
      },
      "product_id": {
       "type": "string",
       "description": "商品 ID"
      },
      "display_name": {
       "type": "string",
       "description": "商品名称"
      },
      "price": {
       "type": "number",
       "description": "价格"
      },
      "currency": {
       "type": "string",
       "description": "币种"
      }
     }
    },
    "allowed_skills": [
     "skill_price_compare_001",
     "skill_graph_visual_demo"
    ]
   }
  ]
 }
})json";

// Works on one mutable document from parse to return: the cards are edited inside the parsed tree,
// and the tools and mcp_tools sections pass through exactly as written. Card graphs are not
// completed here, so four of the five cards leave without edges, start step or terminal steps;
// skill_content_graph adds those for the seed. A reader of the returned content must therefore not
// expect an edges key in each card. It parses the whole text each time it runs, which is why
// demo_seed_content keeps the result.
Json load_content() {
  Json content = json::parse(kContent);
  // The loop variable has to be a reference. With a plain Json each pass would edit a copy of the
  // card, and the placeholders would still be in the returned document and end up in the stored
  // skills. Cards are not picked by id, so a sixth card added to the text gets the same treatment
  // without a change here, provided it has a response_rules list.
  for (Json& card : content["skills"]) {
    // All rules of a card are visited, not just the last one, so the replacement does not depend
    // on where the placeholder stands. In the present text it closes each list: it is the fifth of
    // five rules in the refund card and the third of three in the exchange card. The reference is
    // needed here as well, since the next line assigns through it. Replacing an element in place
    // keeps the length and order of the list, so the range being walked stays valid.
    for (Json& rule : card["response_rules"]) {
      // The comparison is with the entire rule, so the placeholder must be a list entry of its
      // own; a sentence that merely contains it would be stored with the marker still inside. A
      // misspelt marker is likewise kept as ordinary rule text, without an error. The shared
      // constant is turned into a std::string first, so the document owns its text. Because the
      // wording comes from the skills code, editing that constant changes all five demo cards at
      // once, and the cards agree with whatever else uses the same rule.
      if (rule == kAdaptiveFlowPlaceholder) rule = std::string(skills::kAdaptiveFlowResponseRule);
    }
  }
  // By now no entry of any response_rules list equals the placeholder. Other places are not
  // searched: the marker written into a node's instruction or a tool's description would leave
  // here unchanged. The document is returned by value, so the caller owns it and nothing refers
  // back to this function's locals.
  return content;
}

}  // namespace

// Gives all callers the same object by const reference, so asking for the content repeatedly costs
// nothing after the first call, and no caller can alter what the next one sees. Code that needs to
// change a card has to copy it first, as happens when a card is passed to skill_content_graph,
// which takes its argument by value. Both the seeding pass and the tests can rely on seeing
// identical content within one run of the program.
const Json& demo_seed_content() {
  // A static inside the function is built when control first reaches it, not at program start, so
  // the parsing cost falls on the first caller and the order in which source files initialise
  // their globals does not matter for it. The language lets only one thread build it while others
  // wait. If load_content throws, the static counts as not built: the exception reaches the
  // caller, and the next call tries again from the beginning.
  static const Json content = load_content();
  // The reference stays valid until the program's static objects are destroyed at exit, so it can
  // be held across calls, and so can references to parts of it, because the const document is
  // never rebuilt or changed.
  return content;
}

}  // namespace quorvia::seed
