/*
 * Checks isSafeInstallPath in two ways: a data table pairs fixed relative, parent, absolute, UNC
 * and drive-letter paths with the expected verdict, and a fuzz test feeds it many random short
 * paths. Any random path it accepts must, once backslashes are read as separators, resolve at or
 * below a fixed root and must not start with a drive letter and colon.
 */
#include "net/installpath.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

class tst_InstallPath : public QObject
{
    Q_OBJECT

private slots:
    void isSafeInstallPath_data();
    void isSafeInstallPath();
    void acceptedPathsStayInside();
};

void tst_InstallPath::isSafeInstallPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");

    QTest::newRow("plain file") << "readme.txt" << true;
    QTest::newRow("nested") << "bin/tools/x.exe" << true;
    // Only a whole ".." segment counts as a parent step; ".." inside a name is expected to pass.
    QTest::newRow("dots in names") << "a..b/..c/d..txt" << true;
    QTest::newRow("single dot segment") << "./a.txt" << true;
    QTest::newRow("colon later on") << "data/a:b" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("parent") << "../x.dll" << false;
    QTest::newRow("parent inside") << "a/../../x.dll" << false;
    QTest::newRow("parent at end") << "a/.." << false;
    QTest::newRow("parent with backslash") << "a\\..\\..\\x.dll" << false;
    QTest::newRow("mixed separators") << "a/..\\x.dll" << false;
    QTest::newRow("absolute unix") << "/etc/passwd" << false;
    QTest::newRow("root of drive") << "\\Windows\\x.dll" << false;
    QTest::newRow("unc") << "\\\\server\\share\\x.dll" << false;
    QTest::newRow("unc with slashes") << "//server/share/x.dll" << false;
    QTest::newRow("drive absolute") << "C:/x.dll" << false;
    QTest::newRow("drive absolute backslash") << "c:\\x.dll" << false;
    QTest::newRow("drive relative") << "C:x.dll" << false;
}

void tst_InstallPath::isSafeInstallPath()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    // The leading :: calls the free function rather than this slot of the same name.
    QCOMPARE(::isSafeInstallPath(path), safe);
}

// Random paths over the characters that matter: whatever is accepted must resolve below the
// root when "\" is read as a separator, as Windows does.
void tst_InstallPath::acceptedPathsStayInside()
{
    const QString alphabet = QStringLiteral("./\\:aC");
    const QString root = QStringLiteral("/root/install");
    // A fixed seed makes every run generate the same paths, so a failure can be reproduced.
    QRandomGenerator random(20240521);
    for (int i = 0; i < 200000; ++i) {
        QString path;
        // The upper bound is exclusive, so lengths run from 1 to 11 characters.
        const int length = random.bounded(1, 12);
        for (int j = 0; j < length; ++j)
            path += alphabet.at(random.bounded(alphabet.size()));
        if (!::isSafeInstallPath(path))
            continue;
        QString asWindows = path;
        asWindows.replace(QLatin1Char('\\'), QLatin1Char('/'));
        // cleanPath collapses "." and "..", so "a/../.." gives "/root", which fails the prefix
        // check below, while "." gives the root itself, which is allowed.
        const QString resolved = QDir::cleanPath(root + QLatin1Char('/') + asWindows);
        if (!resolved.startsWith(root + QLatin1Char('/')) && resolved != root)
            QFAIL(qPrintable(QStringLiteral("accepted [%1] resolves to %2").arg(path, resolved)));
        // cleanPath treats "C:" as an ordinary name, so drive prefixes need this separate check.
        QVERIFY2(!(asWindows.size() >= 2 && asWindows.at(1) == QLatin1Char(':')
                   && asWindows.at(0).isLetter()),
                 qPrintable(path));
    }
}

QTEST_GUILESS_MAIN(tst_InstallPath)
#include "tst_installpath.moc"
