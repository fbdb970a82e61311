// tolsow: pre-seeds the tile cache of one layer for the configured region.
#include <cstdio>

int main() {
    std::fputs("not built yet\n", stderr);
    return 1;
}
