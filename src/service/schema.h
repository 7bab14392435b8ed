#pragma once

namespace corvan::service {

class Connection;

// Creates or upgrades the tables (PRAGMA user_version holds the schema version). Throws on a database
// written by a newer service.
void migrateSchema(Connection& connection);

}  // namespace corvan::service
