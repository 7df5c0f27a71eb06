// Every table of the data model, and the list init_db creates them from.
#pragma once

#include <vector>

#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/mock_orders.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/scheduled.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/table.h"

namespace quorvia::db {

// The 35 table declarations, in a fixed order.
const std::vector<const TableMeta*>& all_tables();

}  // namespace quorvia::db
