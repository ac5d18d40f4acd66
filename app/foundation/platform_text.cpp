#include "platform_text.h"

#include <QSysInfo>

namespace tolvex {

QString platformEncoderName(bool hevc)
{
    return hevc ? QStringLiteral("Software (x265)") : QStringLiteral("Software (x264)");
}

QString platformName()
{
    return QStringLiteral("linux");
}

QString platformNameWithVersion()
{
    return platformName() + QLatin1Char(' ') + QSysInfo::prettyProductName();
}

}  // namespace tolvex
