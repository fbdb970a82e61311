// toml++'s compiled part (TOML_HEADER_ONLY=0), built into the program from the library's own
// headers, so that the program needs no shared libtomlplusplus and can link libstdc++
// statically.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
