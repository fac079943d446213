#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QIODevice;

// A package is a file's whole content compressed behind its length: four bytes of
// uncompressed length, big-endian, then one zlib stream. Empty content is exactly four zero
// bytes. Packages carry the master list and the compressed-type files to the updater.
namespace Package {

inline constexpr char Extension[] = ".wqz";
inline constexpr quint64 MaxLength = 0xffffffffu;

QByteArray pack(const QByteArray &content);

// Unpacks a package held in memory. Returns false, with *content emptied, when the bytes are
// not a package: shorter than the header, a stream that does not inflate, inflates to another
// length than claimed, or claims more than maxLength bytes. Four zero bytes unpack to an
// empty content and return true.
bool unpack(const QByteArray &package, QByteArray *content, quint64 maxLength = MaxLength);

// Packs `size` bytes read from `in` into `out` without holding the content in memory.
// Returns false with *errorString set when reading or writing fails.
bool packStream(QIODevice &in, qint64 size, QIODevice &out, QString *errorString);

} // namespace Package

struct z_stream_s;

// Unpacks a package as it arrives, chunk by chunk, never producing more than the length the
// package claims. Memory stays bounded whatever the input claims or holds.
class PackageInflater
{
public:
    using Sink = std::function<bool(const char *data, qint64 size)>;

    // The sink receives the inflated bytes; a sink returning false fails the inflater.
    explicit PackageInflater(Sink sink, quint64 maxLength = Package::MaxLength);
    ~PackageInflater();
    PackageInflater(const PackageInflater &) = delete;
    PackageInflater &operator=(const PackageInflater &) = delete;

    // Feeds package bytes. Returns false once the input is known not to be a valid package.
    bool write(const char *data, qint64 size);
    // True when the package was complete and inflated to exactly its claimed length.
    bool finish();

    bool hasFailed() const { return m_failed; }
    QString errorString() const { return m_error; }
    quint64 claimedLength() const { return m_claimed; }
    quint64 producedLength() const { return m_produced; }

private:
    bool fail(const QString &error);
    bool startStream();

    Sink m_sink;
    quint64 m_maxLength;
    unsigned char m_header[4] = {};
    int m_headerBytes = 0;
    quint64 m_claimed = 0;
    quint64 m_produced = 0;
    std::unique_ptr<z_stream_s> m_stream;
    bool m_streamStarted = false;
    bool m_streamEnded = false;
    bool m_failed = false;
    QString m_error;
};
