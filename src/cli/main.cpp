#include "cli/dispatch.hpp"

int main(int argc, char** argv) {
    return talvo::run_cli(argc, argv);
}
