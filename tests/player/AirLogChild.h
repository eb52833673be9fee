// What the child writer (airlog_child) writes, record after record, so that
// the test that kills it knows what each whole record must hold.
#pragma once

#include "player/uAirLog.h"

#include <QDateTime>
#include <QTimeZone>

namespace airlogchild {

// Every record goes in the same day's file.
inline QDateTime Start()
{
    return QDateTime(QDate(2030, 1, 2), QTime(10, 20, 30), Qt::UTC);
}

// Record i: names holding commas, quotes and line breaks, of lengths that
// vary from a few bytes to a few pages.
inline airlog::Record Nth(int i)
{
    airlog::Record r;
    r.start = Start();
    r.card = QStringLiteral("carte %1, \"n°%1\"\nfin de ligne").arg(i) + QString(i % 13 * 700, QChar(0xE9));
    r.file = QStringLiteral("/sons/son %1, \"a\".wav").arg(i);
    r.trigger = airlog::Trigger(i % 5);
    r.end = airlog::End(i % 5);
    r.playedMs = i;
    return r;
}

} // namespace airlogchild
