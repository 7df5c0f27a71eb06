// DDL generated from table declarations.
#pragma once

#include <string>
#include <vector>

#include "app/db/session.h"
#include "app/db/table.h"

namespace quorvia::db {

// CREATE TABLE with every column, the primary key and the named unique constraints; no SQL defaults.
std::string create_table_sql(const TableMeta& table);
// One CREATE INDEX ix_<table>_<column> per indexed column, then the table's declared multi-column indexes.
std::vector<std::string> create_index_sql(const TableMeta& table);
// CREATE INDEX IF NOT EXISTS for each declared multi-column index.
std::vector<std::string> create_multi_column_index_sql(const TableMeta& table);

// Creates the declared multi-column indexes that an existing table lacks and whose columns it has.
void create_declared_indexes(Session& session, const TableMeta& table);

// Creates the tables of `tables` that the database lacks, with their indexes, in one write transaction; a table
// that exists gets the multi-column indexes it lacks. Returns the names of the tables created.
std::vector<std::string> create_missing_tables(Session& session, const std::vector<const TableMeta*>& tables);

}  // namespace quorvia::db
