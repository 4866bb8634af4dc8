// SPDX-License-Identifier: MIT
#include "app/shell/PallexApp.h"

// Hands the arguments to PallexApp::main and returns its exit code.
int main(int argc, char **argv)
{
    return pallex::PallexApp::main(argc, argv);
}
