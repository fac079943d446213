// The list file: a line that is ignored, a version line, then one entry line per file.
// Bytes are Latin-1; a NUL ends a line's text. Lines are read with fixed limits, so an
// overlong line is split and its rest parsed as the next line.

#include "synclist.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace {

// QIODevice::readLine stores at most limit minus one bytes plus a terminating NUL, so a header
// read takes up to 99 bytes and an entry read up to 1023.
constexpr int HeaderLineLimit = 100;
constexpr int EntryLineLimit = 1024;

// False on a read error; a missing line reads as empty text.
bool readLine(QIODevice &file, int limit, QString *line)
{
    char buffer[EntryLineLimit];
    const qint64 length = file.readLine(buffer, limit);
    // A negative length means nothing could be read: at the end of the device that is a missing
    // line, elsewhere a read error.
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
    // Anything that is not a decimal number, such as "x" or an empty text, counts as version 0.
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

std::unique_ptr<SyncList> SyncList::load(const QString &directory, const QString &fileName)
{
    QFile file(directory + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return std::make_unique<SyncList>(directory, 0, 0);
    return load(directory, file);
}

std::unique_ptr<SyncList> SyncList::load(const QString &directory, QIODevice &file)
{
    auto list = std::make_unique<SyncList>(directory, 0, 0);

    // A read error after a successful open leaves the list not done rather than half loaded.
    QString ignored;
    QString versionLine;
    if (!readLine(file, HeaderLineLimit, &ignored) || !readLine(file, HeaderLineLimit, &versionLine))
        return list;
    // Example: "Version 3.14" has its dot at 9, the head "Version 3" loses everything up to its
    // blank and gives major 3, and "14" with its line feed gives minor 14.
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
        // Example: "f dir/a.txt,abc" has its comma at 11, giving type "f", path "dir/a.txt" and
        // digest "abc". Without a comma the path runs from the third character and the digest is
        // the whole line; a comma at 1 or 2 leaves the path empty.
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

    // Reached only after every line is parsed, so an early return leaves the list not done.
    list->setDone(true);
    return list;
}

QString SyncList::entryProblem(const SyncEntry &entry)
{
    const QString path = entry.path();
    const QString type = entry.type();
    // The type must be one printable Latin-1 character other than a blank or comma; "ab" or a tab
    // is refused.
    if (type.size() != 1 || type.at(0).isSpace() || type == QLatin1String(",")
        || type.at(0).unicode() < 0x20 || type.at(0).unicode() == 0x7f
        || type.at(0).unicode() > 0xff)
        return QStringLiteral("the type \"%1\" is not a single letter").arg(type);
    if (path.isEmpty())
        return QStringLiteral("the path is empty");
    for (const QChar c : path) {
        if (c == QLatin1Char(','))
            return QStringLiteral("the path contains a comma, which ends a path in a list file");
        if (c == QLatin1Char('\\'))
            return QStringLiteral("the path contains a backslash, which updaters take for a separator");
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("the path contains a control character or line break");
        if (c.unicode() > 0xff)
            return QStringLiteral("the path contains a character a list file cannot carry "
                                  "(list files are Latin-1)");
    }
    for (const QChar c : entry.digest()) {
        if (c.unicode() < 0x20 || c.unicode() > 0xff)
            return QStringLiteral("the digest contains a character a list file cannot carry");
    }
    // Checked because reading back trims the path, so such blanks would not survive a save and
    // load.
    if (path != path.trimmed())
        return QStringLiteral("the path begins or ends with white space, which a list file drops");
    // One read takes at most 1023 bytes, the line feed included.
    const qsizetype lineLength = 2 + path.size() + 1 + entry.digest().size();
    // Example: a 1000-character path and a 19-character digest make 1022 bytes and pass, the line
    // feed filling the 1023-byte read exactly; a 20-character digest makes 1023 and is refused.
    if (lineLength > EntryLineLimit - 2)
        return QStringLiteral("the entry line would be %1 bytes, over the limit of %2")
            .arg(lineLength)
            .arg(EntryLineLimit - 2);
    return QString();
}

QByteArray SyncList::fileText(const QString &title, QString *errorString) const
{
    // The title goes through the 99-byte header read, so at most 98 characters leave room for the
    // line feed; a NUL would cut it short on reading.
    const bool latin1
        = std::all_of(title.cbegin(), title.cend(), [](QChar c) { return c.unicode() <= 0xff; });
    if (title.contains(QLatin1Char('\n')) || title.contains(QLatin1Char('\r'))
        || title.contains(QChar(0)) || !latin1 || title.size() > HeaderLineLimit - 2) {
        *errorString = QStringLiteral("the title must be one line of at most %1 Latin-1 characters")
                           .arg(HeaderLineLimit - 2);
        return QByteArray();
    }

    QByteArray text = title.toLatin1() + '\n';
    text += "Version " + QByteArray::number(m_majorVersion) + '.'
        + QByteArray::number(m_minorVersion) + '\n';
    // Entries come out in pathLess order; the first entry with a problem discards the whole text,
    // so no partial list is returned.
    for (const auto &item : m_entries) {
        const SyncEntry &entry = item.second;
        const QString problem = entryProblem(entry);
        if (!problem.isEmpty()) {
            *errorString = QStringLiteral("%1: %2").arg(entry.path(), problem);
            return QByteArray();
        }
        text += entry.type().toLatin1() + ' ' + entry.path().toLatin1() + ','
            + entry.digest().toLatin1() + '\n';
    }
    return text;
}

bool SyncList::save(const QString &filePath, const QString &title, QString *errorString) const
{
    const QByteArray text = fileText(title, errorString);
    // A successful text always holds the title and version lines, so an empty array can only mean
    // an error.
    if (text.isEmpty())
        return false;
    QSaveFile file(filePath);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so any failure,
    // a short write included, leaves an existing list untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        *errorString = QStringLiteral("%1: %2").arg(filePath, file.errorString());
        return false;
    }
    return true;
}
