#include "loopback_publish.h"

#include <QRandomGenerator>
#include <QStringList>

namespace tolvex {

QString withoutQuery(const QString &name)
{
    const qsizetype query = name.indexOf(QLatin1Char('?'));
    return query < 0 ? name : name.left(query);
}

LoopbackPublish::LoopbackPublish(QString path)
    : m_path(std::move(path))
{
}

QString LoopbackPublish::randomName()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 4);
    return QString::fromLatin1(bytes.toHex());
}

bool LoopbackPublish::acceptsConnect(const AmfList &command) const
{
    const auto application = connectApplication(command);
    if (!application)
        return false;
    const QString app = withoutQuery(*application);
    return !app.isEmpty() && m_path.startsWith(app + QLatin1Char('/'));
}

bool LoopbackPublish::acceptsStream(const QString &application, const QString &streamName) const
{
    return withoutQuery(application) + QLatin1Char('/') + withoutQuery(streamName) == m_path;
}

std::optional<QString> LoopbackPublish::connectApplication(const AmfList &command)
{
    if (command.size() < 3 || !command[0].isString() || command[0].toString() != QLatin1String("connect")
        || !command[2].isMap())
        return std::nullopt;
    const AmfValue *app = command[2].toMap().find(QStringLiteral("app"));
    if (!app || !app->isString())
        return std::nullopt;
    return app->toString();
}

std::optional<QString> LoopbackPublish::streamName(const AmfList &command)
{
    static const QStringList naming = {QStringLiteral("releaseStream"), QStringLiteral("FCPublish"),
                                       QStringLiteral("publish"), QStringLiteral("FCUnpublish")};
    if (command.size() < 4 || !command[0].isString() || !naming.contains(command[0].toString())
        || !command[3].isString())
        return std::nullopt;
    return command[3].toString();
}

}  // namespace tolvex
