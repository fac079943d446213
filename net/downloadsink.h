#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class HttpResponseHeader;
class MD5;
class QFile;
class PackageInflater;

// Receives one file answer as it arrives and writes it, unpacked when it travels as a package,
// to a hidden temporary file beside its target; commit() renames that over the target. Memory
// stays bounded whatever the size of the answer. The first bytes are held back while the answer
// could still be one of the server's 18-byte markers, so a marker never creates anything.
//
// A resumable sink keeps what arrived in ".NAME.uu-part" beside the target, with a note of the
// file's digest and the server's validator in ".NAME.uu-info". When its transfer breaks off the
// two stay; a later sink for the same file and digest (in this run or the next) asks only for
// the rest (Range, If-Range) and digests the whole file again before it replaces anything.
// Anything else that is not committed is removed.
class DownloadSink : public QIODevice
{
    Q_OBJECT

public:
    enum Failure { NoFailure, WriteFailed, BadPackage, DigestMismatch, BadRange };

    static constexpr qint64 MarkerSize = 18;
    // Of a notice, this much is kept in memory to be shown; the file gets all of it.
    static constexpr qint64 MaxTextSize = 1 << 20;

    struct Options
    {
        QString target; // where the file goes; empty: nothing is written
        bool compressed = false; // the answer is a package
        bool keepText = false; // keep the answer's first MaxTextSize bytes for text()
        bool durable = false; // commit() flushes the file and its folder to the disk
        bool resumable = false; // keep a broken-off answer to continue it later
        // The digest text the content must have (after unpacking); empty: not checked.
        QString expectedDigest;
        // Called once before the temporary file is created (to create missing folders).
        std::function<void()> prepare;
    };

    explicit DownloadSink(Options options, QObject *parent = nullptr);

    // Whether a file name is one of the hidden files a sink writes beside its target: the
    // temporary ".NAME.uu-XXXXX", the partial ".NAME.uu-part" and its note ".NAME.uu-info".
    static bool isTemporaryName(const QString &fileName);
    ~DownloadSink() override;

    bool isSequential() const override { return true; }

    // What to add to the request: Range and If-Range when an earlier answer can be continued.
    QList<QPair<QByteArray, QByteArray>> requestFields() const;
    // Bytes of the answer already kept from an earlier transfer.
    qint64 resumeOffset() const { return m_offset; }
    // The answer's header: a 206 continues the kept bytes, anything else starts over.
    void begin(const HttpResponseHeader &header);
    bool isContinuation() const { return m_continuing; }

    // Bytes received so far in this answer.
    qint64 received() const { return m_received; }
    // The whole answer, while it is no longer than MarkerSize.
    QByteArray head() const { return m_held; }
    QByteArray text() const { return m_text; }
    Failure failure() const { return m_failure; }
    QString target() const { return m_options.target; }
    // The digest text of what was written, once finish() has run.
    QString digest() const { return m_digest; }
    // Why the file could not be written (WriteFailed), in the system's words.
    QString errorString() const { return m_errorString; }

    // From here on everything received is dropped and nothing is written or kept.
    void discard();
    // Ends the answer: writes what was held back, checks that a package was complete and
    // that the content has the expected digest. Returns false with failure() set otherwise,
    // and the temporary files are gone.
    bool finish();
    // Closes the temporary file and renames it over the target. False with WriteFailed when
    // that fails; the target then keeps its earlier content.
    bool commit();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool output(const char *data, qint64 size);
    bool writeContent(const char *data, qint64 size);
    bool openFiles();
    bool replayKept();
    bool fail(Failure failure, const QString &reason = QString());
    void removeFiles(bool keepPart);
    void readInfo();
    bool writeInfo();

    Options m_options;
    QString m_partPath; // resumable: the raw answer so far
    QString m_infoPath; // resumable: digest, packing and validator of the kept answer
    std::unique_ptr<QFile> m_part;
    std::unique_ptr<QFile> m_temp;
    QFile *m_file = nullptr; // the content: the part itself for a plain resumable file
    std::unique_ptr<PackageInflater> m_inflater;
    std::unique_ptr<MD5> m_md5;
    QString m_digest;
    QString m_errorString;
    QByteArray m_validator; // the server's ETag or Last-Modified for the kept bytes
    QByteArray m_held;
    QByteArray m_text;
    qint64 m_offset = 0;
    qint64 m_written = 0;
    qint64 m_received = 0;
    Failure m_failure = NoFailure;
    bool m_continuing = false;
    bool m_discarding = false;
    bool m_finished = false;
    bool m_committed = false;
};

// Holds a small answer in memory, up to a limit; a longer answer fails the transfer.
class BoundedBuffer : public QIODevice
{
    Q_OBJECT

public:
    explicit BoundedBuffer(qint64 limit, QObject *parent = nullptr);

    bool isSequential() const override { return true; }
    QByteArray data() const { return m_data; }
    bool isOverLimit() const { return m_overLimit; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QByteArray m_data;
    qint64 m_limit;
    bool m_overLimit = false;
};
