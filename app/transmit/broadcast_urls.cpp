/*
 * Collects web links from message text: a pattern finds candidates, and QUrl then decides which of
 * them are kept.
 */
#include "broadcast_urls.h"

#include <QRegularExpression>

namespace tolvex {

QList<QUrl> broadcastUrls(const QString &text)
{
    static const QRegularExpression link(
        QStringLiteral(R"(https?://[^\s<>"']+)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression closingPunctuation(QStringLiteral(R"([.,;!?)\]]+$)"));

    QList<QUrl> urls;
    for (auto match = link.globalMatch(text); match.hasNext();) {
        QString candidate = match.next().captured();
        // The pattern runs up to the next space, so a link that ends a bracketed sentence still
        // carries its ")."; the whole closing run goes at once.
        candidate.remove(closingPunctuation);
        const QUrl url(candidate, QUrl::TolerantMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty() &&
            url.userInfo().isEmpty())
            urls.append(url);
    }
    return urls;
}

}  // namespace tolvex
