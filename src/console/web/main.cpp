// webconsole: the storage target service's web management console.
#include "console/web/WebConsoleMain.h"

int main(int argc, char** argv)
{
    return RunWebConsole(argc, argv);
}
