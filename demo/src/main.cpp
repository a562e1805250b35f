// The demo product: what the updater installs and starts again in the demo and the end-to-end
// tests. It prints its name and version, then every argument it received (the program's own name
// first) on a line of its own and exactly as received, so a caller can see the quoting the
// updater's relaunch adds.
#include <iostream>

#ifndef DEMO_PRODUCT_VERSION
#error "DEMO_PRODUCT_VERSION must be defined by the build"
#endif

int main(int argc, char* argv[])
{
    std::cout << "Demo Product version " << DEMO_PRODUCT_VERSION << '\n';
    for (int i = 0; i < argc; ++i)
        std::cout << "  argument " << i << ": " << argv[i] << '\n';
    return std::cout.good() ? 0 : 1;
}
