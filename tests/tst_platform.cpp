#include "platform/platform.h"

#include <QDesktopServices>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

class tst_Platform : public QObject
{
    Q_OBJECT

public slots:
    void handleUrl(const QUrl &url) { m_openedUrls << url; }

private slots:
    void startsDownloadedProgramInItsDirectory();
    void refusesRelativeOrMissingProgram_data();
    void refusesRelativeOrMissingProgram();
    void processStarterReplacesTheStart();
    void openUrlPassesTheAddressUnchanged();
    void openUrlFallsBackToTheDesktopOpener();

private:
    QList<QUrl> m_openedUrls;
};

void tst_Platform::startsDownloadedProgramInItsDirectory()
{
#ifndef Q_OS_UNIX
    QSKIP("Execute permissions are a Unix matter");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("wqclient.exe"));
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho started > marker\n");
    script.close();
    // As written by the updater: readable and writable, not executable.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

    QVERIFY(Platform::startDetached(program, dir.path()));
    QVERIFY(QFile::permissions(program) & QFile::ExeOwner);
    // The marker is written relative to the working directory given.
    QTRY_VERIFY(QFile::exists(dir.filePath(QStringLiteral("marker"))));
#endif
}

void tst_Platform::refusesRelativeOrMissingProgram_data()
{
    QTest::addColumn<QString>("program");

    QTest::newRow("bare name") << QStringLiteral("wqclient.exe");
    QTest::newRow("relative path") << QStringLiteral("./wqclient.exe");
    QTest::newRow("missing") << QStringLiteral("/nonexistent/wqclient.exe");
}

void tst_Platform::refusesRelativeOrMissingProgram()
{
    QFETCH(QString, program);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("wqclient.exe")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho started > marker\n");
    file.close();

    QVERIFY(!Platform::startDetached(program, dir.path()));
}

void tst_Platform::processStarterReplacesTheStart()
{
    QStringList calls;
    Platform::setProcessStarter([&calls](const QString &program, const QString &directory) {
        calls << program + QLatin1Char('|') + directory;
        return true;
    });
    const bool started = Platform::startDetached(QStringLiteral("/opt/app/wqclient.exe"),
                                                 QStringLiteral("/opt/app"));
    Platform::setProcessStarter({});

    QVERIFY(started);
    QCOMPARE(calls, QStringList { QStringLiteral("/opt/app/wqclient.exe|/opt/app") });
    // Restored: the real start refuses a program that does not exist.
    QVERIFY(!Platform::startDetached(QStringLiteral("/nonexistent/wqclient.exe"), QString()));
}

void tst_Platform::openUrlPassesTheAddressUnchanged()
{
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "handleUrl");
    const QUrl url(QStringLiteral("http://example.invalid/download/setup.exe?a=1&b=%20x"));
    const bool opened = Platform::openUrl(url);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    QVERIFY(opened);
    QCOMPARE(m_openedUrls, QList<QUrl> { url });
    QCOMPARE(m_openedUrls.first().toEncoded(), url.toEncoded());
}

void tst_Platform::openUrlFallsBackToTheDesktopOpener()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Without a GUI platform that hands addresses on (as here), the freedesktop opener is
    // started with the address as its one argument: nothing in it reaches a shell.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString received = bin.filePath("received");
    QFile opener(bin.filePath("xdg-open"));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/received.tmp\"\n"
                 "mv \"$(dirname \"$0\")/received.tmp\" \"$(dirname \"$0\")/received\"\n");
    opener.close();
    QVERIFY(opener.setPermissions(opener.permissions() | QFileDevice::ExeOwner));

    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + oldPath);
    const QUrl url(QStringLiteral("http://example.invalid/setup.exe?a=1&b=2;touch%20x"));
    const bool opened = Platform::openUrl(url);
    qputenv("PATH", oldPath);

    QVERIFY(opened);
    QTRY_VERIFY(QFile::exists(received));
    QFile file(received);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), "1|" + url.toEncoded());
#else
    QSKIP("the desktop opener is a freedesktop fallback");
#endif
}

QTEST_GUILESS_MAIN(tst_Platform)
#include "tst_platform.moc"
