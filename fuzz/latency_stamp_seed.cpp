// Writes seed pictures for the latency-stamp reader: programme frames with
// the stamp drawn where and as the host draws it, as PNG files and as one
// small raw frame. Used by make-seeds only.
//
//   latency-stamp-seed OUTDIR

#include "latency_stamp_drawing.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

using namespace tolvex;

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QImage frame(1280, 720, QImage::Format_ARGB32);
    frame.fill(QColor(30, 60, 90));
    testing::drawLatencyStamp(frame, 1'765'000'000'000 - 850);
    if (!frame.save(out.filePath(QStringLiteral("stamped-720p.png"))))
        return 1;
    const QImage half = frame.scaled(640, 360, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!half.save(out.filePath(QStringLiteral("stamped-360p.png"))))
        return 1;
    // The raw form: width and height as two 16-bit numbers, then BGRA rows.
    const QImage small = frame.scaled(128, 72, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray raw(4, '\0');
    qToLittleEndian<quint16>(quint16(small.width()), raw.data());
    qToLittleEndian<quint16>(quint16(small.height()), raw.data() + 2);
    raw += testing::bgraBytes(small);
    QFile file(out.filePath(QStringLiteral("stamped-small.raw")));
    return file.open(QIODevice::WriteOnly) && file.write(raw) == raw.size() ? 0 : 1;
}
