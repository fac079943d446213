#include "supportlog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

SupportLog::SupportLog(const QStringList &candidates, qint64 maxSize, int keep)
    : m_maxSize(qMax<qint64>(1024, maxSize))
    , m_keep(qMax(0, keep))
    , m_prefix(" [" + QByteArray::number(QCoreApplication::applicationPid()) + "] ")
{
    for (const QString &path : candidates) {
        if (!path.isEmpty() && open(path))
            break;
    }
}

bool SupportLog::open(const QString &path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    m_size = m_file.size();
    return true;
}

QStringList SupportLog::defaultCandidates()
{
    const QString name = QStringLiteral("/update-utility.log");
    QStringList candidates;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!data.isEmpty())
        candidates.append(data + name);
    candidates.append(QCoreApplication::applicationDirPath() + name);
    return candidates;
}

QString SupportLog::masked(QString text)
{
    // After a scheme, everything before "@" is user information; elsewhere (a host written
    // without a scheme) only "name:password@" is taken for it, so a mail address stays.
    static const QRegularExpression afterScheme(QStringLiteral("(://)[^/\\s@\"'<>]+@"));
    static const QRegularExpression bare(
        QStringLiteral("(^|[\\s\"'(<=\\[])[^/\\s@:\"'<>=]+:[^/\\s@\"'<>]*@"));
    text.replace(afterScheme, QStringLiteral("\\1***@"));
    text.replace(bare, QStringLiteral("\\1***@"));
    return text;
}

void SupportLog::write(const QString &text)
{
    if (!m_file.isOpen())
        return;
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray stamp
        = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toUtf8();
    QByteArray out;
    const QStringList lines = masked(text).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty() || lines.size() == 1)
            out += stamp + m_prefix + trimmed.toUtf8() + '\n';
    }
    if (m_size > 0 && m_size + out.size() > m_maxSize)
        rotate();
    // Where the old file could not be moved away (another run holds it), lines are dropped
    // rather than let the file grow past its bound.
    if (!m_file.isOpen() || (m_size > 0 && m_size + out.size() > m_maxSize))
        return;
    m_file.write(out);
    m_size += out.size();
    // A killed run keeps every line written before.
    m_file.flush();
}

void SupportLog::rotate()
{
    const QString path = m_file.fileName();
    m_file.close();
    auto numbered = [&path](int n) { return path + QLatin1Char('.') + QString::number(n); };
    if (m_keep == 0) {
        QFile::remove(path);
    } else {
        QFile::remove(numbered(m_keep));
        for (int n = m_keep - 1; n >= 1; --n)
            QFile::rename(numbered(n), numbered(n + 1));
        QFile::rename(path, numbered(1));
    }
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        m_size = m_file.size();
}
