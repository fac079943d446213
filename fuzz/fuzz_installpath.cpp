// The installation path check: whatever it accepts, joined to the installation folder, must
// stay inside that folder when "\" is read as a separator too (as Windows reads it), and must
// hold no ".." segment, no leading separator, no drive and no UNC form.
//
// The input is a path in Latin-1 (as list files carry paths); when its first byte is 0xff,
// the rest is UTF-16 instead, for characters beyond Latin-1.

#include "fuzzcheck.h"
#include "net/installpath.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString path;
    if (size > 0 && data[0] == 0xff) {
        path = QString::fromUtf16(reinterpret_cast<const char16_t *>(data + 1),
                                  qsizetype((size - 1) / 2));
    } else {
        path = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));
    }
    if (!isSafeInstallPath(path))
        return 0;

    const QByteArray shown = path.toUtf8();
    FUZZ_CHECK(!path.isEmpty(), "empty path accepted");
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    FUZZ_CHECK(!slashed.startsWith(QLatin1Char('/')), "leading separator accepted: [%s]",
               shown.constData());
    FUZZ_CHECK(!(slashed.size() >= 2 && slashed.at(1) == QLatin1Char(':')
                 && slashed.at(0).unicode() < 0x80 && slashed.at(0).isLetter()),
               "drive form accepted: [%s]", shown.constData());
    FUZZ_CHECK(!slashed.split(QLatin1Char('/')).contains(QStringLiteral("..")),
               "\"..\" segment accepted: [%s]", shown.constData());

    // The folder itself (".", "a/.") names no file and cannot be written over; anything
    // else must resolve strictly below it.
    for (const QString &root : {QStringLiteral("/srv/install"), QStringLiteral("/i")}) {
        const QString resolved = QDir::cleanPath(root + QLatin1Char('/') + slashed);
        FUZZ_CHECK(resolved == root || resolved.startsWith(root + QLatin1Char('/')),
                   "accepted [%s] resolves to [%s], outside %s", shown.constData(),
                   resolved.toUtf8().constData(), root.toUtf8().constData());
    }
    return 0;
}
