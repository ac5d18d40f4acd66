// The station program itself with a synthetic camera and tone in place of the
// machine's devices, so tests can run the whole program on a machine without
// a camera. Its camera shows a plain dark picture: colour bars would put cyan
// and magenta where the latency stamp's reader looks for its markers.

#include "engine_mixer.h"
#include "host_main.h"

#include "foundation/mpv_library.h"

int main(int argc, char **argv)
{
    auto camera = std::make_shared<tolvex::SyntheticCamera>(QStringLiteral("synthetic"), true, QSize(1280, 720),
                                                            tolvex::SyntheticPicture::plain);
    auto devices = std::make_shared<tolvex::SyntheticDevices>(
        std::vector<std::shared_ptr<tolvex::CaptureDevice>>{std::move(camera)});
    return tolvex::runHost(argc, argv, tolvex::MpvLibrary::defaultCandidates(), std::move(devices));
}
