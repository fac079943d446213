// The list file: a line that is ignored, a version line, then one entry line per file.
// Bytes are Latin-1; a NUL ends a line's text. Lines are read with fixed limits, so an
// overlong line is split and its rest parsed as the next line.

#include "synclist.h"

#include <QFile>

namespace {

constexpr int HeaderLineLimit = 100;
constexpr int EntryLineLimit = 1024;

// False on a read error; a missing line reads as empty text.
bool readLine(QFile &file, int limit, QString *line)
{
    char buffer[EntryLineLimit];
    const qint64 length = file.readLine(buffer, limit);
    if (length < 0) {
        line->clear();
        return file.atEnd();
    }
    *line = QString::fromLatin1(buffer, int(qstrnlen(buffer, size_t(length))));
    return true;
}

int versionNumber(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

std::unique_ptr<SyncList> SyncList::load(const QString &directory, const QString &fileName)
{
    auto list = std::make_unique<SyncList>(directory, 0, 0);
    QFile file(directory + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return list;

    // A read error after a successful open leaves the list not done rather than half loaded.
    QString ignored;
    QString versionLine;
    if (!readLine(file, HeaderLineLimit, &ignored) || !readLine(file, HeaderLineLimit, &versionLine))
        return list;
    const int dot = versionLine.indexOf(QLatin1Char('.'));
    QString head = dot < 0 ? versionLine : versionLine.left(dot);
    const int blank = head.indexOf(QLatin1Char(' '));
    if (blank >= 0)
        head = head.mid(blank + 1);
    list->setMajorVersion(versionNumber(head));
    list->setMinorVersion(versionNumber(dot < 0 ? versionLine : versionLine.mid(dot + 1)));

    while (!file.atEnd()) {
        QString line;
        if (!readLine(file, EntryLineLimit, &line))
            return list;
        const int comma = line.indexOf(QLatin1Char(','));
        const QString type = line.left(1);
        QString path;
        if (comma < 0)
            path = line.mid(2);
        else if (comma > 2)
            path = line.mid(2, comma - 2);
        const QString digest = comma < 0 ? line : line.mid(comma + 1);
        list->addEntry(SyncEntry(path, digest, type));
    }

    file.close();
    list->setDone(true);
    return list;
}
