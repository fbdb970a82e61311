#pragma once

#include <span>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {

/// Deletes the rows of `tiles` from `tiles` (and their validators, where that table exists) in
/// one transaction: all of them or, on an error, none. Rows that do not exist are no error.
/// Errors carry SQLite's message.
[[nodiscard]] Result<void> delete_tile_rows(Db& db, std::span<const TileId> tiles);

/// Deletes, in one transaction, each row of `rows` that still holds the `fetched_at` and
/// `file_size` it was read with, and the validators of the rows it deletes: a row that another
/// writer renewed meanwhile stays. `gone[i]` tells whether the row of `rows[i]` went. On an
/// error nothing is deleted and `gone` is all false. Errors carry SQLite's message, and ENOSPC
/// (or EDQUOT) as `sys_errno` when the disk is full.
[[nodiscard]] Result<void> delete_rows_as_read(Db& db, std::span<const TileMeta> rows,
                                               std::vector<bool>& gone);

}  // namespace tolmir
