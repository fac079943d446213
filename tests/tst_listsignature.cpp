#include "synclist/listsignature.h"

#include <QTest>

using ListSignature::Status;

Q_DECLARE_METATYPE(ListSignature::Status)

class tst_ListSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keys();
    void publicKeysSetting_data();
    void publicKeysSetting();
    void verify_data();
    void verify();
    void knownAnswer();
    void refusesWhatIsNotAnEd25519Key();

private:
    QByteArray m_pem, m_key;
    QByteArray m_otherPem, m_otherKey;
};

namespace {

const QByteArray List = "update list\nVersion 3.12\nu a.txt,0123456789abcdef0123456789abcdef\n";
const QDateTime Now = QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);

// A fixed key, so that the exact bytes of a signature file are pinned down: Ed25519 signatures
// are deterministic.
const QByteArray FixedPem = "-----BEGIN PRIVATE KEY-----\n"
                            "MC4CAQAwBQYDK2VwBCIEINr4aO/q3hH/sjBZ8i8QevzyLdUrLOB1zPQVywzDebfc\n"
                            "-----END PRIVATE KEY-----\n";

QByteArray replaced(QByteArray text, const QByteArray &from, const QByteArray &to)
{
    return text.replace(from, to);
}

} // namespace

void tst_ListSignature::initTestCase()
{
    QString error;
    QVERIFY2(ListSignature::generateKey(&m_pem, &m_key, &error), qPrintable(error));
    QVERIFY2(ListSignature::generateKey(&m_otherPem, &m_otherKey, &error), qPrintable(error));
    QVERIFY(m_key != m_otherKey);
}

void tst_ListSignature::keys()
{
    QVERIFY(m_pem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
    QCOMPARE(m_key.size(), ListSignature::PublicKeySize);
    QString error;
    QCOMPARE(ListSignature::publicKeyOf(m_pem, &error), m_key);

    const QString text = ListSignature::publicKeyText(m_key);
    QCOMPARE(text.size(), 44);
    QCOMPARE(ListSignature::parsePublicKey(text), m_key);
    QCOMPARE(ListSignature::parsePublicKey(QLatin1Char(' ') + text + QLatin1Char('\n')), m_key);
    QCOMPARE(ListSignature::keyId(m_key).size(), 16);
    QVERIFY(ListSignature::keyId(m_key) != ListSignature::keyId(m_otherKey));
}

void tst_ListSignature::publicKeysSetting_data()
{
    const QString a = ListSignature::publicKeyText(QByteArray(32, 'a'));
    const QString b = ListSignature::publicKeyText(QByteArray(32, 'b'));
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count"); // -1: refused

    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("one") << a << 1;
    QTest::newRow("comma and blanks") << a + QStringLiteral(" ,  ") + b << 2;
    QTest::newRow("a key cut short") << a.left(40) << -1;
    QTest::newRow("a key too long") << ListSignature::publicKeyText(QByteArray(33, 'a')) << -1;
    QTest::newRow("one good, one not base64") << a + QStringLiteral(" !!!") << -1;
}

void tst_ListSignature::publicKeysSetting()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QList<QByteArray> keys { "stale" };
    QString error;
    QCOMPARE(ListSignature::parsePublicKeys(text, &keys, &error), count >= 0);
    QCOMPARE(keys.size(), qMax(count, 0));
    QCOMPARE(error.isEmpty(), count >= 0);
}

void tst_ListSignature::verify_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QList<QByteArray>>("trusted");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<Status>("expected");

    QString error;
    const QByteArray plain = ListSignature::sign(List, { m_pem }, QDateTime(), &error);
    QVERIFY2(!plain.isEmpty(), qPrintable(error));
    const QDateTime expiry = Now.addDays(7);
    const QByteArray expiring = ListSignature::sign(List, { m_pem }, expiry, &error);
    const QByteArray both = ListSignature::sign(List, { m_otherPem, m_pem }, QDateTime(), &error);
    const QList<QByteArray> mine { m_key };
    const qsizetype lastLine = plain.lastIndexOf("\nsignature ") + 1;

    QTest::newRow("valid") << plain << List << mine << Now << Status::Valid;
    QTest::newRow("valid until it expires")
        << expiring << List << mine << expiry.addSecs(-1) << Status::Valid;
    QTest::newRow("expired") << expiring << List << mine << expiry << Status::Expired;
    QTest::newRow("one digest of the list changed")
        << plain << replaced(List, "0123", "f123") << mine << Now << Status::ListMismatch;
    QTest::newRow("the list's version changed")
        << plain << replaced(List, "3.12", "3.13") << mine << Now << Status::ListMismatch;
    QTest::newRow("the expiry pushed back")
        << replaced(expiring, expiry.toString(Qt::ISODate).toLatin1(),
                    expiry.addYears(10).toString(Qt::ISODate).toLatin1())
        << List << mine << expiry.addDays(1) << Status::BadSignature;
    QTest::newRow("the expiry removed")
        << replaced(expiring, "expires " + expiry.toString(Qt::ISODate).toLatin1() + '\n', "")
        << List << mine << expiry.addDays(1) << Status::BadSignature;
    QByteArray flipped = plain;
    flipped[lastLine + 30] = flipped[lastLine + 30] == 'A' ? 'B' : 'A';
    QTest::newRow("a signature character changed")
        << flipped << List << mine << Now << Status::BadSignature;
    // The last character before "==" carries four spare bits: another letter, the same bytes.
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray respelled = plain;
    const qsizetype spare = respelled.lastIndexOf("==") - 1;
    respelled[spare] = alphabet.at(alphabet.indexOf(respelled.at(spare)) ^ 4);
    QVERIFY(QByteArray::fromBase64(respelled.mid(lastLine + 27, 88))
            == QByteArray::fromBase64(plain.mid(lastLine + 27, 88)));
    QTest::newRow("the signature spelled another way")
        << respelled << List << mine << Now << Status::Malformed;
    QTest::newRow("signed by another key")
        << ListSignature::sign(List, { m_otherPem }, QDateTime(), &error) << List << mine << Now
        << Status::UnknownKey;
    QTest::newRow("no key trusted")
        << plain << List << QList<QByteArray>() << Now << Status::UnknownKey;
    QTest::newRow("two signers, the second trusted")
        << both << List << mine << Now << Status::Valid;
    QTest::newRow("two signers, either trusted")
        << both << List << QList<QByteArray> { m_otherKey } << Now << Status::Valid;
    QTest::newRow("the trusted key's line of two removed")
        << both.left(both.lastIndexOf("\nsignature ") + 1) << List << mine << Now
        << Status::UnknownKey;
    QTest::newRow("truncated in the signature")
        << plain.chopped(10) << List << mine << Now << Status::Malformed;
    QTest::newRow("truncated before the line end")
        << plain.chopped(1) << List << mine << Now << Status::Malformed;
    QTest::newRow("cut before the signature")
        << plain.left(lastLine) << List << mine << Now << Status::Malformed;
    QTest::newRow("empty") << QByteArray() << List << mine << Now << Status::Malformed;
    QTest::newRow("an error page") << QByteArray("<html><body>404 Not Found</body></html>\n")
                                   << List << mine << Now << Status::Malformed;
    QTest::newRow("carriage returns")
        << replaced(plain, "\n", "\r\n") << List << mine << Now << Status::Malformed;
    QTest::newRow("an unknown line signed along")
        << replaced(plain, "list-sha256", "not-before 2030-01-01T00:00:00Z\nlist-sha256") << List
        << mine << Now << Status::Malformed;
    QTest::newRow("longer than the limit") << plain + QByteArray(ListSignature::MaxSize, '\n')
                                           << List << mine << Now << Status::Malformed;
}

void tst_ListSignature::verify()
{
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, list);
    QFETCH(QList<QByteArray>, trusted);
    QFETCH(QDateTime, now);
    QFETCH(Status, expected);

    const ListSignature::Verdict verdict = ListSignature::verify(signature, list, trusted, now);
    QCOMPARE(verdict.status, expected);
    QCOMPARE(verdict.reason.isEmpty(), expected == Status::Valid);
}

void tst_ListSignature::knownAnswer()
{
    // The same bytes verify with `openssl pkeyutl -verify -rawin` over the first three lines.
    QString error;
    const QByteArray key = ListSignature::publicKeyOf(FixedPem, &error);
    QVERIFY2(!key.isEmpty(), qPrintable(error));
    const QDateTime expiry(QDate(2027, 1, 15), QTime(12, 0), Qt::UTC);
    const QByteArray expected
        = "update-utility signature 1\n"
          "list-sha256 eb0e87557d2c06bfad4b0e57475b16bc55d406356cee94c714f0746c506ce0dc\n"
          "expires 2027-01-15T12:00:00Z\n"
          "signature 44cd52bc64688173 J4KIo1dKrPBEZvSdF8XP0je2RMWY913QCcmFnhYRjZuWOAUItzZBmu59r48a/"
          "DJ68iDPp0urXfoWd5w6c6wLCg==\n";
    QCOMPARE(ListSignature::sign(List, { FixedPem }, expiry, &error), expected);
    QCOMPARE(ListSignature::verify(expected, List, { key }, Now).status, Status::Valid);
}

void tst_ListSignature::refusesWhatIsNotAnEd25519Key()
{
    QString error;
    QVERIFY(ListSignature::publicKeyOf("not a key", &error).isEmpty());
    QVERIFY(!error.isEmpty());
    error.clear();
    QVERIFY(ListSignature::sign(
                List, { "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" },
                QDateTime(), &error)
                .isEmpty());
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ListSignature)
#include "tst_listsignature.moc"
