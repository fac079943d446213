// The list's signature file, as it comes from the server. It is checked against a fixed list and
// a fixed trusted key: nothing may crash, and "valid" may only ever be the answer for a file
// that holds the very signature line the key makes for that list (Ed25519 signatures are
// deterministic), never for any other list.

#include "fuzzcheck.h"
#include "synclist/listsignature.h"

#include <QByteArray>
#include <QDateTime>

#include <cstddef>
#include <cstdint>

namespace {

const QByteArray List = "update list\nVersion 3.12\nu a.txt,0123456789abcdef0123456789abcdef\n";
const QByteArray Pem = "-----BEGIN PRIVATE KEY-----\n"
                       "MC4CAQAwBQYDK2VwBCIEINr4aO/q3hH/sjBZ8i8QevzyLdUrLOB1zPQVywzDebfc\n"
                       "-----END PRIVATE KEY-----\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray key = [] {
        QString error;
        return ListSignature::publicKeyOf(Pem, &error);
    }();
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    const QDateTime now(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);

    const ListSignature::Verdict verdict = ListSignature::verify(file, List, {key}, now);
    if (verdict.status == ListSignature::Status::Valid) {
        QString error;
        const QByteArray made = ListSignature::sign(List, {Pem}, verdict.expires, &error);
        const QByteArray line = made.mid(made.indexOf("\nsignature ") + 1);
        FUZZ_CHECK(file.contains(line), "valid without the key's own signature line");
    }
    FUZZ_CHECK(verdict.status == ListSignature::Status::Valid || !verdict.reason.isEmpty(),
               "a refusal without a reason");
    const ListSignature::Verdict other = ListSignature::verify(file, List + "u b.txt,x\n", {key}, now);
    FUZZ_CHECK(other.status != ListSignature::Status::Valid, "valid for another list");
    return 0;
}
