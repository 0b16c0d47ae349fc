// Stands in for a new version of the launcher in the update test: writes the arguments it was
// started with, one a line, to the file named by NUVRA_ARGS_FILE.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* path = std::getenv("NUVRA_ARGS_FILE");
    if (!path) return 2;
    std::FILE* f = std::fopen(path, "w");
    if (!f) return 3;
    for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    return std::fclose(f) == 0 ? 0 : 4;
}
