#include "inventory/package.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

class tst_Package : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void layout();
    void notAPackage_data();
    void notAPackage();
    void lengthIsAClaim();
    void streamingInChunks();

private:
    static QByteArray randomBytes(int size, quint32 seed)
    {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator rng(seed);
        for (char &c : data)
            c = char(rng.bounded(256));
        return data;
    }
    static QByteArray withLength(quint32 length, const QByteArray &stream)
    {
        QByteArray header(4, Qt::Uninitialized);
        qToBigEndian(length, header.data());
        return header + stream;
    }
};

void tst_Package::roundTrip_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("1000 bytes") << QByteArray(1000, 'a');
    QTest::newRow("incompressible") << randomBytes(300000, 1);
    QTest::newRow("text") << QByteArray("h\nVersion 1.2\nu a.txt,abc\n").repeated(5000);
}

void tst_Package::roundTrip()
{
    QFETCH(QByteArray, content);

    const QByteArray package = Package::pack(content);
    QByteArray back("junk");
    QVERIFY(Package::unpack(package, &back));
    QCOMPARE(back, content);

    // The streaming packer makes packages the same reader accepts, and Qt's reader too.
    QBuffer in(&content);
    in.open(QIODevice::ReadOnly);
    QByteArray streamed;
    QBuffer out(&streamed);
    out.open(QIODevice::WriteOnly);
    QString error;
    QVERIFY2(Package::packStream(in, content.size(), out, &error), qPrintable(error));
    QVERIFY(Package::unpack(streamed, &back));
    QCOMPARE(back, content);
    if (!content.isEmpty())
        QCOMPARE(qUncompress(streamed), content);
    else
        QCOMPARE(streamed, QByteArray(4, '\0'));
}

void tst_Package::layout()
{
    QCOMPARE(Package::pack(QByteArray()), QByteArray(4, '\0'));
    const QByteArray package = Package::pack(QByteArray(1000, 'z'));
    QCOMPARE(package.left(6), QByteArray("\x00\x00\x03\xe8\x78\x9c", 6));
}

void tst_Package::notAPackage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = Package::pack(QByteArray(5000, 'q'));
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("three bytes") << QByteArray(3, '\0');
    QTest::newRow("marker") << QByteArray("WQI_INTERNAL_ERROR");
    QTest::newRow("marker and line break") << QByteArray("WQI_INTERNAL_ERROR\n");
    QTest::newRow("html") << QByteArray("<html><body>Proxy error</body></html>");
    QTest::newRow("stream cut short") << good.left(good.size() - 5);
    QTest::newRow("claims more") << withLength(5001, good.mid(4));
    QTest::newRow("claims less") << withLength(4999, good.mid(4));
    QTest::newRow("zero claim with data") << withLength(0, good.mid(4));
    QTest::newRow("damaged stream") << good.left(10) + QByteArray(20, '\xff') + good.mid(30);
}

void tst_Package::notAPackage()
{
    QFETCH(QByteArray, bytes);
    QByteArray content("junk");
    QVERIFY(!Package::unpack(bytes, &content));
    QVERIFY(content.isEmpty());
}

void tst_Package::lengthIsAClaim()
{
    // A claim of almost 4 GiB is refused before anything is inflated.
    const QByteArray huge = withLength(0xfffffff0u, Package::pack("abc").mid(4));
    QByteArray content;
    QVERIFY(!Package::unpack(huge, &content, 64 * 1024 * 1024));

    // A small claim over a stream that inflates to 64 MiB stops after one byte too many.
    const QByteArray bomb = qCompress(QByteArray(64 * 1024 * 1024, '\0')).mid(4);
    qint64 delivered = 0;
    PackageInflater inflater([&delivered](const char *, qint64 size) {
        delivered += size;
        return true;
    });
    QVERIFY(!inflater.write(withLength(100, bomb).constData(), bomb.size() + 4));
    QVERIFY(delivered <= 100);
    QVERIFY(!inflater.finish());
    QVERIFY(!inflater.errorString().isEmpty());
}

void tst_Package::streamingInChunks()
{
    const QByteArray content = randomBytes(200000, 3) + QByteArray(200000, 'r');
    const QByteArray package = Package::pack(content);
    QByteArray out;
    PackageInflater inflater([&out](const char *data, qint64 size) {
        out.append(data, size);
        return true;
    });
    // Chunks that split the header and the stream at odd places.
    int offset = 0;
    for (int chunk = 1; offset < package.size(); chunk = chunk * 3 + 1) {
        const int n = qMin(chunk, int(package.size()) - offset);
        QVERIFY(inflater.write(package.constData() + offset, n));
        offset += n;
    }
    QVERIFY(inflater.finish());
    QCOMPARE(out, content);

    // A sink that refuses fails the inflater.
    PackageInflater refusing([](const char *, qint64) { return false; });
    QVERIFY(!refusing.write(package.constData(), package.size()));
    QVERIFY(!refusing.finish());
}

QTEST_GUILESS_MAIN(tst_Package)
#include "tst_package.moc"
