/*
 * Drives the Secret Service with blocking D-Bus calls. LoginKeyring looks up the collection behind
 * the "default" alias, asks for it to be locked or unlocked, then reads its Locked property again,
 * so the result tells the state reached and not just that the call was answered. KeyringSecret
 * carries the password in the unlock call.
 */
#pragma once

// The login keyring of the session's Secret Service (scripts/with-keyring
// makes it, with the password "tolvex-test"), locked and unlocked from
// outside the program under test, as the desktop does at idle and at login.

#include <QtDBus>

namespace tolvex::testing {

// A secret as the Secret Service passes it: (oayays).
struct KeyringSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// The begin and end calls make the four fields one D-Bus struct; without them they would go out as
// separate values. The order must match (oayays) and the reading operator below.
inline QDBusArgument &operator<<(QDBusArgument &argument, const KeyringSecret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument &operator>>(const QDBusArgument &argument, KeyringSecret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

}  // namespace tolvex::testing

// This macro must stand at global scope, which is why the namespace closes before it and opens
// again after.
Q_DECLARE_METATYPE(tolvex::testing::KeyringSecret)

namespace tolvex::testing {

class LoginKeyring {
public:
    // QtDBus can marshal the struct only once its type is registered, so this comes before any
    // call that passes one.
    LoginKeyring() { qDBusRegisterMetaType<KeyringSecret>(); }

    // Asks the service anew on each call; an error reply gives an empty path.
    QDBusObjectPath collection()
    {
        QDBusMessage reply = m_service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return qvariant_cast<QDBusObjectPath>(reply.arguments().first());
    }

    bool locked()
    {
        QDBusInterface properties(service(), collection().path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QDBusConnection::sessionBus());
        QDBusMessage reply = properties.call(QStringLiteral("Get"), QStringLiteral("org.freedesktop.Secret.Collection"),
                                             QStringLiteral("Locked"));
        // Get wraps the property in a D-Bus variant, so the value is unwrapped twice: first to
        // QDBusVariant, then to the bool inside.
        return reply.type() == QDBusMessage::ReplyMessage
               && qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
    }

    bool lock()
    {
        // Lock takes an array of paths, so the single collection goes in a list.
        const QList<QDBusObjectPath> objects{collection()};
        QDBusMessage reply = m_service.call(QStringLiteral("Lock"), QVariant::fromValue(objects));
        return reply.type() == QDBusMessage::ReplyMessage && locked();
    }

    // With the keyring's password, without a prompt: there is no one here
    // to answer one.
    bool unlock(const QByteArray &password)
    {
        // The second argument must travel as a D-Bus variant; a bare QString would be sent as a
        // plain string and not match the method's signature.
        QDBusMessage opened = m_service.call(QStringLiteral("OpenSession"), QStringLiteral("plain"),
                                             QVariant::fromValue(QDBusVariant(QString())));
        // The reply holds the algorithm's output and then the session path, so two arguments are
        // needed before at(1) is read.
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
            return false;
        // A "plain" session does not encrypt, so the password goes as its own bytes and the
        // parameters stay empty.
        KeyringSecret secret{qvariant_cast<QDBusObjectPath>(opened.arguments().at(1)), {}, password,
                      QStringLiteral("text/plain")};
        // This interface belongs to GNOME Keyring and not to the Secret Service standard, so
        // unlocking works only where that daemon provides the service.
        QDBusInterface internal(service(), QStringLiteral("/org/freedesktop/secrets"),
                                QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                QDBusConnection::sessionBus());
        QDBusMessage reply = internal.call(QStringLiteral("UnlockWithMasterPassword"),
                                           QVariant::fromValue(collection()), QVariant::fromValue(secret));
        if (reply.type() != QDBusMessage::ReplyMessage)
            qWarning() << "unlock:" << reply.errorMessage();
        return reply.type() == QDBusMessage::ReplyMessage && !locked();
    }

private:
    static QString service() { return QStringLiteral("org.freedesktop.secrets"); }
    QDBusInterface m_service{service(), QStringLiteral("/org/freedesktop/secrets"),
                             QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus()};
};

}  // namespace tolvex::testing

