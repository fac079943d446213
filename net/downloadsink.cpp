#include "downloadsink.h"

#include "inventory/md5.h"
#include "inventory/package.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

DownloadSink::DownloadSink(Options options, QObject *parent)
    : QIODevice(parent)
    , m_options(std::move(options))
{
    if (m_options.target.isEmpty())
        m_discarding = true;
    if (m_options.compressed && !m_discarding) {
        m_inflater = std::make_unique<PackageInflater>(
            [this](const char *data, qint64 size) { return writeFile(data, size); });
    }
    if (!m_options.expectedDigest.isEmpty())
        m_md5 = std::make_unique<MD5>();
    QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

DownloadSink::~DownloadSink()
{
    removeTemporary();
}

void DownloadSink::discard()
{
    m_discarding = true;
    m_inflater.reset();
    removeTemporary();
}

qint64 DownloadSink::readData(char *, qint64)
{
    return -1;
}

qint64 DownloadSink::writeData(const char *data, qint64 size)
{
    if (m_failure != NoFailure)
        return -1;
    const qint64 before = m_received;
    m_received += size;
    if (m_options.keepText && m_text.size() < MaxTextSize)
        m_text.append(data, qMin(size, MaxTextSize - m_text.size()));

    if (before + size <= MarkerSize) {
        m_held.append(data, size);
        return size;
    }
    // Longer than a marker: from now on everything goes straight through.
    if (!m_held.isEmpty()) {
        const QByteArray held = std::exchange(m_held, QByteArray());
        if (!output(held.constData(), held.size()))
            return -1;
    }
    return output(data, size) ? size : -1;
}

bool DownloadSink::output(const char *data, qint64 size)
{
    if (m_discarding || size == 0)
        return true;
    if (m_inflater) {
        if (m_inflater->write(data, size))
            return true;
        return fail(m_failure == NoFailure ? BadPackage : m_failure);
    }
    return writeFile(data, size);
}

bool DownloadSink::writeFile(const char *data, qint64 size)
{
    if (!m_file && !createFile())
        return false;
    if (m_file->write(data, size) != size)
        return fail(WriteFailed);
    // Digested on the way to the disk: checking it afterwards would read the file again.
    if (m_md5)
        m_md5->update(reinterpret_cast<const unsigned char *>(data), unsigned(size));
    m_written += size;
    return true;
}

bool DownloadSink::createFile()
{
    if (m_options.prepare)
        m_options.prepare();
    const QFileInfo target(m_options.target);
    // Hidden, so that a name left behind by a crash is never taken for an installation file.
    const QString stem = target.absolutePath() + QLatin1String("/.") + target.fileName()
                         + QLatin1String(".uu-");
    auto file = std::make_unique<QFile>();
    for (int attempt = 0; attempt < 16; ++attempt) {
        file->setFileName(stem
                          + QString::number(QRandomGenerator::global()->generate() & 0xffffff, 36));
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            m_file = std::move(file);
            return true;
        }
        if (file->error() != QFileDevice::OpenError || !QFileInfo::exists(file->fileName()))
            break;
    }
    return fail(WriteFailed);
}

bool DownloadSink::fail(Failure failure)
{
    if (m_failure == NoFailure)
        m_failure = failure;
    removeTemporary();
    return false;
}

bool DownloadSink::finish()
{
    if (m_finished)
        return m_failure == NoFailure;
    m_finished = true;
    if (m_failure != NoFailure)
        return false;
    // The held bytes stay the answer's head for the caller.
    if (!m_held.isEmpty() && !output(m_held.constData(), m_held.size()))
        return false;
    if (m_discarding)
        return true;
    if (m_inflater && !m_inflater->finish())
        return fail(m_failure == NoFailure ? BadPackage : m_failure);
    // An empty answer still makes an empty file.
    if (!m_file && !createFile())
        return false;
    if (m_md5) {
        m_md5->finalize();
        // Digest texts give an empty file its own text, not the MD5 of no bytes.
        m_digest = m_written == 0 ? QStringLiteral("00000000000000000000000000000000")
                                  : QString::fromLatin1(m_md5->hex_digest());
        if (m_digest != m_options.expectedDigest)
            return fail(DigestMismatch);
    }
    return true;
}

bool DownloadSink::commit()
{
    if (!finish() || m_discarding)
        return false;
    const bool flushed = m_options.durable ? Platform::syncFile(*m_file) : m_file->flush();
    m_file->close();
    if (!flushed || m_file->error() != QFileDevice::NoError)
        return fail(WriteFailed);
    // A program keeps its execute bit, and a file its permissions, across an update.
    const QFileInfo target(m_options.target);
    if (target.exists())
        QFile::setPermissions(m_file->fileName(), QFile::permissions(m_options.target));
    if (!Platform::replaceFile(m_file->fileName(), m_options.target))
        return fail(WriteFailed);
    m_committed = true;
    m_file.reset();
    if (m_options.durable && !Platform::syncDirectory(target.absolutePath()))
        return fail(WriteFailed);
    return true;
}

void DownloadSink::removeTemporary()
{
    if (!m_file || m_committed)
        return;
    m_file->close();
    m_file->remove();
    m_file.reset();
}

BoundedBuffer::BoundedBuffer(qint64 limit, QObject *parent)
    : QIODevice(parent)
    , m_limit(limit)
{
    QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

qint64 BoundedBuffer::readData(char *, qint64)
{
    return -1;
}

qint64 BoundedBuffer::writeData(const char *data, qint64 size)
{
    if (m_overLimit || size > m_limit - m_data.size()) {
        m_overLimit = true;
        m_data.clear();
        return -1;
    }
    m_data.append(data, size);
    return size;
}
