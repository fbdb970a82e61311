/*
 * Queries and changes SQLite databases for tests. The path overload of query_int opens the file
 * and hands the connection to the other overload, and tile_rows goes through it; exec_sql reports
 * failures through gtest instead of a return value.
 */
#include "support/sqlite_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tolmir::testing {

std::int64_t query_int(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
    }
    // Also reached when preparing failed; stmt is then null, which sqlite3_finalize accepts.
    sqlite3_finalize(stmt);
    return value;
}

std::int64_t query_int(const std::filesystem::path& db_path, std::string_view sql) {
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        value = query_int(db, sql);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(db);
    return value;
}

std::int64_t tile_rows(const std::filesystem::path& db_path) {
    return query_int(db_path, "SELECT count(*) FROM tiles");
}

void exec_sql(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(handle);
}

}  // namespace tolmir::testing
