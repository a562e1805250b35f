// Started by the relaunch tests: writes its argument vector, one entry a line, to the file named
// by RELAUNCH_PROBE_OUTPUT and exits with status 7.
#include <cstdlib>
#include <fstream>

int main(int argc, char* argv[])
{
    const char* output = std::getenv("RELAUNCH_PROBE_OUTPUT");
    if (output == nullptr)
        return 2;
    std::ofstream out(output);
    for (int i = 0; i < argc; ++i)
        out << argv[i] << '\n';
    return 7;
}
