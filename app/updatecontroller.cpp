#include "bootloaderdialogimpl.h"

#include "net/downloadsink.h"
#include "net/transferwindow.h"
#include "synclist/synclist.h"

#include <QTimer>

void BootLoaderDialogImpl::updateStatus()
{
    localList->takeMessages();
    progressBar->setProgress(localList->count());
    if (!localList->isDone())
        return;

    m_fileCounter = 0;
    appendDebug(QStringLiteral("COMPLETE"));
    pollTimer->stop();
    progressBar->reset();

    // The user may have given up on the update while the scan ran; going on would download
    // and start programs behind the fallback's box.
    if (updateState == Failed)
        return;

    if (!masterList) {
        downloadFullInstallationPackage(30);
        return;
    }

    diffList = localList->diff(*masterList);
    dropOwnFiles();
    const int n = diffList.size();
    progressBar->setTotalSteps(n);
    outputStatus(QStringLiteral("Number of diff file %1").arg(n));

    for (const QString &path : std::as_const(diffList)) {
        ++m_fileCounter;
        if (m_fileCounter % 10 == 0)
            appendDebug(QStringLiteral("diff: ") + path + QLatin1Char('\n'));
    }
    m_fileCounter = 0;

    if (n > 0) {
        updateState = Downloading;
        outputStatus(QStringLiteral("Downloading %1 files").arg(n));
        // Log only, not the debug box: marks where the download phase starts for the benchmarks.
        qCDebug(lcUpdater, "Requesting the first of %d files", n);
        if (isVisible()) {
            setUpdatesEnabled(false);
            repaintTimer->start();
        }
        processNextFile();
        return;
    }

    updateState = Idle;
    // An earlier run may have replaced files and then stopped before they reached the disk.
    syncInstallation();
    if (masterList->removeListFile()) {
        removeStaleTemporaries();
        outputStatus(QStringLiteral("Files are in sync"));
        finishRun();
    } else {
        outputStatus(QStringLiteral("Unable to delete master sync file"));
    }
}

void BootLoaderDialogImpl::processNextFile()
{
    if (diffList.isEmpty()) {
        updateState = Idle;
        downloadSink.reset();
        removeStaleTemporaries();
        // The stored list goes only once the installation is on the disk: until then a crash
        // or power loss leaves it to make the next start finish the update.
        if (syncInstallation())
            masterList->removeListFile();
        else
            debugOutput(
                QStringLiteral("Unable to flush the installation to disk; the sync file stays"));
        outputStatus(QStringLiteral("Finished..."));
        qCDebug(lcUpdater, "Finished...");
        paceRepaints();
        finishRun();
        return;
    }

    progressBar->setProgress(progressBar->totalSteps() - int(diffList.size()) + 1);
    currentFile = diffList.first();
    m_responseStatus = 0;
    // The requests for the files after this one go out now too; their answers follow in order.
    TransferWindow::Transfer transfer = m_window->take(diffList);
    downloadSink = std::move(transfer.sink);
    requestId = transfer.requestId;
}

// A transport failure: the same request again after a pause, a few times, before the update
// gives up as it always did. A file cut off keeps what arrived and asks only for the rest.
void BootLoaderDialogImpl::scheduleRetry()
{
    const int delay = m_retry.nextDelay();
    debugOutput(QStringLiteral("Trying again in %1 ms (%2 of %3)")
                    .arg(delay)
                    .arg(m_retry.failures())
                    .arg(m_settings.retries));
    retryTimer->start(delay);
    countdownTimer->start();
    showRetryCountdown();
}

void BootLoaderDialogImpl::showRetryCountdown()
{
    const int seconds = (retryTimer->remainingTime() + 999) / 1000;
    showProgressStatus(
        QStringLiteral("Connection lost, trying again in %1 s").arg(qMax(1, seconds)));
}

void BootLoaderDialogImpl::retryTransfer()
{
    countdownTimer->stop();
    if (updateState == Syncing) {
        updateState = Idle;
        syncButtonClicked();
    } else if (updateState == Downloading) {
        outputStatus(QStringLiteral("Downloading %1 files").arg(diffList.size()));
        processNextFile();
    }
}

// Out of automatic tries: the window says what failed, and "Update" tries again.
void BootLoaderDialogImpl::reportTransportFailure(const QString &reason)
{
    if (updateState == Downloading) {
        outputStatus(QStringLiteral("Could not download %1 (%2). Press Update to try again.")
                         .arg(currentFile, reason));
    } else {
        outputStatus(QStringLiteral("Could not get the list of files from the update server (%1). "
                                    "Press Update to try again.")
                         .arg(reason));
    }
    updateState = Idle;
}

// The server answered a file request with the marker of another release: the update starts
// over with the new list, after a pause, a few times at most. A server that says so to every
// request would otherwise have the whole folder scanned again and again without end.
void BootLoaderDialogImpl::restartForNewRelease()
{
    m_window->clear();
    diffList.clear();
    downloadSink.reset();
    if (m_restarts >= MaxRestarts) {
        debugOutput(QStringLiteral("The release on the server changed %1 times during this update")
                        .arg(m_restarts + 1));
        downloadFullInstallationPackage(12);
        return;
    }
    ++m_restarts;
    outputStatus(QStringLiteral("The release on the server has changed; starting again"));
    restartTimer->start(m_settings.restartDelayMs * m_restarts);
}

// A run that brought the folder in step ends by starting the client, unless it is not there to
// start.
void BootLoaderDialogImpl::finishRun()
{
    m_writeFailures.clear();
    if (!clientExists()) {
        outputStatus(QStringLiteral("wqclient.exe is missing from this folder. Press Get Full "
                                    "Installer to install the program again."));
        return;
    }
    startClient();
    if (m_noticeKeepsRun && messageBox.isVisible()) {
        // The release's notice was shown for the person to read: it stays until they close
        // it, while the client starts as usual.
        log(QStringLiteral("Waiting for the notice to be closed"));
        hide();
        connect(&messageBox, &QDialog::finished, this, &BootLoaderDialogImpl::exitRequest,
                Qt::SingleShotConnection);
        return;
    }
    exitRequest();
}
