#include "inventory/md5.h"
#include "stderrcapture.h"
#include "synclist/synclist.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

class tst_MD5 : public QObject
{
    Q_OBJECT

private slots:
    void rfc1321Vectors_data();
    void rfc1321Vectors();
    void splitFeeding();
    void randomInputs();
    void misuseMessages();
    void fileDigest();

private:
    static QByteArray digestOf(const QByteArray &data)
    {
        MD5 md5;
        md5.update(reinterpret_cast<const unsigned char *>(data.constData()), unsigned(data.size()));
        md5.finalize();
        return md5.hex_digest();
    }
};

void tst_MD5::rfc1321Vectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("empty") << QByteArray("") << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("a") << QByteArray("a") << QByteArray("0cc175b9c0f1b6a831c399e269772661");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
    QTest::newRow("message digest")
        << QByteArray("message digest") << QByteArray("f96b697d7cb7938d525a2f31aaf161d0");
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz")
                              << QByteArray("c3fcd3d76192e4007dfb496cca67e13b");
    QTest::newRow("alphanumeric")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
        << QByteArray("d174ab98d277d9f5a5611c2c9f419d9f");
    QTest::newRow("digits") << QByteArray("1234567890123456789012345678901234567890"
                                          "1234567890123456789012345678901234567890")
                            << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
}

void tst_MD5::rfc1321Vectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    QCOMPARE(digestOf(input), digest);
}

void tst_MD5::splitFeeding()
{
    // Pieces of every awkward size around the 64-byte block, zero-length calls included.
    QByteArray data(10000, Qt::Uninitialized);
    QRandomGenerator rng(42);
    for (char &c : data)
        c = char(rng.bounded(256));

    MD5 md5;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const int sizes[] = {0, 1, 63, 64, 65, 0, 127, 128, 129, 7, 1000, 3};
    int offset = 0;
    for (int i = 0; offset < data.size(); ++i) {
        const int n = qMin(sizes[i % std::size(sizes)], int(data.size()) - offset);
        md5.update(bytes + offset, unsigned(n));
        offset += n;
    }
    md5.finalize();
    QCOMPARE(md5.hex_digest(), digestOf(data));
    QCOMPARE(md5.hex_digest(), QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

void tst_MD5::randomInputs()
{
    // Every length across the first blocks (padding that fits and that spills into another
    // block), then some long ones; each fed whole and in random pieces.
    QList<int> lengths;
    for (int n = 0; n <= 300; ++n)
        lengths.append(n);
    lengths << 1000 << 4095 << 4096 << 4097 << 65535 << 1048576 + 13;
    QRandomGenerator rng(1321);
    for (const int length : lengths) {
        QByteArray data(length, Qt::Uninitialized);
        for (char &c : data)
            c = char(rng.bounded(256));
        const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
        QCOMPARE(digestOf(data), expected);

        MD5 md5;
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
        for (int offset = 0; offset < length;) {
            const int n = qMin(int(rng.bounded(200)), length - offset);
            md5.update(bytes + offset, unsigned(n));
            offset += n;
        }
        md5.finalize();
        QVERIFY2(md5.hex_digest() == expected, qPrintable(QString::number(length)));
    }
}

void tst_MD5::misuseMessages()
{
    StderrCapture capture;
    MD5 md5;
    QVERIFY(md5.hex_digest().isEmpty());
    md5.update(reinterpret_cast<const unsigned char *>("abc"), 3);
    md5.finalize();
    const QByteArray before = md5.hex_digest();
    md5.update(reinterpret_cast<const unsigned char *>("more"), 4);
    md5.finalize();
    QCOMPARE(md5.hex_digest(), before);
    QCOMPARE(before, QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    QCOMPARE(capture.text(),
             QByteArray("MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n"
                        "MD5::update:  Can't update a finalized digest!\n"
                        "MD5::finalize:  Already finalized this digest!\n"));
}

void tst_MD5::fileDigest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const QString empty = dir.filePath("empty.bin");
    QFile(empty).open(QIODevice::WriteOnly);
    QCOMPARE(SyncList::fileDigest(empty), QString(32, QLatin1Char('0')));

    const QString missing = dir.filePath("no/such file.bin");
    QCOMPARE(SyncList::fileDigest(missing), "Unable to open file [" + missing + "]");

    // Larger than one read block and not a multiple of it.
    QByteArray data(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator rng(7);
    for (char &c : data)
        c = char(rng.bounded(256));
    const QString big = dir.filePath("big.bin");
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    QCOMPARE(SyncList::fileDigest(big),
             QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
}

QTEST_GUILESS_MAIN(tst_MD5)
#include "tst_md5.moc"
