#pragma once

#include "publisher_engine.h"

namespace tolvex {

// The program's engine while capture, mixing and publishing are not built
// in: every media operation fails with the generic media failure; stopping,
// waiting and releasing find nothing to do.
class NoMediaEngine : public PublisherEngine {
public:
    QCoro::Task<> registerSessionFactory() override;
    QCoro::Task<> start(QVariantMap arguments, StartAttempt &attempt) override;
    QCoro::Task<> updateOverlay(QByteArray picture) override;
    QCoro::Task<qint64> previewStart(bool front) override;
    QCoro::Task<> previewStop() override;
    QCoro::Task<> attachCamera(bool front) override;
    QCoro::Task<> setSlideshow(bool enabled) override;
    QCoro::Task<> identification(QByteArray samples) override;
    QCoro::Task<> click(bool on) override;
    QCoro::Task<> playLocalClick(bool on) override;
    QCoro::Task<> playVideo(QString path, bool loop) override;
    QCoro::Task<> stopVideo() override;
    QCoro::Task<QVariantList> windows() override;
    QCoro::Task<QVariant> pick(double timeoutSeconds) override;
    QCoro::Task<bool> release() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> waitForTeardown() override;
};

}  // namespace tolvex
