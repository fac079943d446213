#include "downloadsink.h"

#include "inventory/md5.h"
#include "inventory/package.h"
#include "net/httpresponseheader.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

constexpr qint64 ReplayBlock = 1 << 20;

// An ETag names the exact bytes; a weak one or a date only says when they changed.
QByteArray validatorOf(const HttpResponseHeader &header)
{
    const QByteArray etag = header.value("ETag");
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return header.value("Last-Modified");
}

} // namespace

DownloadSink::DownloadSink(Options options, QObject *parent)
    : QIODevice(parent)
    , m_options(std::move(options))
{
    if (m_options.target.isEmpty())
        m_discarding = true;
    if (m_options.resumable && !m_discarding) {
        const QFileInfo target(m_options.target);
        const QString stem = target.absolutePath() + QLatin1String("/.") + target.fileName();
        m_partPath = stem + QLatin1String(".uu-part");
        m_infoPath = stem + QLatin1String(".uu-info");
        readInfo();
    }
    if (m_options.compressed && !m_discarding) {
        m_inflater = std::make_unique<PackageInflater>(
            [this](const char *data, qint64 size) { return writeContent(data, size); });
    }
    if (!m_options.expectedDigest.isEmpty())
        m_md5 = std::make_unique<MD5>();
    QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

bool DownloadSink::isTemporaryName(const QString &fileName)
{
    static const QRegularExpression ours(QStringLiteral("\\A\\..+\\.uu-[0-9a-z]{1,5}\\z"));
    return ours.match(fileName).hasMatch();
}

DownloadSink::~DownloadSink()
{
    // A transfer that broke off keeps what it got, to be continued, if the server named a
    // validator that will tell whether its file is still the same.
    removeFiles(m_options.resumable && !m_discarding && m_failure == NoFailure
                && !m_validator.isEmpty());
}

void DownloadSink::readInfo()
{
    QFile info(m_infoPath);
    const QFileInfo part(m_partPath);
    QByteArray digest, packed, validator;
    if (info.open(QIODevice::ReadOnly) && part.isFile() && !part.isSymLink()) {
        for (const QByteArray &line : info.read(4096).split('\n')) {
            const qsizetype blank = line.indexOf(' ');
            const QByteArray key = line.left(blank);
            const QByteArray value = blank < 0 ? QByteArray() : line.mid(blank + 1);
            if (key == "digest")
                digest = value;
            else if (key == "packed")
                packed = value;
            else if (key == "validator")
                validator = value;
        }
    }
    if (!digest.isEmpty() && digest == m_options.expectedDigest.toLatin1()
        && packed == (m_options.compressed ? "1" : "0") && !validator.isEmpty()
        && part.size() > 0) {
        m_offset = part.size();
        m_validator = validator;
        return;
    }
    // Left by a transfer of another version of the file, or unusable: it goes.
    QFile::remove(m_partPath);
    QFile::remove(m_infoPath);
}

bool DownloadSink::writeInfo()
{
    if (m_validator.isEmpty()) {
        // Nothing would tell whether the server's file is still the one we hold a part of.
        QFile::remove(m_infoPath);
        return true;
    }
    QFile info(m_infoPath);
    const QByteArray text = "digest " + m_options.expectedDigest.toLatin1() + "\npacked "
        + (m_options.compressed ? "1" : "0") + "\nvalidator " + m_validator + '\n';
    return info.open(QIODevice::WriteOnly | QIODevice::Truncate) && info.write(text) == text.size();
}

QList<QPair<QByteArray, QByteArray>> DownloadSink::requestFields() const
{
    if (m_offset <= 0)
        return {};
    return { { "Range", "bytes=" + QByteArray::number(m_offset) + '-' },
             { "If-Range", m_validator } };
}

void DownloadSink::begin(const HttpResponseHeader &header)
{
    if (m_discarding || m_failure != NoFailure || !m_options.resumable)
        return;
    if (header.statusCode() != 206) {
        // The whole file again: what was kept is replaced once the first bytes arrive.
        m_offset = 0;
        m_continuing = false;
        m_validator = validatorOf(header);
        return;
    }
    static const QRegularExpression range(QStringLiteral("\\Abytes (\\d+)-(\\d+)/(\\d+|\\*)\\z"));
    const QRegularExpressionMatch match
        = range.match(QString::fromLatin1(header.value("Content-Range")));
    if (m_offset <= 0 || !match.hasMatch() || match.captured(1).toLongLong() != m_offset) {
        fail(BadRange);
        return;
    }
    m_continuing = true;
}

void DownloadSink::discard()
{
    m_discarding = true;
    m_inflater.reset();
    removeFiles(false);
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

    if (!m_continuing && before + size <= MarkerSize) {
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
    if (!m_file && !openFiles())
        return false;
    if (m_part && m_part.get() != m_file && m_part->write(data, size) != size)
        return fail(WriteFailed, m_part->errorString());
    if (m_inflater) {
        if (m_inflater->write(data, size))
            return true;
        return fail(m_failure == NoFailure ? BadPackage : m_failure);
    }
    return writeContent(data, size);
}

bool DownloadSink::writeContent(const char *data, qint64 size)
{
    if (m_file->write(data, size) != size)
        return fail(WriteFailed, m_file->errorString());
    // Digested on the way to the disk: checking it afterwards would read the file again.
    if (m_md5)
        m_md5->update(reinterpret_cast<const unsigned char *>(data), unsigned(size));
    m_written += size;
    return true;
}

// Creates the files an answer is written to: the part (resumable), and a hidden temporary file
// of a random name for the content where that is not the part itself.
bool DownloadSink::openFiles()
{
    if (m_options.prepare)
        m_options.prepare();
    if (m_options.resumable) {
        // A link planted under our name must not send the answer elsewhere.
        if (QFileInfo(m_partPath).isSymLink())
            QFile::remove(m_partPath);
        m_part = std::make_unique<QFile>(m_partPath);
        // Unbuffered: what arrived is the system's as soon as it is written, so a kill loses
        // nothing of it.
        const QIODevice::OpenMode mode = QIODevice::Unbuffered
            | (m_continuing ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate);
        if (!m_part->open(mode))
            return fail(WriteFailed, m_part->errorString());
        if (!m_continuing && !writeInfo())
            return fail(WriteFailed,
                        QStringLiteral("the note beside the partial file cannot be written"));
        // A plain file's part is its content, renamed over the target once complete.
        if (!m_options.compressed)
            m_file = m_part.get();
    }
    if (!m_file) {
        const QFileInfo target(m_options.target);
        // Hidden, so that a name left behind by a crash is never taken for an installation
        // file.
        const QString stem = target.absolutePath() + QLatin1String("/.") + target.fileName()
            + QLatin1String(".uu-");
        auto file = std::make_unique<QFile>();
        QString error;
        for (int attempt = 0; attempt < 16 && !m_file; ++attempt) {
            file->setFileName(
                stem + QString::number(QRandomGenerator::global()->generate() & 0xffffff, 36));
            if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                m_temp = std::move(file);
                m_file = m_temp.get();
            } else if (file->error() != QFileDevice::OpenError
                       || !QFileInfo::exists(file->fileName())) {
                error = file->errorString();
                break;
            }
        }
        if (!m_file)
            return fail(WriteFailed, error);
    }
    return !m_continuing || replayKept();
}

// A continued answer: what was kept goes through the digest (and the inflater) again, so the
// whole file is checked, not only its rest.
bool DownloadSink::replayKept()
{
    QFile kept(m_partPath);
    if (!kept.open(QIODevice::ReadOnly))
        return fail(WriteFailed, kept.errorString());
    QByteArray block;
    for (qint64 left = m_offset; left > 0;) {
        block = kept.read(qMin(left, ReplayBlock));
        if (block.isEmpty())
            return fail(WriteFailed, kept.errorString());
        left -= block.size();
        if (m_inflater) {
            if (!m_inflater->write(block.constData(), block.size()))
                return fail(m_failure == NoFailure ? BadPackage : m_failure);
        } else {
            if (m_md5)
                m_md5->update(reinterpret_cast<const unsigned char *>(block.constData()),
                              unsigned(block.size()));
            m_written += block.size();
        }
    }
    return true;
}

bool DownloadSink::fail(Failure failure, const QString &reason)
{
    if (m_failure == NoFailure) {
        m_failure = failure;
        m_errorString = reason;
    }
    removeFiles(false);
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
    if (!m_file && !openFiles())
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
    const QString flushError = m_file->errorString();
    m_file->close();
    if (!flushed || m_file->error() != QFileDevice::NoError)
        return fail(WriteFailed, flushError);
    // A program keeps its execute bit, and a file its permissions, across an update. The
    // "user" permissions are what this process may do, not the file's own: for root they hold
    // writing, which would make a read-only file writable.
    const QFileInfo target(m_options.target);
    if (target.exists()) {
        const QFile::Permissions own = QFile::permissions(m_options.target)
            & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        QFile::setPermissions(m_file->fileName(), own);
    }
    QString replaceError;
    if (!Platform::replaceFile(m_file->fileName(), m_options.target, &replaceError))
        return fail(WriteFailed, replaceError);
    m_committed = true;
    removeFiles(false);
    if (m_options.durable && !Platform::syncDirectory(target.absolutePath()))
        return fail(WriteFailed, QStringLiteral("the folder cannot be flushed to the disk"));
    return true;
}

void DownloadSink::removeFiles(bool keepPart)
{
    m_file = nullptr;
    if (m_temp) {
        m_temp->close();
        if (!m_committed)
            m_temp->remove();
        m_temp.reset();
    }
    if (m_part) {
        m_part->close();
        m_part.reset();
    }
    if (!keepPart && !m_partPath.isEmpty()) {
        QFile::remove(m_partPath);
        QFile::remove(m_infoPath);
    }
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
