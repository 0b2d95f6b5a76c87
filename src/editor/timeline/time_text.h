#pragma once
// The time of day as the editor shows it: the locale's own time format
// (12 or 24 hours) with seconds and without the time zone.
#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QString>

namespace pm {

inline QString localeTimeText(const QDateTime& date, const QLocale& locale = QLocale()) {
    QString format = locale.timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*\\(?t+\\)?"));
    format.remove(zone);
    return locale.toString(date.time(), format.trimmed());
}

}  // namespace pm
