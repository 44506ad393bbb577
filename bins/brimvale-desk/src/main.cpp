// brimvale-desk: the desk app's tray and windows.

#include "shell/desk_app_shell.hpp"

int main(int argc, char** argv) {
  // The one place the program reads its environment: everything below takes this snapshot.
  return brimvale::desk::run_app(brimvale::platform::Environment::of_process(), argc, argv);
}
