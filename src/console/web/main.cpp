// webconsole: the storage target service's web management console.
#include "console/web/web_console_main.h"

int main(int argc, char** argv)
{
    return RunWebConsole(argc, argv);
}
