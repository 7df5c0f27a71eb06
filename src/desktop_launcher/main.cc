// The one executable of the product: the desktop launcher. It takes no arguments; environment variables set its
// behaviour.
#include "desktop_launcher/launcher.h"

// GnuTLS is in the process only because libraries that curl links (RTMP, LDAP) link it; curl itself speaks TLS
// through OpenSSL, and those libraries initialise GnuTLS themselves before they use it. So its initialisation as
// it loads (random generator, crypto back-ends, system priority files: over half a megabyte resident) is skipped
// the way GnuTLS lets a program say so; the build exports this symbol for it.
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) { return quorvia::desktop_launcher::launcher_main(argc, argv); }
