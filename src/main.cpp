#include <cstdio>
#include <cstdlib>

#include "korvane.h"

int main(int argc, char** argv)
{
    int status = korvanemain(argc, argv);
    std::fflush(stdout);
    // The change list is not freed: the process ends once it is written.
    std::exit(status);
}
