// The one executable of the product: the desktop launcher. It takes no arguments; environment variables set its
// behaviour.
#include "desktop_launcher/launcher.h"

int main(int argc, char** argv) { return quorvia::desktop_launcher::launcher_main(argc, argv); }
