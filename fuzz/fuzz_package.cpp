// Package unpacking. The input is a package as it comes from the server. For two limits (the
// largest and a small one) it is unpacked whole with Package::unpack and fed to a
// PackageInflater in chunks of random sizes, empty ones included: both must agree on success
// and on the bytes, neither may produce more than the package claims or the limit allows, and
// a success means exactly the claimed length. Whatever unpacks must pack and unpack again to
// the same bytes, and so must the input itself read as content.
//
// The chunk sizes and the small limit come from a hash of the input, so seeds stay plain
// package files.

#include "fuzzcheck.h"
#include "inventory/package.h"

#include <QByteArray>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <random>

namespace {

struct Result
{
    bool ok = false;
    QByteArray content;
};

Result inflateInChunks(const QByteArray &package, quint64 maxLength, std::minstd_rand &random)
{
    Result result;
    quint64 received = 0;
    quint64 claimed = 0;
    bool sinkSawTooMuch = false;
    PackageInflater *current = nullptr;
    PackageInflater inflater(
        [&](const char *data, qint64 size) {
            received += quint64(size);
            claimed = current->claimedLength();
            if (received > claimed || received > maxLength)
                sinkSawTooMuch = true;
            result.content.append(data, size);
            return true;
        },
        maxLength);
    current = &inflater;

    bool ok = true;
    qsizetype offset = 0;
    while (ok && offset < package.size()) {
        // Mostly small chunks, to split the header and the stream in odd places.
        const qsizetype limit = random() % 4 == 0 ? 4096 : 8;
        const qsizetype take = qMin<qsizetype>(package.size() - offset, qsizetype(random() % (limit + 1)));
        ok = inflater.write(package.constData() + offset, take);
        offset += take;
    }
    ok = ok && inflater.finish();
    FUZZ_CHECK(!sinkSawTooMuch, "the inflater produced %llu bytes; claimed %llu, limit %llu",
               static_cast<unsigned long long>(received), static_cast<unsigned long long>(claimed),
               static_cast<unsigned long long>(maxLength));
    FUZZ_CHECK(ok == !inflater.hasFailed(), "the result and hasFailed() disagree");
    // On failure the inflater may have counted the spare byte that it held back from the sink.
    FUZZ_CHECK(!ok || inflater.producedLength() == received, "producedLength %llu, sink got %llu",
               static_cast<unsigned long long>(inflater.producedLength()),
               static_cast<unsigned long long>(received));
    result.ok = ok;
    return result;
}

void checkLimit(const QByteArray &package, quint64 maxLength, std::minstd_rand &random)
{
    QByteArray whole("left over");
    const bool wholeOk = Package::unpack(package, &whole, maxLength);
    const Result chunked = inflateInChunks(package, maxLength, random);

    FUZZ_CHECK(wholeOk == chunked.ok, "unpack says %d, the chunked inflater %d (limit %llu)",
               int(wholeOk), int(chunked.ok), static_cast<unsigned long long>(maxLength));
    if (!wholeOk) {
        FUZZ_CHECK(whole.isEmpty(), "a failed unpack left %lld bytes", static_cast<long long>(whole.size()));
        return;
    }
    FUZZ_CHECK(whole == chunked.content, "unpack and the chunked inflater produced different bytes");
    const quint64 claimed = qFromBigEndian<quint32>(package.constData());
    FUZZ_CHECK(quint64(whole.size()) == claimed, "unpacked %lld bytes, the package claims %llu",
               static_cast<long long>(whole.size()), static_cast<unsigned long long>(claimed));
    FUZZ_CHECK(claimed <= maxLength, "unpacked %llu bytes over the limit of %llu",
               static_cast<unsigned long long>(claimed), static_cast<unsigned long long>(maxLength));
}

void checkRoundTrip(const QByteArray &content)
{
    const QByteArray packed = Package::pack(content);
    QByteArray back;
    FUZZ_CHECK(Package::unpack(packed, &back), "a packed content of %lld bytes does not unpack",
               static_cast<long long>(content.size()));
    FUZZ_CHECK(back == content, "a packed content unpacks to other bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray package(reinterpret_cast<const char *>(data), qsizetype(size));
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    std::minstd_rand random(hash | 1);

    checkLimit(package, Package::MaxLength, random);
    checkLimit(package, hash % 2048, random);

    QByteArray content;
    if (Package::unpack(package, &content))
        checkRoundTrip(content);
    checkRoundTrip(package);
    return 0;
}
