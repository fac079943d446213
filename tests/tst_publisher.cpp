#include "inventory/package.h"
#include "synclist/listsignature.h"
#include "synclist/synclist.h"
#include "tools/publisher/publisher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "testfiles.h"

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the real update-publisher, whose exit code, standard output and file modes matter.
Run runPublisher(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(UPDATE_PUBLISHER_PATH), arguments);
    Run run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Every file below `dir` with its content, to tell whether a command wrote anything.
QMap<QString, QByteArray> folderContents(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(dir).relativeFilePath(path), readTestFile(path));
    }
    return files;
}

int fileMode(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

class tst_Publisher : public QObject
{
    Q_OBJECT

private slots:
    void typeRules_data();
    void typeRules();
    void badRules_data();
    void badRules();
    void listThenPack();
    void refusesPathsTheListCannotCarry();
    void packReportsFailures();
    void keygen();
    void publishSigned_data();
    void publishSigned();
    void badSigningLeavesReleaseUntouched_data();
    void badSigningLeavesReleaseUntouched();
    void republishOverSignedRelease_data();
    void republishOverSignedRelease();
    void signPublishedRelease_data();
    void signPublishedRelease();

private:
    static void write(const QString &path, const QByteArray &content)
    {
        QVERIFY(writeTestFile(path, content));
    }
    static Publisher::TypeRules rules(const QStringList &ruleTexts)
    {
        Publisher::TypeRules r;
        QString error;
        for (const QString &text : ruleTexts)
            r.add(text, &error);
        return r;
    }
    // Two signing keys, their public halves, and a release signed with the first.
    void prepareSignedRelease();
    QStringList expanded(QStringList arguments) const;

    QTemporaryDir m_dir;
    QString m_release;
    QString m_keys[2];
    QByteArray m_public[2];
};

void tst_Publisher::typeRules_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    QTest::newRow("name glob anywhere") << "bin/sub/engine.dll"
                                        << "c";
    QTest::newRow("name glob at top") << "engine.dll"
                                      << "c";
    QTest::newRow("path glob") << "tools/setup.exe"
                               << "m";
    QTest::newRow("path glob does not cross /") << "tools/x/setup.exe"
                                                << "u";
    QTest::newRow("first match wins") << "notes/readme.dll"
                                      << "c";
    QTest::newRow("notes") << "notes/news.txt"
                           << "b";
    QTest::newRow("default") << "data/level.map"
                             << "u";
    QTest::newRow("case matters") << "ENGINE.DLL"
                                  << "u";
}

void tst_Publisher::typeRules()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    const auto r = rules({ "c=*.dll", "m=tools/*.exe", "b=notes/*" });
    QCOMPARE(r.typeFor(path), type);
}

void tst_Publisher::badRules_data()
{
    QTest::addColumn<QString>("rule");
    QTest::newRow("no equals") << "c*.dll";
    QTest::newRow("two letters") << "cc=*.dll";
    QTest::newRow("no glob") << "c=";
    QTest::newRow("blank type") << " =*.dll";
    QTest::newRow("comma type") << ",=*.dll";
}

void tst_Publisher::badRules()
{
    QFETCH(QString, rule);
    Publisher::TypeRules r;
    QString error;
    QVERIFY(!r.add(rule, &error));
    QVERIFY(error.contains(rule));
}

void tst_Publisher::listThenPack()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    write(r + "/wqclient.exe", "client");
    write(r + "/bin/engine.dll", QByteArray(5000, 'e'));
    write(r + "/notes/news.txt", "news");
    write(r + "/data/maps/m.bin", "");
    write(r + "/.hidden", "h");
    // Leftovers of an earlier publication are never listed.
    write(r + "/old.dll.wqz", "stale");
    write(r + "/synclist.syn.win.wqz", "stale");
    write(r + "/synclist.syn.win.sig", "stale");

    QString error;
    const int listed = Publisher::writeReleaseList(r, 2, 7, rules({ "c=*.dll", "b=notes/*" }),
                                                   "release", &error);
    QCOMPARE(listed, 4);
    const auto list = SyncList::load(r, Publisher::ReleaseListName);
    QVERIFY(list->isDone());
    QCOMPARE(list->majorVersion(), 2);
    QCOMPARE(list->minorVersion(), 7);
    QCOMPARE(
        list->paths(),
        QStringList({ "wqclient.exe", "bin/engine.dll", "data/maps/m.bin", "notes/news.txt" }));
    QCOMPARE(list->entry("bin/engine.dll").type(), QString("c"));
    QCOMPARE(list->entry("bin/engine.dll").digest(),
             QString::fromLatin1(
                 QCryptographicHash::hash(QByteArray(5000, 'e'), QCryptographicHash::Md5).toHex()));
    QCOMPARE(list->entry("data/maps/m.bin").digest(), QString(32, QLatin1Char('0')));
    QVERIFY(list->isNotice("notes/news.txt"));

    QStringList lines;
    const auto result = Publisher::packRelease(
        r, [&lines](const QString &line) { lines.append(line); }, &error);
    QCOMPARE(result.failed, 0);
    QCOMPARE(result.packed, 2);
    QCOMPARE(lines,
             QStringList(
                 { "compressing file [bin/engine.dll]", "compressing file [synclist.syn.win]" }));
    QFile package(r + "/bin/engine.dll.wqz");
    QVERIFY(package.open(QIODevice::ReadOnly));
    QByteArray content;
    QVERIFY(Package::unpack(package.readAll(), &content));
    QCOMPARE(content, QByteArray(5000, 'e'));
}

void tst_Publisher::refusesPathsTheListCannotCarry()
{
    QTemporaryDir dir;
    write(dir.path() + "/a.txt", "a");
    write(dir.path() + "/bad,name.txt", "b");
    QString error;
    QCOMPARE(Publisher::writeReleaseList(dir.path(), 1, 0, rules({}), "t", &error), -1);
    QVERIFY2(error.startsWith("bad,name.txt: "), qPrintable(error));
    QVERIFY(!QFile::exists(dir.path() + "/" + Publisher::ReleaseListName));

    QCOMPARE(Publisher::writeReleaseList(dir.path() + "/nope", 1, 0, rules({}), "t", &error), -1);
}

void tst_Publisher::packReportsFailures()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    write(r + "/a.dll", "a");
    write(r + "/b.dll", "b");
    QString error;
    QCOMPARE(Publisher::writeReleaseList(r, 1, 0, rules({ "c=*.dll" }), "t", &error), 2);
    QFile::remove(r + "/a.dll");
    write(r + "/b.dll", "changed after listing");

    QStringList lines;
    const auto result = Publisher::packRelease(
        r, [&lines](const QString &line) { lines.append(line); }, &error);
    QCOMPARE(result.failed, 2);
    QVERIFY(lines.contains("Error opening input file: a.dll"));
    QVERIFY(lines.contains("Error: b.dll has changed since the list was made"));

    QTemporaryDir empty;
    const auto none = Publisher::packRelease(
        empty.path(), [](const QString &) {}, &error);
    QVERIFY(none.failed > 0);
    QVERIFY(error.contains("cannot be read"));
}

void tst_Publisher::prepareSignedRelease()
{
    QVERIFY(m_dir.isValid());
    for (int i = 0; i < 2; ++i) {
        QByteArray pem;
        QString error;
        QVERIFY2(ListSignature::generateKey(&pem, &m_public[i], &error), qPrintable(error));
        m_keys[i] = m_dir.filePath(QStringLiteral("key%1.pem").arg(i));
        write(m_keys[i], pem);
        QVERIFY(QFile::setPermissions(m_keys[i], QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    write(m_dir.filePath("not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n");
    write(m_dir.filePath("key0-copy.pem"), readTestFile(m_keys[0]));

    m_release = m_dir.filePath(QStringLiteral("release"));
    QDir(m_release).removeRecursively();
    write(m_release + "/wqclient.exe", "client");
    write(m_release + "/bin/engine.dll", QByteArray(3000, 'e'));
    const Run run = runPublisher(
        { "publish", m_release, "--version", "1.0", "--type", "c=*.dll", "--sign", m_keys[0] });
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(QFile::exists(m_release + "/" + Publisher::SignatureName));
}

// @REL@, @K0@, @K1@, @PUB0@, @PUB1@ and @DIR@ in test rows stand for what the test made.
QStringList tst_Publisher::expanded(QStringList arguments) const
{
    for (QString &argument : arguments) {
        argument.replace("@REL@", m_release)
            .replace("@K0@", m_keys[0])
            .replace("@K1@", m_keys[1])
            .replace("@PUB0@", ListSignature::publicKeyText(m_public[0]))
            .replace("@PUB1@", ListSignature::publicKeyText(m_public[1]))
            .replace("@DIR@", m_dir.path());
    }
    return arguments;
}

void tst_Publisher::keygen()
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath("signing.key");
    // The usual umask would leave a file made the ordinary way readable by everyone.
    const mode_t savedMask = ::umask(022);
    const Run made = runPublisher({ "keygen", keyFile });
    ::umask(savedMask);
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QCOMPARE(fileMode(keyFile), 0600);
    const QByteArray pem = readTestFile(keyFile);
    QString error;
    const QByteArray publicKey = ListSignature::publicKeyOf(pem, &error);
    QVERIFY2(!publicKey.isEmpty(), qPrintable(error));
    QCOMPARE(made.out, ListSignature::publicKeyText(publicKey).toLatin1() + '\n');
    QVERIFY(made.err.contains("publicKey="));

    const Run again = runPublisher({ "keygen", keyFile });
    QCOMPARE(again.exitCode, 1);
    QVERIFY(again.out.isEmpty());
    QVERIFY(again.err.contains("exists"));
    QCOMPARE(readTestFile(keyFile), pem);
    QCOMPARE(fileMode(keyFile), 0600);
}

void tst_Publisher::publishSigned_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("signers");
    QTest::addColumn<int>("validDays"); // 0: no expiry
    QTest::addColumn<bool>("warned");

    QTest::newRow("one key, no expiry")
        << QStringList { "--sign", "@K0@" } << QList<int> { 0 } << 0 << false;
    QTest::newRow("two keys, 30 days, checked against a public key")
        << QStringList { "--sign",      "@K0@", "--sign",       "@K1@",
                         "--valid-for", "30",   "--public-key", "@PUB1@" }
        << QList<int> { 0, 1 } << 30 << false;
    QTest::newRow("a key file others may read is used, with a warning")
        << QStringList { "--sign", "@K1@" } << QList<int> { 1 } << 0 << true;
}

void tst_Publisher::publishSigned()
{
    QFETCH(QStringList, options);
    QFETCH(QList<int>, signers);
    QFETCH(int, validDays);
    QFETCH(bool, warned);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    if (warned)
        QVERIFY(QFile::setPermissions(m_keys[1],
                                      QFile::permissions(m_keys[1]) | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther));
    write(m_release + "/notes.txt", "a file the earlier signature does not cover");

    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Run run
        = runPublisher(expanded(QStringList { "publish", "@REL@", "--version", "1.1" } + options));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.err.contains("chmod 600"), warned);

    const QByteArray list = readTestFile(m_release + "/" + Publisher::ReleaseListName);
    QVERIFY(list.contains("notes.txt"));
    const QByteArray signature = readTestFile(m_release + "/" + Publisher::SignatureName);
    for (int key = 0; key < 2; ++key) {
        const auto verdict = ListSignature::verify(signature, list, { m_public[key] }, after);
        if (!signers.contains(key)) {
            QCOMPARE(int(verdict.status), int(ListSignature::Status::UnknownKey));
            continue;
        }
        QVERIFY2(verdict.status == ListSignature::Status::Valid, qPrintable(verdict.reason));
        if (validDays == 0) {
            QVERIFY(!verdict.expires.isValid());
        } else {
            QVERIFY(verdict.expires >= before.addDays(validDays).addSecs(-1));
            QVERIFY(verdict.expires <= after.addDays(validDays));
        }
    }
}

void tst_Publisher::badSigningLeavesReleaseUntouched_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QStringList publish { "publish", "@REL@", "--version", "1.1", "--type", "c=*.dll" };
    const QStringList signedBy0 = publish + QStringList { "--sign", "@K0@" };

    QTest::newRow("public key of no signing key")
        << signedBy0 + QStringList { "--public-key", "@PUB1@" } << "is not the public half";
    QTest::newRow("one of two public keys matches no signing key")
        << signedBy0 + QStringList { "--public-key", "@PUB0@", "--public-key", "@PUB1@" }
        << "is not the public half";
    QTest::newRow("public key that is no key")
        << signedBy0 + QStringList { "--public-key", "abc" } << "is not a public key";
    QTest::newRow("missing key file")
        << publish + QStringList { "--sign", "@DIR@/none.pem" } << "none.pem";
    QTest::newRow("second key file is not a key")
        << signedBy0 + QStringList { "--sign", "@DIR@/not-a-key.pem" }
        << "not-a-key.pem: not a private key";
    QTest::newRow("same key twice")
        << signedBy0 + QStringList { "--sign", "@DIR@/key0-copy.pem" } << "the same key";
    QTest::newRow("valid-for without sign")
        << publish + QStringList { "--valid-for", "5" } << "need --sign";
    QTest::newRow("valid-for zero")
        << signedBy0 + QStringList { "--valid-for", "0" } << "--valid-for \"0\"";
    QTest::newRow("valid-for not a number")
        << signedBy0 + QStringList { "--valid-for", "1.5" } << "--valid-for";
    QTest::newRow("sign: public key of no signing key")
        << QStringList { "sign", "@REL@", "--sign", "@K0@", "--public-key", "@PUB1@" }
        << "is not the public half";
    QTest::newRow("sign: no key") << QStringList { "sign", "@REL@" } << "--sign KEYFILE";
}

void tst_Publisher::badSigningLeavesReleaseUntouched()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    // A release that changed since it was published: any listing would show.
    write(m_release + "/notes.txt", "new");
    write(m_release + "/bin/engine.dll", QByteArray(3000, 'f'));
    const auto before = folderContents(m_release);

    const Run run = runPublisher(expanded(arguments));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QCOMPARE(folderContents(m_release), before);
}

void tst_Publisher::republishOverSignedRelease_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("blockPackage");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("unsigned") << QStringList() << false << 0 << "removed synclist.syn.win.sig";
    QTest::newRow("signed, but a package cannot be written")
        << QStringList { "--sign", "@K0@" } << true << 1 << "not signed";
}

void tst_Publisher::republishOverSignedRelease()
{
    QFETCH(QStringList, options);
    QFETCH(bool, blockPackage);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    if (blockPackage) {
        QVERIFY(QFile::remove(m_release + "/bin/engine.dll.wqz"));
        QVERIFY(QDir().mkpath(m_release + "/bin/engine.dll.wqz"));
    }

    const Run run = runPublisher(expanded(
        QStringList { "publish", "@REL@", "--version", "1.1", "--type", "c=*.dll" } + options));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QVERIFY(!QFile::exists(m_release + "/" + Publisher::SignatureName));
    QVERIFY(readTestFile(m_release + "/" + Publisher::ReleaseListName)
                .startsWith("update list\nVersion 1.1\n"));
}

void tst_Publisher::signPublishedRelease_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("extend the expiry") << "" << 0 << "valid until";
    QTest::newRow("list changed after packing") << "list" << 1 << "is not the package of";
    QTest::newRow("package of another list") << "package" << 1 << "is not the package of";
    QTest::newRow("package missing") << "no package" << 1 << "synclist.syn.win.wqz";
}

void tst_Publisher::signPublishedRelease()
{
    QFETCH(QString, damage);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    const QString listPath = m_release + "/" + Publisher::ReleaseListName;
    const QString packagePath = listPath + Package::Extension;
    if (damage == "list")
        write(listPath, readTestFile(listPath) + "u extra.txt,0123456789abcdef0123456789abcdef\n");
    else if (damage == "package")
        write(packagePath, Package::pack("update list\nVersion 1.0\n"));
    else if (damage == "no package")
        QVERIFY(QFile::remove(packagePath));
    const auto before = folderContents(m_release);

    const Run run = runPublisher(
        expanded({ "sign", "@REL@", "--sign", "@K0@", "--sign", "@K1@", "--valid-for", "10" }));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2((exitCode == 0 ? run.out : run.err).contains(message.toUtf8()), run.err.constData());
    if (exitCode != 0) {
        QCOMPARE(folderContents(m_release), before);
        return;
    }
    const QByteArray signature = readTestFile(m_release + "/" + Publisher::SignatureName);
    for (const QByteArray &key : m_public) {
        const auto verdict = ListSignature::verify(signature, readTestFile(listPath), { key },
                                                   QDateTime::currentDateTimeUtc());
        QVERIFY2(verdict.status == ListSignature::Status::Valid, qPrintable(verdict.reason));
        QVERIFY(verdict.expires > QDateTime::currentDateTimeUtc().addDays(9));
    }
}

QTEST_GUILESS_MAIN(tst_Publisher)
#include "tst_publisher.moc"
