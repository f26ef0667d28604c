// Unsealer.exe: unpacks the archive appended to its own file.
#include "stub/Unsealer.h"

int main(int argc, char** argv) { return lockvane::RunUnsealer(argc, argv); }
