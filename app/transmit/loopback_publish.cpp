/*
 * Decides whether an RTMP publisher on the loopback address is the expected one, and builds the
 * answers it needs before it can publish. A server passes each decoded AMF0 command through the
 * static helpers, checks the application with acceptsConnect, and later checks application and
 * stream name together with acceptsStream. The only state is the path given at construction; the
 * application from connect must be kept by the caller.
 */
#include "loopback_publish.h"

#include "rtmp_chunk_stream.h"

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
    // The 16 bytes are filled as four 32-bit words, and hex doubles them to 32 digits; buffer size
    // and word count must change together.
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
    // The added slash makes only whole segments match: for the path "tolvex/udp/name", "tolvex"
    // and "tolvex/udp" pass but "tolvex/ud" does not. The full path fails too, as it would leave
    // no stream name.
    return !app.isEmpty() && m_path.startsWith(app + QLatin1Char('/'));
}

bool LoopbackPublish::acceptsStream(const QString &application, const QString &streamName) const
{
    // Clients split a URL at different slashes, so the joined text is compared: "tolvex" with
    // "udp/name" and "tolvex/udp" with "name" are equal here. A query may follow either part and
    // is removed from each before joining.
    return withoutQuery(application) + QLatin1Char('/') + withoutQuery(streamName) == m_path;
}

std::optional<QString> LoopbackPublish::connectApplication(const AmfList &command)
{
    // A connect command holds its name, a transaction id and a map of properties, in that order.
    // The size is tested first so that the indexing stays in range.
    if (command.size() < 3 || !command[0].isString() || command[0].toString() != QLatin1String("connect")
        || !command[2].isMap())
        return std::nullopt;
    const AmfValue *app = command[2].toMap().find(QStringLiteral("app"));
    if (!app || !app->isString())
        return std::nullopt;
    return app->toString();
}

QByteArray LoopbackPublish::reply(const AmfList &command)
{
    if (command.empty() || !command[0].isString())
        return {};
    const QString &name = command[0].toString();
    // The client matches a "_result" to its request by this id, so it is sent back unchanged; a
    // missing or non-numeric id counts as 0.
    const double transaction = command.size() > 1 && command[1].isNumber() ? command[1].toNumber() : 0;
    const auto control = [](int typeId, const QByteArray &payload) {
        return rtmp::messageChunks(2, typeId, 0, 0, payload);
    };
    const auto result = [&](const QByteArray &tail) {
        return rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0,
                                   encodeAmf(QStringLiteral("_result")) + encodeAmf(transaction) + tail);
    };
    if (name == QLatin1String("connect")) {
        // The two control messages precede the result. The extra byte after the bandwidth is
        // RTMP's limit type, where 2 means dynamic.
        return control(rtmp::type::windowAcknowledgementSize, rtmp::u32(rtmp::defaultWindow))
            + control(rtmp::type::setPeerBandwidth, rtmp::u32(rtmp::defaultWindow) + QByteArray(1, char(2)))
            + result(encodeAmf(AmfMap{{QStringLiteral("fmsVer"), QStringLiteral("FMS/3,0,1,123")},
                                      {QStringLiteral("capabilities"), 31}})
                     + encodeAmf(AmfMap{{QStringLiteral("level"), QStringLiteral("status")},
                                        {QStringLiteral("code"), QStringLiteral("NetConnection.Connect.Success")},
                                        {QStringLiteral("description"), QStringLiteral("Connection succeeded.")},
                                        {QStringLiteral("objectEncoding"), 0}}));
    }
    // The null stands in the place of the command object, and 1 is the id of the new stream, sent
    // as a number.
    if (name == QLatin1String("createStream"))
        return result(encodeAmf(nullptr) + encodeAmf(1.0));
    if ((name == QLatin1String("releaseStream") || name == QLatin1String("FCPublish")) && transaction != 0)
        return result(encodeAmf(nullptr));
    return {};
}

std::optional<QString> LoopbackPublish::streamName(const AmfList &command)
{
    static const QStringList naming = {QStringLiteral("releaseStream"), QStringLiteral("FCPublish"),
                                       QStringLiteral("publish"), QStringLiteral("FCUnpublish")};
    // The stream name is the fourth value, after the command name, transaction id and command
    // object. "createStream" is not in the list because it carries no name.
    if (command.size() < 4 || !command[0].isString() || !naming.contains(command[0].toString())
        || !command[3].isString())
        return std::nullopt;
    return command[3].toString();
}

}  // namespace tolvex
