/*
 * Tests the query-string helpers: the percent-encoding of a value, the joining of one "name=value"
 * field, and the two request paths built for the sync start and for a single file. Data rows feed
 * encodeValue and fileRequestPath through QFETCH. fileRequestPath builds a one-entry SyncList so
 * the request can read the list's versions and the entry's type. The expected strings pin the
 * exact output, so any change to which characters get escaped fails here.
 */
#include "net/queryencoding.h"
#include "synclist/synclist.h"

#include <QTest>

class tst_QueryEncoding : public QObject
{
    Q_OBJECT

private slots:
    void encodeValue_data();
    void encodeValue();
    void queryField();
    void syncStartPath();
    void fileRequestPath_data();
    void fileRequestPath();
};

void tst_QueryEncoding::encodeValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("encoded");

    // A null string must come back as an empty result, not as an error.
    QTest::newRow("empty") << QString() << QString();
    // Non-ASCII text is turned into UTF-8 bytes first, and each byte is escaped in upper-case hex,
    // so é gives C3 A9.
    QTest::newRow("e-acute as UTF-8") << QStringLiteral("caf\u00e9") << QStringLiteral("caf%C3%A9");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral("a%5Cb");
    // Tilde is escaped here, and the expected value pins that behaviour.
    QTest::newRow("tilde") << QStringLiteral("~x") << QStringLiteral("%7Ex");
    QTest::newRow("blank") << QStringLiteral("my file") << QStringLiteral("my%20file");
    QTest::newRow("plus") << QStringLiteral("1+1") << QStringLiteral("1%2B1");
    // Slashes are not escaped, so a relative path keeps its folder separators inside the query.
    QTest::newRow("slash kept") << QStringLiteral("data/sub/a.txt")
                                << QStringLiteral("data/sub/a.txt");
    QTest::newRow("query delimiters")
        << QStringLiteral("a&b=c?d#e%f") << QStringLiteral("a%26b%3Dc%3Fd%23e%25f");
    // Each of these 28 characters maps to its %XX form in the same order, so one missing or extra
    // entry in the encoder's set breaks this row.
    QTest::newRow("all 28 escaped bytes")
        << QStringLiteral("+<>#@\"&%$:,;?={}|^~[]'`\\ \n\t\r")
        << QStringLiteral("%2B%3C%3E%23%40%22%26%25%24%3A%2C%3B%3F%3D%7B%7D%7C%5E%7E%5B%5D%27"
                          "%60%5C%20%0A%09%0D");
    QTest::newRow("unreserved marks pass") << QStringLiteral("AZaz09/-._!*()")
                                           << QStringLiteral("AZaz09/-._!*()");
    // Of the control bytes, only newline, tab and carriage return are escaped; \x01 passes through
    // unchanged.
    QTest::newRow("other control bytes pass") << QStringLiteral("a\x01" "b")
                                              << QStringLiteral("a\x01" "b");
    // A character above U+FFFF, held in QString as a surrogate pair, must come out as its four
    // UTF-8 bytes rather than two escaped UTF-16 units.
    QTest::newRow("astral character") << QStringLiteral("\U0001F600")
                                      << QStringLiteral("%F0%9F%98%80");
}

void tst_QueryEncoding::encodeValue()
{
    QFETCH(QString, value);
    QFETCH(QString, encoded);
    QCOMPARE(encodeQueryValue(value), encoded);
}

void tst_QueryEncoding::queryField()
{
    // The last argument decides the trailing "&": false adds it for a field that more fields
    // follow, and true leaves it off.
    QCOMPARE(::queryField(QStringLiteral("dl"), QStringLiteral("a b"), false),
             QStringLiteral("dl=a%20b&"));
    QCOMPARE(::queryField(QStringLiteral("dl"), QStringLiteral("a b"), true),
             QStringLiteral("dl=a%20b"));
    // An empty value still yields "name=".
    QCOMPARE(::queryField(QStringLiteral("c"), QString(), true), QStringLiteral("c="));
}

void tst_QueryEncoding::syncStartPath()
{
    // The braces of the id become %7B and %7D while hyphens pass; the other fields are fixed text.
    QCOMPARE(::syncStartPath(QStringLiteral("{12345678-9abc-def0-1234-56789abcdef0}")),
             QStringLiteral("/wqsync/wqsyncstart.php?bv=1&id=%7B12345678-9abc-def0-1234-"
                            "56789abcdef0%7D&c=t&os=win"));
}

void tst_QueryEncoding::fileRequestPath_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("query");

    // One name holding both a blank and a plus checks the escaping of the dl field in every row.
    const QString file = QStringLiteral("data/my file+1.txt");
    // Types "c" and "e" give c=t, and every other type gives c=f.
    QTest::newRow("compressed") << "c" << 2 << 7 << file
                                << "jv=2&nv=7&id=%7Bid%7D&c=t&os=win&dl=data/my%20file%2B1.txt";
    QTest::newRow("e is compressed") << "e" << 2 << 7 << file
                                     << "jv=2&nv=7&id=%7Bid%7D&c=t&os=win&dl=data/my%20file%2B1.txt";
    QTest::newRow("plain") << "u" << 2 << 7 << file
                           << "jv=2&nv=7&id=%7Bid%7D&c=f&os=win&dl=data/my%20file%2B1.txt";
    QTest::newRow("versions 0.0") << "m" << 0 << 0 << file
                                  << "jv=0&nv=0&id=%7Bid%7D&c=f&os=win&dl=data/my%20file%2B1.txt";
    // jv and nv are the list's major and minor numbers printed as given, zero and negatives
    // included.
    QTest::newRow("negative major") << "u" << -3 << 1 << file
                                    << "jv=-3&nv=1&id=%7Bid%7D&c=f&os=win&dl=data/my%20file%2B1.txt";
    QTest::newRow("non-ASCII path") << "u" << 1 << 0 << QStringLiteral("a\u00e9\\~.txt")
                                    << "jv=1&nv=0&id=%7Bid%7D&c=f&os=win&dl=a%C3%A9%5C%7E.txt";
}

void tst_QueryEncoding::fileRequestPath()
{
    QFETCH(QString, type);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(QString, file);
    QFETCH(QString, query);

    // The request takes its versions from the list and the type from the file's entry, so both
    // must be in place before the call; the digest does not show up in the query.
    SyncList master(QStringLiteral("."), major, minor);
    master.addEntry(SyncEntry(file, QStringLiteral("0123456789abcdef0123456789abcdef"), type));
    QCOMPARE(::fileRequestPath(master, QStringLiteral("{id}"), file),
             QStringLiteral("/wqsync/wqsync.php?bv=1&") + query);
}

QTEST_GUILESS_MAIN(tst_QueryEncoding)
#include "tst_queryencoding.moc"
