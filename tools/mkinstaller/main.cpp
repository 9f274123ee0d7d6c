#include "MakeInstaller.h"

int main(int argc, char** argv) { return mkinstaller::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc)); }
