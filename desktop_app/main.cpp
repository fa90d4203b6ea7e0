// Ludovane: the desktop application's entry point.
#include "desktop_app/ui/shell/app_entry.h"

int main(int argc, char** argv) { return ldv::app::run(argc, argv); }
