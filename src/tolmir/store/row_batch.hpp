#pragma once

#include <span>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {

/// Deletes the rows of `tiles` from `tiles` (and their validators, where that table exists) in
/// one transaction: all of them or, on an error, none. Rows that do not exist are no error.
/// Errors carry SQLite's message.
[[nodiscard]] Result<void> delete_tile_rows(Db& db, std::span<const TileId> tiles);

}  // namespace tolmir
