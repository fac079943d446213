#include "writefailurehistory.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

WriteFailureHistory::WriteFailureHistory(const QString &folder)
    : m_path(QDir(folder).absoluteFilePath(name()))
{
}

int WriteFailureHistory::record(const QString &file)
{
    if (file == m_file)
        return m_runs;

    QString earlierFile;
    int earlierRuns = 0;
    QFile note(m_path);
    if (note.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = note.read(8192).split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("file "))
                earlierFile = QString::fromUtf8(line.mid(5));
            else if (line.startsWith("runs "))
                earlierRuns = qBound(0, line.mid(5).toInt(), 1000);
        }
    }
    m_file = file;
    m_runs = earlierFile == file ? earlierRuns + 1 : 1;

    // Where even this note cannot be written nothing is counted: that run shows its error and
    // waits for the person, as every run did before.
    QSaveFile out(m_path);
    if (out.open(QIODevice::WriteOnly)) {
        out.write("file " + file.toUtf8() + "\nruns " + QByteArray::number(m_runs) + '\n');
        out.commit();
    }
    return m_runs;
}

void WriteFailureHistory::clear()
{
    m_file.clear();
    m_runs = 0;
    if (QFile::exists(m_path))
        QFile::remove(m_path);
}
