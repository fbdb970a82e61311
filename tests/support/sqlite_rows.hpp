#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;

namespace tolmir::testing {

/// The first column of the first row that `sql` returns on an open connection (a count, as a
/// rule); -1 when the statement fails or returns no row.
std::int64_t query_int(sqlite3* db, std::string_view sql);

/// The same through a read-only connection to the database file at `db_path`, opened for this
/// one query, so the file is neither created nor changed; -1 when it cannot be read.
std::int64_t query_int(const std::filesystem::path& db_path, std::string_view sql);

/// Runs `sql` (statements separated by ';') on the database file at `path`, failing the test
/// that calls it when it does not succeed.
void exec_sql(const std::filesystem::path& path, const std::string& sql);

/// The rows of the `tiles` table of the database file at `db_path`; -1 when it cannot be read.
std::int64_t tile_rows(const std::filesystem::path& db_path);

}  // namespace tolmir::testing
