#pragma once

#include "app/updatersettings.h"
#include "app/writefailurehistory.h"
#include "net/httpconnection.h"
#include "net/releasetrust.h"
#include "net/retrypolicy.h"
#include "ui_bootloaderdialog.h"

#include <QDialog>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class BoundedBuffer;
class DownloadSink;
class QDir;
class QTimer;
class SupportLog;
class SyncList;
class TransferWindow;

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

enum UpdateState { Idle = 0, Syncing = 1, Downloading = 2, Failed = 3 };

// The updater's only window. It owns the whole update: the connection to the update server,
// the master and local lists, and the timer that follows the scan of the installation folder.
class BootLoaderDialogImpl : public QDialog, public Ui::BootLoaderDialog
{
    Q_OBJECT

public:
    // Starts over for a changed release at most this often in one run.
    static constexpr int MaxRestarts = 3;
    // Runs in a row that fail to write the same file before the full installer is offered.
    static constexpr int MaxWriteFailures = 2;

    // Reads update-utility.ini beside the executable and the first command-line argument.
    explicit BootLoaderDialogImpl(QWidget *parent = nullptr, bool modal = false,
                                  Qt::WindowFlags flags = {});
    BootLoaderDialogImpl(const UpdaterSettings &settings, const QString &firstArgument,
                         QWidget *parent = nullptr, bool modal = false,
                         Qt::WindowFlags flags = {});
    ~BootLoaderDialogImpl() override;

    // Replaces what exitRequest() does, for the whole process; an empty function restores
    // QCoreApplication::exit(0).
    static void setExitHandler(std::function<void()> handler);
    // Where every run's events are written for support, for the whole process; null: nowhere.
    static void setSupportLog(SupportLog *log);

public slots:
    bool mkdir(QDir &qDir, QString path);
    void outputStatus(QString str);
    void debugOutput(QString str);
    void syncButtonClicked();
    void downloadFullInstallationPackage(int error);
    void processNextFile();
    void processFileDownloadComplete();
    void processMasterList();
    void finishedHttpDownload(int sessionId, bool error);
    void updateStatus();
    void exitRequest();
    void responseHeaderReceived(const HttpResponseHeader &resp);
    void downloadFullInstallerButtonClicked();
    void startScanButtonClicked();
    void testButtonClicked();

private:
    void startClient();
    bool clientExists();
    QString workingDirectory();
    QString fileRequestPath(const QString &file) const;
    void makeParentDirectory(const QString &file);
    void executeExternalProcess(const QString &path);
    void applyConnectionSettings();
    void renewDownloadBuffer(qint64 limit);
    std::unique_ptr<DownloadSink> makeDownloadSink(const QString &file);
    void requestListSignature(QByteArray list);
    void processListSignature();
    void installMasterList(QByteArray data);
    bool writeMasterList(const QString &dir, const QByteArray &data, QString *error);
    void dropOwnFiles();
    void scheduleRetry();
    void retryTransfer();
    void showRetryCountdown();
    bool syncInstallation();
    void removeStaleTemporaries();
    void reportFailedFile();
    void reportTransportFailure(const QString &reason);
    bool giveUpAfterWriteFailure(const QString &file);
    void restartForNewRelease();
    void finishRun();
    void paceRepaints();
    void appendDebug(const QString &text);
    void showProgressStatus(const QString &text);
    void log(const QString &text);
    void logRequest(const QString &what, const QString &path);

    QMessageBox messageBox;
    std::unique_ptr<SyncList> localList;
    std::unique_ptr<SyncList> masterList;
    QTimer *pollTimer = nullptr;
    QTimer *repaintTimer = nullptr; // paces the window's repaints while files are downloaded
    int updateState = Idle;
    HttpConnection serverConnection;
    int requestId = 0;
    std::unique_ptr<BoundedBuffer> downloadBuffer; // the master list's answer
    std::unique_ptr<DownloadSink> downloadSink;    // the current file's answer
    QStringList writtenFiles; // flushed one by one where the file system cannot be as a whole
    QStringList diffList;
    QString currentFile;
    bool installerOffered = false;
    QString instanceId;

    UpdaterSettings m_settings;
    std::unique_ptr<TransferWindow> m_window; // requests on the wire ahead of currentFile
    RetryPolicy m_retry;
    QTimer *retryTimer = nullptr;     // the next try after a transport failure
    QTimer *countdownTimer = nullptr; // counts the pause down in the status line
    ReleaseTrust m_trust;
    // With a key configured: the unpacked list while its signature is fetched.
    QByteArray m_unverifiedList;
    ReleaseTrust::Version m_unverifiedVersion;
    bool m_awaitingSignature = false;
    bool m_listSigned = false; // the current master list came with a valid signature
    int m_fileCounter = 0;
    int m_responseStatus = 0; // of the request in progress; 0 until its header arrives
    int m_restarts = 0; // starts over in this run because the server's release changed
    QSet<QString> m_fetchedWhole; // continued files that failed and were asked for whole again
    // A finished run waits for an open notice to be closed, where a person can see it: not on
    // a platform that shows nothing (offscreen), where nobody could ever close it.
    bool m_noticeKeepsRun = false;
    QTimer *restartTimer = nullptr;
    WriteFailureHistory m_writeFailures;

    friend class tst_Updater;
    friend class tst_UpdaterDialog;
    friend class tst_Startup;
};
