#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolmir/core/types.hpp"

namespace tolmir {

/// The template with every "{z}", then "{x}", then "{y}" replaced by the decimal numbers.
std::string render_tile_url(std::string_view url_template, TileId tile);

/// A URL template split once at its placeholders, for rendering the URL of every tile of a run
/// without searching the template again.
class TileUrlTemplate {
  public:
    explicit TileUrlTemplate(std::string url_template);

    const std::string& text() const { return m_text; }
    /// Equal to `render_tile_url(text(), tile)`.
    std::string render(TileId tile) const;

  private:
    // Literal text of the template up to `end`, then placeholder `value` (0 z, 1 x, 2 y, 3 none).
    struct Piece {
        std::size_t end;
        std::uint8_t value;
    };
    std::string m_text;
    std::vector<Piece> m_pieces;
    std::size_t m_literal_size = 0;
};

}  // namespace tolmir
