/*
 * Hands the command line and default mpv candidates to runHost.
 */
#include "host_main.h"

#include "foundation/mpv_library.h"

int main(int argc, char **argv)
{
    return tolvex::runHost(argc, argv, tolvex::MpvLibrary::defaultCandidates());
}
