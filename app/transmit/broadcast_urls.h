#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace tolvex {

// The http and https links in a received message's text, in order, without
// the punctuation that closes a sentence around them. Links with user
// information or without a host are left out.
QList<QUrl> broadcastUrls(const QString &text);

}  // namespace tolvex
