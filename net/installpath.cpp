#include "installpath.h"

#include <QRegularExpression>
#include <QStringList>

bool isSafeInstallPath(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QChar first = path.at(0);
    if (first == QLatin1Char('/') || first == QLatin1Char('\\'))
        return false; // absolute, UNC, or the root of the current drive
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && first.unicode() < 0x80
        && first.isLetter()) {
        return false; // "C:x" is relative to that drive's own current folder
    }

    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList segments = path.split(separators);
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".."))
            return false;
    }
    return true;
}
