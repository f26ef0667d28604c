// Joiner.exe: joins the pieces named in the table at its own end.
#include <iostream>
#include <string>
#include <vector>

#include "merger/PieceJoiner.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return lockvane::RunJoiner(args, std::cout, std::cerr);
}
