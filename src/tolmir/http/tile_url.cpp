#include "tolmir/http/tile_url.hpp"

#include <charconv>
#include <utility>

namespace tolmir {

namespace {

// Which placeholder ("{z}" 0, "{x}" 1, "{y}" 2) starts at `at`, or 3 for none.
//
// The chain of replacements render_tile_url promises is the same as one pass over the template
// that replaces every placeholder it finds: no two placeholders can overlap (each begins with
// '{', ends with '}' and holds neither in between), and the digits put in for one can neither
// form another nor join the text around them into one.
std::uint8_t placeholder_at(std::string_view text, std::size_t at) {
    if (text.size() - at < 3 || text[at] != '{' || text[at + 2] != '}') return 3;
    switch (text[at + 1]) {
        case 'z':
            return 0;
        case 'x':
            return 1;
        case 'y':
            return 2;
        default:
            return 3;
    }
}

// The three numbers as decimal text, in the order of placeholder_at's values.
struct TileDigits {
    explicit TileDigits(TileId tile) {
        const std::uint32_t values[3] = {tile.z, tile.x, tile.y};
        for (int i = 0; i < 3; ++i) {
            length[i] = static_cast<std::size_t>(
                std::to_chars(text[i], text[i] + sizeof text[i], values[i]).ptr - text[i]);
        }
    }
    std::string_view operator[](std::uint8_t which) const { return {text[which], length[which]}; }

    char text[3][10];
    std::size_t length[3];
};

}  // namespace

std::string render_tile_url(std::string_view url_template, TileId tile) {
    const TileDigits digits(tile);
    std::string url;
    url.reserve(url_template.size() + 24);
    std::size_t from = 0;
    for (auto at = url_template.find('{'); at != std::string_view::npos;
         at = url_template.find('{', at)) {
        const std::uint8_t which = placeholder_at(url_template, at);
        if (which == 3) {
            ++at;
            continue;
        }
        url.append(url_template.substr(from, at - from)).append(digits[which]);
        from = at += 3;
    }
    url.append(url_template.substr(from));
    return url;
}

TileUrlTemplate::TileUrlTemplate(std::string url_template) : m_text(std::move(url_template)) {
    const std::string_view text = m_text;
    for (auto at = text.find('{'); at != std::string_view::npos; at = text.find('{', at)) {
        const std::uint8_t which = placeholder_at(text, at);
        if (which == 3) {
            ++at;
            continue;
        }
        m_pieces.push_back(Piece{at, which});
        at += 3;
    }
    m_pieces.push_back(Piece{text.size(), 3});
    m_literal_size = text.size() - 3 * (m_pieces.size() - 1);
}

std::string TileUrlTemplate::render(TileId tile) const {
    const TileDigits digits(tile);
    std::size_t size = m_literal_size;
    for (const Piece& piece : m_pieces) {
        if (piece.value < 3) size += digits.length[piece.value];
    }
    std::string url;
    url.reserve(size);
    std::size_t from = 0;
    for (const Piece& piece : m_pieces) {
        url.append(m_text, from, piece.end - from);
        if (piece.value < 3) url.append(digits[piece.value]);
        from = piece.end + 3;
    }
    return url;
}

}  // namespace tolmir
