// lockvane-cli's entry point.
#include "cli/CliMain.h"

int main(int argc, char** argv) { return lockvane::RunCli(argc, argv); }
