#include "package.h"
#include "synclist/synclist.h"

#include <QFile>
#include <QSaveFile>

// Packs every compressed-type entry, then the list file itself, next to the sources.
void SyncList::compressFiles()
{
    const QStringList all = paths();
    for (const QString &path : all) {
        if (isCompressed(path))
            compressFile(path);
    }
    compressFile(SyncListFileName + QLatin1String(".win"));
    setDone(true);
}

void SyncList::compressFile(const QString &path)
{
    addMessage(QLatin1String("compressing file [") + path + QLatin1Char(']'));

    QFile input(m_directory + QLatin1Char('/') + path);
    if (!input.open(QIODevice::ReadOnly)) {
        addMessage(QLatin1String("Error opening input file: ") + path);
        return;
    }

    // The package replaces an earlier one only once it is complete, so a server never hands
    // out half a package while a release is being packed again.
    const QString outputName = m_directory + QLatin1Char('/') + path + QLatin1String(Package::Extension);
    QSaveFile output(outputName);
    if (!output.open(QIODevice::WriteOnly)) {
        addMessage(QLatin1String("Error opening output file: ") + outputName);
        return;
    }

    QString error;
    if (!Package::packStream(input, input.size(), output, &error)) {
        output.cancelWriting();
        addMessage(QLatin1String("Error writing output file: ") + outputName + QLatin1String(" (")
                   + error + QLatin1Char(')'));
        return;
    }
    if (!output.commit())
        addMessage(QLatin1String("Error writing output file: ") + outputName + QLatin1String(" (")
                   + output.errorString() + QLatin1Char(')'));
}
