/*
 * Writes and reads packages: a four-byte big-endian length followed by one zlib stream. pack()
 * builds one in memory and packStream() builds one from a device. unpack() goes through
 * PackageInflater, which accepts bytes in any chunk sizes, collects the header, starts zlib only
 * once stream bytes arrive and hands inflated output to a sink. The inflater keeps its first
 * error, and every later call then returns false.
 */
#include "package.h"

#include <QIODevice>
#include <QScopeGuard>
#include <QtEndian>

#include <zlib.h>

#include <memory>

namespace {
constexpr qint64 ChunkSize = 256 * 1024;

QByteArray lengthHeader(quint32 length)
{
    QByteArray header(4, Qt::Uninitialized);
    qToBigEndian(length, header.data());
    return header;
}
} // namespace

namespace Package {

QByteArray pack(const QByteArray &content)
{
    if (content.isEmpty())
        return QByteArray(4, '\0');
    // qCompress itself writes the four-byte big-endian length before the zlib stream, so its
    // output is already a package; -1 selects zlib's default level.
    return qCompress(content, -1);
}

bool unpack(const QByteArray &package, QByteArray *content, quint64 maxLength)
{
    // Cleared first so a failed unpack leaves *content empty; the bytes collect in a local buffer
    // that is moved in only after finish() succeeds.
    content->clear();
    QByteArray out;
    PackageInflater inflater(
        [&out](const char *data, qint64 size) {
            out.append(data, size);
            return true;
        },
        maxLength);
    if (!inflater.write(package.constData(), package.size()) || !inflater.finish())
        return false;
    *content = std::move(out);
    return true;
}

bool packStream(QIODevice &in, qint64 size, QIODevice &out, QString *errorString)
{
    // The header holds 32 bits, so a larger size can't be stated in it.
    if (size < 0 || quint64(size) > MaxLength) {
        *errorString = QStringLiteral("file too large for a package");
        return false;
    }
    if (out.write(lengthHeader(quint32(size))) != 4) {
        *errorString = out.errorString();
        return false;
    }
    // Empty content is the header alone, four zero bytes, as pack() gives.
    if (size == 0)
        return true;

    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        *errorString = QStringLiteral("compressor unavailable");
        return false;
    }
    // deflateEnd runs on every return once deflateInit has succeeded.
    const auto cleanup = qScopeGuard([&stream] { deflateEnd(&stream); });

    const auto input = std::make_unique<char[]>(ChunkSize);
    const auto output = std::make_unique<char[]>(ChunkSize);
    qint64 remaining = size;
    int flush = Z_NO_FLUSH;
    do {
        // Never reads past size bytes, so anything further in the device is left unread; data
        // ending before size fails instead.
        const qint64 got = in.read(input.get(), qMin(remaining, ChunkSize));
        if (got <= 0) {
            *errorString = got < 0 ? in.errorString() : QStringLiteral("file shorter than its size");
            return false;
        }
        remaining -= got;
        // Z_FINISH goes with the last chunk, and the outer loop ends once that chunk's output is
        // written.
        flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef *>(input.get());
        stream.avail_in = uInt(got);
        // A completely filled output buffer means deflate may hold more output, so it is called
        // again with the remaining input until room is left over.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(output.get());
            stream.avail_out = uInt(ChunkSize);
            deflate(&stream, flush);
            const qint64 produced = ChunkSize - stream.avail_out;
            if (produced > 0 && out.write(output.get(), produced) != produced) {
                *errorString = out.errorString();
                return false;
            }
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    return true;
}

} // namespace Package

PackageInflater::PackageInflater(Sink sink, quint64 maxLength)
    : m_sink(std::move(sink))
    , m_maxLength(maxLength)
{}

PackageInflater::~PackageInflater()
{
    if (m_streamStarted)
        inflateEnd(m_stream.get());
}

// Only the first error is kept; later failures just return false.
bool PackageInflater::fail(const QString &error)
{
    if (!m_failed) {
        m_failed = true;
        m_error = error;
    }
    return false;
}

// Created only when bytes past the header arrive, so a header-only package never starts zlib.
bool PackageInflater::startStream()
{
    m_stream = std::make_unique<z_stream_s>();
    if (inflateInit(m_stream.get()) != Z_OK)
        return fail(QStringLiteral("decompressor unavailable"));
    m_streamStarted = true;
    return true;
}

bool PackageInflater::write(const char *data, qint64 size)
{
    if (m_failed)
        return false;

    // The header may arrive split across calls, so bytes are taken one at a time until four are
    // held; the claim is checked against maxLength as soon as it is complete, before anything is
    // inflated.
    while (size > 0 && m_headerBytes < 4) {
        m_header[m_headerBytes++] = static_cast<unsigned char>(*data++);
        --size;
        if (m_headerBytes == 4) {
            m_claimed = qFromBigEndian<quint32>(m_header);
            if (m_claimed > m_maxLength)
                return fail(QStringLiteral("package claims %1 bytes, more than the limit of %2")
                                .arg(m_claimed)
                                .arg(m_maxLength));
        }
    }
    if (size == 0)
        return true;

    // Bytes after the end of the stream are ignored, as they always have been.
    if (m_streamEnded)
        return true;
    if (!m_streamStarted && !startStream())
        return false;

    char output[64 * 1024];
    while (size > 0) {
        // avail_in is a uInt, so larger input is fed in pieces of at most 1 GiB.
        const uInt take = uInt(qMin<qint64>(size, 1 << 30));
        m_stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream->avail_in = take;
        data += take;
        size -= take;
        for (;;) {
            // Never ask for more than the claimed length; one spare byte reveals a stream
            // that would inflate beyond it.
            const uInt capacity = uInt(qMin<quint64>(sizeof output, m_claimed - m_produced + 1));
            m_stream->next_out = reinterpret_cast<Bytef *>(output);
            m_stream->avail_out = capacity;
            const uInt inBefore = m_stream->avail_in;
            const int rc = inflate(m_stream.get(), Z_NO_FLUSH);
            const qint64 produced = capacity - m_stream->avail_out;
            // Z_BUF_ERROR only means no progress was possible with this input and room, which the
            // breaks below handle, so it isn't taken as damage.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return fail(QStringLiteral("not a package: the compressed data is damaged"));
            m_produced += quint64(produced);
            // Example: with 10 claimed and 10 produced, capacity is 1; if inflate fills that byte,
            // m_produced becomes 11 and this fails before the sink sees the byte, so the sink
            // never gets more than the claim.
            if (m_produced > m_claimed)
                return fail(QStringLiteral("package inflates beyond the %1 bytes it claims")
                                .arg(m_claimed));
            if (produced > 0 && !m_sink(output, produced))
                return fail(QStringLiteral("unpacked data could not be stored"));
            if (rc == Z_STREAM_END) {
                m_streamEnded = true;
                return true;
            }
            if (m_stream->avail_in == 0 && m_stream->avail_out != 0)
                break; // all input taken, nothing held back: wait for more
            if (produced == 0 && m_stream->avail_in == inBefore)
                break; // no progress possible with what we have
        }
    }
    return true;
}

bool PackageInflater::finish()
{
    if (m_failed)
        return false;
    if (m_headerBytes < 4)
        return fail(QStringLiteral("not a package: shorter than its header"));
    // A header with no stream bytes is valid only for a claim of zero, the four-zero-byte empty
    // package.
    if (!m_streamStarted) {
        if (m_claimed == 0)
            return true;
        return fail(QStringLiteral("not a package: the compressed data is missing"));
    }
    if (!m_streamEnded)
        return fail(QStringLiteral("not a package: the compressed data ends early"));
    if (m_produced != m_claimed)
        return fail(QStringLiteral("package inflates to %1 bytes but claims %2")
                        .arg(m_produced)
                        .arg(m_claimed));
    return true;
}
