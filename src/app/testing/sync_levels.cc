/*
 * Records the value of commit_sync_level() at each insert: a temporary trigger copies it with the
 * row's label into a temporary table, which levels() reads back. Probes on one connection share
 * that table, and its tbl column keeps their rows apart.
 */
#include "app/testing/sync_levels.h"

namespace quorvia::testing {

SyncLevelProbe::SyncLevelProbe(db::Session& session, const std::string& table, const std::string& label_column)
    : session_(session), table_(table) {
  session_.execute("CREATE TEMP TABLE IF NOT EXISTS probe_sync_levels (tbl TEXT, label TEXT, level INTEGER)");
  session_.execute("DELETE FROM temp.probe_sync_levels WHERE tbl = ?", {table_});
  // A later probe of the same table replaces the trigger, as its label column may differ.
  session_.execute("DROP TRIGGER IF EXISTS temp.probe_sync_" + table_);
  // SQLite allows no bound parameters in a trigger, so both names are spliced in and must be plain
  // identifiers.
  session_.execute("CREATE TEMP TRIGGER probe_sync_" + table_ + " AFTER INSERT ON main." + table_ +
                   " BEGIN INSERT INTO probe_sync_levels SELECT '" + table_ + "', NEW." + label_column +
                   ", commit_sync_level(); END");
}

std::vector<std::pair<std::string, int>> SyncLevelProbe::levels() {
  std::vector<std::pair<std::string, int>> out;
  for (const db::Row& row :
       session_.rows("SELECT label, level FROM temp.probe_sync_levels WHERE tbl = ? ORDER BY rowid", {table_})) {
    out.emplace_back(db::as_text(row.at("label")).value_or(""),
                     static_cast<int>(db::as_int(row.at("level")).value_or(-1)));
  }
  return out;
}

}  // namespace quorvia::testing
