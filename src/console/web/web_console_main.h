// The start-up of the webconsole program, from the native layer to serving.
#pragma once

// Runs the console; answers the process's exit status when it ends.
int RunWebConsole(int argc, char** argv);
