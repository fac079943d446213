/*
 * Qt Test checks for the update dialog and the pieces it uses: the widget form and layout, the
 * exact list of public slots, which widgets a shown dialog displays, status and debug output, the
 * working directory, directory creation, StepProgressBar limits, settings file parsing and how
 * unreadable certificate files are reported. Most tests create a SystemRecorder and an InstallDir,
 * write a stub wqclient.exe into it and then build the dialog through quietDialog. The data-driven
 * tests pair a _data function that adds rows with a test that reads them back through QFETCH.
 */
#include "app/bootloaderdialogimpl.h"
#include "app/stepprogressbar.h"
#include "app/updatersettings.h"
#include "updaterfixture.h"

#include <QMetaMethod>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>

// The dialog itself: its form, its slots and the small operations that need no server.
class tst_UpdaterDialog : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void publicSlotsInOrder();
    void visibleStrip();
    void statusAndDebugOutput();
    void workingDirectory_data();
    void workingDirectory();
    void mkdirCreatesAncestors();
    void stepProgressBar();
    void settingsFile_data();
    void settingsFile();
    void unreadableCertificatesAreReported();

private:
    // A dialog in a folder with a client, so that it starts the client and requests nothing.
    std::unique_ptr<BootLoaderDialogImpl> quietDialog(const UpdaterSettings &settings);
};

std::unique_ptr<BootLoaderDialogImpl>
tst_UpdaterDialog::quietDialog(const UpdaterSettings &settings)
{
    // The second constructor argument is an empty string. The caller owns the dialog through the
    // unique_ptr, so each dialog is destroyed when its test returns.
    return std::make_unique<BootLoaderDialogImpl>(settings, QString());
}

void tst_UpdaterDialog::form()
{
    SystemRecorder recorder;
    InstallDir dir;
    // The stub client has to exist before quietDialog runs, because the dialog only behaves
    // quietly when it finds a client at construction.
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = quietDialog(testSettings(QStringLiteral("updates.example.test")));

    QCOMPARE(dialog->objectName(), QStringLiteral("BootLoaderDialog"));
    // The title is the fixed text, " - ", then the host string passed to testSettings.
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Update Utility - updates.example.test"));
    QCOMPARE(dialog->windowModality(), Qt::NonModal);
    QVERIFY(dialog->isSizeGripEnabled());
    // A height cap of 80 with no width cap keeps the window a thin horizontal strip that can only
    // grow sideways.
    QCOMPARE(dialog->maximumHeight(), 80);
    QCOMPARE(dialog->maximumWidth(), QWIDGETSIZE_MAX);

    QCOMPARE(dialog->syncButton->text(), QStringLiteral("Update"));
    QCOMPARE(dialog->syncButton->toolTip(), QStringLiteral("Perform quick update"));
    QCOMPARE(dialog->syncButton->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(dialog->syncButton->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(dialog->downloadFullInstallerButton->text(), QStringLiteral("Get Full Installer"));
    QCOMPARE(dialog->downloadFullInstallerButton->toolTip(),
             QStringLiteral("Retrieve full installer package"));
    QCOMPARE(dialog->downloadFullInstallerButton->sizePolicy().verticalPolicy(),
             QSizePolicy::Fixed);
    QCOMPARE(dialog->progressBar->toolTip(), QStringLiteral("Total Update Progress"));
    QCOMPARE(dialog->progressBarFileDownload->toolTip(),
             QStringLiteral("Individual File Download Progress"));
    // A non-null qobject_cast proves that both bars are StepProgressBar instances and not plain
    // progress bars.
    QVERIFY(qobject_cast<StepProgressBar *>(dialog->progressBar));
    QVERIFY(qobject_cast<StepProgressBar *>(dialog->progressBarFileDownload));
    QVERIFY(dialog->statusDisplay->text().isEmpty());

    QCOMPARE(dialog->testButton->text(), QStringLiteral("Compress"));
    QCOMPARE(dialog->textLabel1->text(), QStringLiteral("Scan Dir"));
    QCOMPARE(dialog->majorLabel->text(), QStringLiteral("Major"));
    QCOMPARE(dialog->textLabel2->text(), QStringLiteral("Minor"));
    QCOMPARE(dialog->startScanButton->text(), QStringLiteral("Create Syn File"));
    QCOMPARE(dialog->spinBoxMajor->toolTip(), QStringLiteral("Sets the Major Version Value"));
    QCOMPARE(dialog->spinBoxMinor->toolTip(), QStringLiteral("Sets the Minor Version Value"));
    QCOMPARE(dialog->spinBoxMajor->maximum(), 999);
    QCOMPARE(dialog->spinBoxMinor->maximum(), 999);

    // The user strip: two full-width bars over Update, the status and Get Full Installer.
    auto cell = [&](QWidget *w) {
        // cell returns {row, column, rowSpan, columnSpan} for a widget in gridLayout1. For
        // example, {0, 0, 1, 3} for progressBar means row 0 spanning all three columns.
        const int index = dialog->gridLayout1->indexOf(w);
        int row, column, rowSpan, columnSpan;
        dialog->gridLayout1->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        return QList<int>{row, column, rowSpan, columnSpan};
    };
    QCOMPARE(cell(dialog->progressBar), (QList<int>{0, 0, 1, 3}));
    QCOMPARE(cell(dialog->progressBarFileDownload), (QList<int>{1, 0, 1, 3}));
    QCOMPARE(cell(dialog->syncButton), (QList<int>{2, 0, 1, 1}));
    QCOMPARE(cell(dialog->statusDisplay), (QList<int>{2, 1, 1, 1}));
    QCOMPARE(cell(dialog->downloadFullInstallerButton), (QList<int>{2, 2, 1, 1}));
    // The outer grid stacks three rows: the user strip layout, then the debug log, then the
    // developer row in hboxLayout.
    QCOMPARE(dialog->gridLayout->itemAtPosition(0, 0)->layout(), dialog->gridLayout1);
    QCOMPARE(dialog->gridLayout->itemAtPosition(1, 0)->widget(), dialog->debugEdit);
    QCOMPARE(dialog->gridLayout->itemAtPosition(2, 0)->layout(), dialog->hboxLayout);
    QCOMPARE(dialog->gridLayout->spacing(), 6);
    QCOMPARE(dialog->gridLayout->contentsMargins(), QMargins(9, 9, 9, 9));
    QCOMPARE(dialog->gridLayout1->contentsMargins(), QMargins());

    // This list must follow the item order of hboxLayout, because entry i is compared with
    // itemAt(i).
    const QList<QWidget *> row{dialog->testButton,   dialog->textLabel1,   dialog->scanDirEdit,
                               dialog->majorLabel,   dialog->spinBoxMajor, dialog->textLabel2,
                               dialog->spinBoxMinor, dialog->startScanButton};
    for (int i = 0; i < row.size(); ++i)
        QCOMPARE(dialog->hboxLayout->itemAt(i)->widget(), row.at(i));

    // Tab goes from the scan directory field straight to the scan button and skips the version
    // spin boxes.
    QCOMPARE(dialog->scanDirEdit->nextInFocusChain(), dialog->startScanButton);
}

void tst_UpdaterDialog::publicSlotsInOrder()
{
    const QMetaObject &mo = BootLoaderDialogImpl::staticMetaObject;
    QStringList signatures;
    // Starting at methodOffset skips the methods inherited from the superclass. Each method the
    // class declares must be a public slot, so the class adds no signals and no invokable methods.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        QCOMPARE(m.methodType(), QMetaMethod::Slot);
        QCOMPARE(m.access(), QMetaMethod::Public);
        signatures.append(QString::fromLatin1(m.methodSignature()));
    }
    QCOMPARE(signatures, (QStringList{
                        "mkdir(QDir&,QString)", "outputStatus(QString)", "debugOutput(QString)",
                        "syncButtonClicked()", "downloadFullInstallationPackage(int)",
                        "processNextFile()", "processFileDownloadComplete()",
                        "processMasterList()", "finishedHttpDownload(int,bool)", "updateStatus()",
                        "exitRequest()", "responseHeaderReceived(HttpResponseHeader)",
                        "downloadFullInstallerButtonClicked()", "startScanButtonClicked()",
                        "testButtonClicked()"}));
    // Equal property counts mean the class declares no properties of its own.
    QCOMPARE(mo.propertyCount(), mo.superClass()->propertyCount());
}

void tst_UpdaterDialog::visibleStrip()
{
    SystemRecorder recorder;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = quietDialog(testSettings(QStringLiteral("updates.example.test")));
    dialog->show();
    // isVisible only becomes true after the window is shown, so the test waits for it to be
    // exposed before checking visibility.
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));

    for (QWidget *w : {static_cast<QWidget *>(dialog->progressBar),
                       static_cast<QWidget *>(dialog->progressBarFileDownload),
                       static_cast<QWidget *>(dialog->syncButton),
                       static_cast<QWidget *>(dialog->statusDisplay),
                       static_cast<QWidget *>(dialog->downloadFullInstallerButton)}) {
        // The user strip must be visible. The object name goes into the failure message so the
        // offending widget is identified.
        QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
    }
    for (QWidget *w : {static_cast<QWidget *>(dialog->debugEdit),
                       static_cast<QWidget *>(dialog->testButton),
                       static_cast<QWidget *>(dialog->spinBoxMajor),
                       static_cast<QWidget *>(dialog->spinBoxMinor),
                       static_cast<QWidget *>(dialog->majorLabel),
                       static_cast<QWidget *>(dialog->startScanButton),
                       static_cast<QWidget *>(dialog->scanDirEdit),
                       static_cast<QWidget *>(dialog->textLabel1),
                       static_cast<QWidget *>(dialog->textLabel2)}) {
        // The debug log and every developer widget stay hidden in normal use.
        QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
    }
    // The cap is 80 pixels; where a style needs more for the strip itself, the strip's own
    // minimum wins, and the window still cannot grow.
    dialog->resize(dialog->width(), 400);
    QCOMPARE(dialog->height(), qMax(80, dialog->minimumSizeHint().height()));

    // A failure longer than the field widens the window to show all of it, from its beginning.
    const int narrow = dialog->width();
    const QString failure = QStringLiteral("Could not download data/level.dat (Connection "
                                           "refused). Press Update to try again.");
    dialog->outputStatus(failure);
    // A cursor at 0 means the field shows the start of the text. The tooltip carries the full
    // message as well.
    QCOMPARE(dialog->statusDisplay->cursorPosition(), 0);
    QCOMPARE(dialog->statusDisplay->toolTip(), failure);
    // QTRY_VERIFY keeps polling, because the window may widen only after pending events are
    // processed.
    QTRY_VERIFY(dialog->width() > narrow);
    QVERIFY(dialog->statusDisplay->width()
            >= dialog->statusDisplay->fontMetrics().horizontalAdvance(failure));
}

void tst_UpdaterDialog::statusAndDebugOutput()
{
    SystemRecorder recorder;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = quietDialog(testSettings(QStringLiteral("h")));

    dialog->outputStatus(QStringLiteral("first"));
    dialog->outputStatus(QStringLiteral("second"));
    // Each outputStatus call replaces the status text instead of appending to it.
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("second"));

    // The log is cleared first because building the dialog can already write to it, as
    // unreadableCertificatesAreReported relies on.
    dialog->debugEdit->clear();
    dialog->debugOutput(QStringLiteral("x"));
    // debugOutput appends the message followed by a newline.
    QCOMPARE(dialog->debugEdit->toPlainText(), QStringLiteral("x\n"));
}

void tst_UpdaterDialog::workingDirectory_data()
{
    QTest::addColumn<QString>("scanDir");
    QTest::addColumn<QString>("expected");

    // Only one trailing separator is removed, and the result uses native separators. For
    // "D:/Build//" that leaves "D:/Build/".
    QTest::newRow("one slash removed") << "D:/Build/" << QDir::toNativeSeparators("D:/Build");
    QTest::newRow("only one of two") << "D:/Build//" << QDir::toNativeSeparators("D:/Build/");
    // For backslash input the expected value is not passed through toNativeSeparators; only the
    // trailing backslash is dropped.
    QTest::newRow("backslash removed") << "D:\\Build\\" << "D:\\Build";
    QTest::newRow("no separator") << "D:/Build" << QDir::toNativeSeparators("D:/Build");
}

void tst_UpdaterDialog::workingDirectory()
{
    QFETCH(QString, scanDir);
    QFETCH(QString, expected);

    SystemRecorder recorder;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = quietDialog(testSettings(QStringLiteral("h")));
    // While scanDirEdit is empty, the working directory is the install folder. Once the field has
    // text, it is derived from that text instead.
    QCOMPARE(dialog->workingDirectory(), dir.path());
    dialog->scanDirEdit->setText(scanDir);
    QCOMPARE(dialog->workingDirectory(), expected);
}

void tst_UpdaterDialog::mkdirCreatesAncestors()
{
    SystemRecorder recorder;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = quietDialog(testSettings(QStringLiteral("h")));

    const QString target = dir.filePath(QStringLiteral("a/b/c"));
    QDir qDir(target);
    // mkdir creates a/b/c together with its missing parents a and a/b, and returns true.
    QVERIFY(dialog->mkdir(qDir, target));
    QVERIFY(QFileInfo(target).isDir());
    // An existing directory is not created again.
    QVERIFY(!dialog->mkdir(qDir, target));

    QVERIFY(dir.write(QStringLiteral("file"), "x"));
    const QString blocked = dir.filePath(QStringLiteral("file/sub/leaf"));
    QDir blockedDir(blocked);
    // A regular file where a parent directory should be makes mkdir return false.
    QVERIFY(!dialog->mkdir(blockedDir, blocked));
}

void tst_UpdaterDialog::stepProgressBar()
{
    StepProgressBar bar;
    bar.setTotalSteps(10);
    bar.setProgress(3);
    QCOMPARE(bar.progress(), 3);
    // Values outside 0..totalSteps are ignored, so -1 and 11 both leave the progress at 3.
    bar.setProgress(-1);
    QCOMPARE(bar.progress(), 3);
    bar.setProgress(11);
    QCOMPARE(bar.progress(), 3);
    // The upper bound is inclusive: 10 out of 10 is accepted.
    bar.setProgress(10);
    QCOMPARE(bar.progress(), 10);

    bar.reset();
    // reset returns the bar to -1, meaning no progress yet, from which 0 is accepted.
    QCOMPARE(bar.progress(), -1);
    bar.setProgress(0);
    QCOMPARE(bar.progress(), 0);

    // The two-argument form sets the total and the progress in one call.
    bar.setProgress(50, 200);
    QCOMPARE(bar.totalSteps(), 200);
    QCOMPARE(bar.progress(), 50);

    // A total of 0 is the busy indicator, which takes any progress.
    bar.setProgress(5, 0);
    QCOMPARE(bar.totalSteps(), 0);
    QCOMPARE(bar.minimum(), 0);
}

void tst_UpdaterDialog::settingsFile_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("installer");
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("maxList");

    // Rows that omit a key expect the value from defaults. Timeout 30 and list size 64 are the
    // defaults these rows expect, and a null ini means no file is written.
    const UpdaterSettings d = UpdaterSettings::defaults();
    QTest::newRow("no file") << QByteArray() << d.updateHost << d.fullInstallerUrl
                             << d.productSiteUrl << QString() << 30 << 64;
    // The quoted installer URL comes back without its quotes, with ? and & intact.
    QTest::newRow("all keys")
        << QByteArray("[General]\nupdateHost=https://updates.example.test:8443\n"
                      "fullInstallerUrl=\"http://example.test/download/QRVNsetup.exe?a=1&b=2\"\n"
                      "productSiteUrl=http://example.test/\ncaCertificates=certs/ca.pem\n"
                      "transferTimeout=12\nmaxListSize=8\n")
        << "https://updates.example.test:8443"
        << "http://example.test/download/QRVNsetup.exe?a=1&b=2"
        << "http://example.test/" << "certs/ca.pem" << 12 << 8;
    // A key written without a [General] header is still read.
    QTest::newRow("host and port only")
        << QByteArray("updateHost=127.0.0.1:8080\n") << "127.0.0.1:8080" << d.fullInstallerUrl
        << d.productSiteUrl << QString() << 30 << 64;
    QTest::newRow("bad timeout keeps default")
        << QByteArray("transferTimeout=soon\n") << d.updateHost << d.fullInstallerUrl
        << d.productSiteUrl << QString() << 30 << 64;
    // Packages carry a 32-bit length: a larger list could never be unpacked.
    for (const char *value : {"0", "-5", "4096", "lots"}) {
        // Zero, negative, 4096 and non-numeric list sizes each fall back to 64.
        QTest::addRow("list size %s keeps default", value)
            << QByteArray("maxListSize=") + value + '\n' << d.updateHost << d.fullInstallerUrl
            << d.productSiteUrl << QString() << 30 << 64;
    }
    // 4095 is accepted, so the valid list sizes run from 1 to 4095.
    QTest::newRow("largest list size")
        << QByteArray("maxListSize=4095\n") << d.updateHost << d.fullInstallerUrl
        << d.productSiteUrl << QString() << 30 << 4095;
    // 2^32 + 1 would wrap around to 1 in 32 bits; beyond 2^32 a cast to int may turn negative.
    QTest::newRow("timeout past 32 bits keeps default")
        << QByteArray("transferTimeout=4294967297\n") << d.updateHost << d.fullInstallerUrl
        << d.productSiteUrl << QString() << 30 << 64;
    // Values far beyond 32 bits are rejected rather than truncated.
    QTest::newRow("timeout far past 32 bits keeps default")
        << QByteArray("transferTimeout=99999999999\n") << d.updateHost << d.fullInstallerUrl
        << d.productSiteUrl << QString() << 30 << 64;
    // The list size gets the same 32-bit overflow check as the timeout.
    QTest::newRow("list size past 32 bits keeps default")
        << QByteArray("maxListSize=4294967297\n") << d.updateHost << d.fullInstallerUrl
        << d.productSiteUrl << QString() << 30 << 64;
}

void tst_UpdaterDialog::settingsFile()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, host);
    QFETCH(QString, installer);
    QFETCH(QString, site);
    QFETCH(QString, ca);
    QFETCH(int, timeout);
    QFETCH(int, maxList);

    // The temporary folder and the ini file are removed when the test ends.
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("update-utility.ini"));
    if (!ini.isNull()) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ini);
    }
    // With no file present, load returns the defaults for every field.
    const UpdaterSettings s = UpdaterSettings::load(file);
    QCOMPARE(s.updateHost, host);
    QCOMPARE(s.fullInstallerUrl, installer);
    QCOMPARE(s.productSiteUrl, site);
    // A relative certificate file is found beside the ini file, wherever the updater runs.
    QCOMPARE(s.caCertificates, ca.isEmpty() ? QString() : QDir(folder.path()).absoluteFilePath(ca));
    QCOMPARE(s.transferTimeoutSeconds, timeout);
    QCOMPARE(s.maxListSizeMiB, maxList);
}

void tst_UpdaterDialog::unreadableCertificatesAreReported()
{
    SystemRecorder recorder;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("empty.pem"), "not a certificate\n"));

    // The host points at port 1 on localhost, so certificate handling is exercised without a real
    // server.
    UpdaterSettings settings = testSettings(QStringLiteral("https://localhost:1"));
    settings.caCertificates = dir.filePath(QStringLiteral("missing.pem"));
    auto dialog = quietDialog(settings);
    // A certificate path that does not exist is named in the debug log written during
    // construction.
    QVERIFY(dialog->debugEdit->toPlainText().contains(settings.caCertificates));

    settings.caCertificates = dir.filePath(QStringLiteral("empty.pem"));
    // Assigning a new dialog destroys the previous one. This time the file exists but holds no
    // certificate, and its path must still be reported.
    dialog = quietDialog(settings);
    QVERIFY(dialog->debugEdit->toPlainText().contains(settings.caCertificates));
}

// QTEST_MAIN supplies main(). The moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(tst_UpdaterDialog)
#include "tst_updaterdialog.moc"
