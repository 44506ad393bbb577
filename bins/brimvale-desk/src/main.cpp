// brimvale-desk: the desk app's tray and windows.

#include "shell/desk_app_shell.hpp"

int main(int argc, char** argv) { return brimvale::desk::run_app(argc, argv); }
