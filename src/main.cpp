#include <cstdio>
#include <cstdlib>

#include "korvane.h"

int main(int argc, char** argv)
{
    int status = korvanemain(argc, argv);
    std::fflush(stdout);
    // The run's state went with korvanemain; what the log wrote to standard
    // output is out before the status is.
    std::exit(status);
}
