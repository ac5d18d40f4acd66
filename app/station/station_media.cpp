#include "station_screen_state.h"

#include <QPointer>

namespace tolvex {

// The media controls: speaker, camera and the shared window.

QCoro::Task<> StationScreenState::applySpeaker()
{
    if (!player)
        co_return;
    QPointer self(this);
    const QStringList devices = co_await player->audioDevices();
    if (!self)
        co_return;
    const std::optional<QString> match = matchSpeaker(settings.speakerDevice, devices);
    co_await player->setAudioDevice(match.value_or(QStringLiteral("auto")));
}

void StationScreenState::syncWindowPreview() {}

void StationScreenState::disposeWindowPreview() {}

QCoro::Task<> StationScreenState::toggleCamera() { co_return; }

QCoro::Task<> StationScreenState::switchCamera() { co_return; }

QCoro::Task<> StationScreenState::pickSlides() { co_return; }

QCoro::Task<> StationScreenState::pickVideo() { co_return; }

QCoro::Task<> StationScreenState::shareWindow() { co_return; }

QCoro::Task<> StationScreenState::selectSpeaker(const QString &) { co_return; }

QCoro::Task<> StationScreenState::toggleSpeaker() { co_return; }

QCoro::Task<QStringList> StationScreenState::speakerNames() { co_return QStringList(); }

void StationScreenState::previewSpeakerVolume(double) {}

}  // namespace tolvex
