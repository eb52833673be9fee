// A reader of CSV text as RFC 4180 has it, written apart from the program's
// writer so that the tests read the log as another program would.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QList>

namespace csvtest {

struct Table {
    QList<QStringList> rows;
    bool ok = true;            // well formed: quotes closed, nothing after a closing quote
    bool endsWhole = true;     // the text ends with the end of a record (CRLF)
    QString problem;
};

inline Table Read(const QByteArray& bytes)
{
    Table t;
    const QString text = QString::fromUtf8(bytes);
    QStringList row;
    QString field;
    bool quoted = false, wasQuoted = false, rowOpen = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        rowOpen = true;
        if (c == QLatin1Char('"')) {
            if (!field.isEmpty() || wasQuoted) {
                t.ok = false;
                t.problem = QStringLiteral("quote inside an unquoted field at %1").arg(i);
            }
            quoted = wasQuoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
            wasQuoted = false;
        } else if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) {
            row << field;
            t.rows << row;
            row.clear();
            field.clear();
            wasQuoted = rowOpen = false;
            ++i;
        } else {
            if (wasQuoted) {
                t.ok = false;
                t.problem = QStringLiteral("text after a closing quote at %1").arg(i);
            }
            field += c;
        }
    }
    if (quoted) {
        t.ok = false;
        t.problem = QStringLiteral("a quoted field is not closed");
    }
    t.endsWhole = !rowOpen && !quoted;
    if (rowOpen) {
        row << field;
        t.rows << row;   // kept, so a test can show it
    }
    return t;
}

} // namespace csvtest
