#include <cstdio>
#include <string_view>

#include "common/version.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("talvo %s\n", talvo::current_version().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: talvo --version\n");
    return 2;
}
