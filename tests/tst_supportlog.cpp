#include "app/supportlog.h"
#include "testfiles.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// The log for support: its lines, its bound, where it goes, and what never reaches it.
class tst_SupportLog : public QObject
{
    Q_OBJECT

private slots:
    void lines();
    void bounded();
    void location_data();
    void location();
    void masked_data();
    void masked();
};

void tst_SupportLog::lines()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update-utility.log"));
    QVERIFY(writeTestFile(path, "an earlier run\n"));
    {
        SupportLog log({ path });
        QVERIFY(log.isOpen());
        log.write(QStringLiteral("Installed a.txt"));
        log.write(QStringLiteral("Version 3.12 is here.\n\nRead the notes.\n"));
    }
    const QStringList lines = QString::fromUtf8(readTestFile(path)).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 5); // the earlier line, three of this run, the last line feed
    QCOMPARE(lines.first(), QStringLiteral("an earlier run"));
    const QRegularExpression stamped(
        QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) "
                       "\\[%1\\] (.*)\\z")
            .arg(QCoreApplication::applicationPid()));
    QStringList texts;
    for (const QString &line : lines.mid(1, 3)) {
        const QRegularExpressionMatch match = stamped.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        texts.append(match.captured(2));
    }
    QCOMPARE(texts,
             (QStringList { "Installed a.txt", "Version 3.12 is here.", "Read the notes." }));
    QVERIFY(lines.last().isEmpty());
}

// However much is written, the log and its older files stay within their bound, and the
// newest lines are the ones kept, in order.
void tst_SupportLog::bounded()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update-utility.log"));
    const qint64 maxSize = 4096;
    {
        SupportLog log({ path }, maxSize, 2);
        for (int i = 0; i < 1000; ++i)
            log.write(QStringLiteral("line %1 ").arg(i, 4, 10, QLatin1Char('0'))
                      + QString(60, 'x'));
    }
    QByteArray all;
    for (const QString &name : { path + QStringLiteral(".2"), path + QStringLiteral(".1"), path }) {
        const QFileInfo info(name);
        QVERIFY2(info.exists(), qPrintable(name));
        QVERIFY2(info.size() <= maxSize,
                 qPrintable(QStringLiteral("%1: %2").arg(name).arg(info.size())));
        all += readTestFile(name);
    }
    QVERIFY(!QFile::exists(path + QStringLiteral(".3")));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 3);

    const QList<QByteArray> lines = all.trimmed().split('\n');
    QVERIFY(lines.size() > 100);
    QVERIFY(lines.last().contains("line 0999 "));
    int previous = -1;
    for (const QByteArray &line : lines) {
        const int n = line.mid(line.indexOf("line ") + 5, 4).toInt();
        QCOMPARE(n, previous < 0 ? n : previous + 1);
        previous = n;
    }
}

// The first place that can be written, in order: the per-user data location, then the folder
// of the executable.
void tst_SupportLog::location_data()
{
    QTest::addColumn<QStringList>("candidates"); // {dir}: a writable folder, {file}: a file
    QTest::addColumn<int>("used"); // the index of the candidate used, -1: none

    QTest::newRow("first writable") << QStringList { "{dir}/data/update-utility/update-utility.log",
                                                     "{dir}/bin/update-utility.log" }
                                    << 0;
    QTest::newRow("first under a file") << QStringList { "{file}/update-utility/update-utility.log",
                                                         "{dir}/bin/update-utility.log" }
                                        << 1;
    QTest::newRow("none") << QStringList { "{file}/update-utility.log", QString() } << -1;
}

void tst_SupportLog::location()
{
    QFETCH(QStringList, candidates);
    QFETCH(int, used);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a-file"));
    QVERIFY(writeTestFile(file, "not a folder"));
    for (QString &candidate : candidates)
        candidate.replace(QStringLiteral("{dir}"), dir.path())
            .replace(QStringLiteral("{file}"), file);

    SupportLog log(candidates);
    log.write(QStringLiteral("hello"));
    QCOMPARE(log.isOpen(), used >= 0);
    QCOMPARE(log.fileName(), used >= 0 ? candidates.at(used) : QString());
    for (int i = 0; i < candidates.size(); ++i) {
        if (!candidates.at(i).isEmpty())
            QCOMPARE(readTestFile(candidates.at(i)).contains("hello"), i == used);
    }
}

void tst_SupportLog::masked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");

    QTest::newRow("password in an address")
        << "Opening https://anna:s3cret@updates.example.test:8443/x"
        << "Opening https://***@updates.example.test:8443/x";
    QTest::newRow("token in an address") << "proxy http://TOKEN123@proxy.test:3128 failed"
                                         << "proxy http://***@proxy.test:3128 failed";
    QTest::newRow("host without a scheme, quoted")
        << "Invalid server address \"anna:s3cret@127.0.0.1:8080\""
        << "Invalid server address \"***@127.0.0.1:8080\"";
    QTest::newRow("host without a scheme, after a blank")
        << "Started with update host anna:s3cret@updates.example.test"
        << "Started with update host ***@updates.example.test";
    QTest::newRow("mail address") << "Write to help@example.test"
                                  << "Write to help@example.test";
    QTest::newRow("@ in a path") << "GET /wqsync/wqsync.php?dl=a@b:c.txt"
                                 << "GET /wqsync/wqsync.php?dl=a@b:c.txt";
    QTest::newRow("setting line") << "updateHost=anna:s3cret@updates.example.test"
                                  << "updateHost=***@updates.example.test";
}

void tst_SupportLog::masked()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);

    QCOMPARE(SupportLog::masked(text), logged);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update-utility.log"));
    {
        SupportLog log({ path });
        log.write(text);
    }
    QVERIFY(QString::fromUtf8(readTestFile(path)).trimmed().endsWith(logged));
}

QTEST_GUILESS_MAIN(tst_SupportLog)
#include "tst_supportlog.moc"
