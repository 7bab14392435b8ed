#pragma once

// The SQLite engine of the stores (the default: one file in the data folder) and, through database.h,
// the engine-neutral statements, connections and transactions every store uses.

#include "database.h"

#include <filesystem>
#include <memory>
#include <string>

namespace corvan::service {

// Opens (creating it when needed) the database file: WAL journal, `synchronous = FULL`. Reads use pooled
// connections on WAL snapshots; every write transaction runs on the one writer connection under a mutex
// (SQLite admits one writer anyway; waiting on a mutex is fairer and quicker than SQLite's sleeping busy
// handler, and the writer's page cache stays warm), BEGIN IMMEDIATE.
std::unique_ptr<Database> openSqliteDatabase(const std::filesystem::path& file);

}  // namespace corvan::service
