#include "md5.h"
#include "synclist/synclist.h"

#include <QFile>

#include <memory>

namespace {
// Large enough that the digest, not the system calls, sets the pace; small enough to stay
// in the cache.
constexpr qint64 DigestBlockSize = 1 << 20;
}

QString SyncList::fileDigest(const QString &path, std::atomic<qint64> *bytesRead)
{
    QFile file(path);
    // Unbuffered: each block goes straight from the kernel into our buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QLatin1String("Unable to open file [") + path + QLatin1Char(']');
    if (file.size() == 0)
        return QStringLiteral("00000000000000000000000000000000");

    // One buffer per thread, kept: a fresh megabyte per file costs more than digesting a
    // small file.
    thread_local const std::unique_ptr<char[]> buffer(new char[DigestBlockSize]);
    MD5 md5;
    for (;;) {
        const qint64 got = file.read(buffer.get(), DigestBlockSize);
        if (got == 0)
            break;
        // A digest of part of the file would pass for the file's own.
        if (got < 0)
            return QLatin1String("Unable to read file [") + path + QLatin1Char(']');
        md5.update(reinterpret_cast<const unsigned char *>(buffer.get()), unsigned(got));
        if (bytesRead)
            bytesRead->fetch_add(got, std::memory_order_relaxed);
    }
    md5.finalize();
    return QString::fromLatin1(md5.hex_digest());
}
