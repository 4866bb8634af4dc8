// SPDX-License-Identifier: MIT
#pragma once

namespace pallex {

// The `pallex` executable: answers --help and --version, makes sure only one instance
// runs per user, builds the services and the delegate, and runs the event loop.
class PallexApp {
public:
    static int main(int argc, char **argv);
};

} // namespace pallex
