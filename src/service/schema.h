#pragma once

namespace corvan::service {

class Connection;

// Creates or upgrades the tables: SQLite keeps the schema version in PRAGMA user_version, PostgreSQL in
// the table schema_version (and migrates under a lock, so instances that start together migrate once).
// Throws on a database written by a newer service.
void migrateSchema(Connection& connection);

}  // namespace corvan::service
