#include "app/bootloaderdialogimpl.h"
#include "net/downloadsink.h"
#include "net/transferwindow.h"
#include "synclist/listsignature.h"

// Handles the completion and header signals of the update dialog's server connection.
// responseHeaderReceived records the status, gives the header to the file sink during downloads,
// and turns 4xx and 5xx answers into the full-installer fallback. finishedHttpDownload ignores
// other requests' completions and sorts transfer errors into three cases: stopped by the sink,
// over the buffer's limit, or retryable. After a success it routes the body by updateState to the
// list, its signature, or the current file.
void BootLoaderDialogImpl::responseHeaderReceived(const HttpResponseHeader &resp)
{
    if (resp.hasContentLength()) {
        showProgressStatus(QStringLiteral("Downloaded [%1] [%2] Files Remaining")
                               .arg(currentFile, QString::number(diffList.size())));
    }
    const int code = resp.statusCode();
    log(QStringLiteral("Answer for %1: %2, %3")
            .arg(m_awaitingSignature          ? QStringLiteral("the signature")
                     : updateState == Syncing ? QStringLiteral("the list")
                                              : currentFile)
            .arg(code)
            .arg(resp.hasContentLength() ? QStringLiteral("%1 bytes").arg(resp.contentLength())
                                         : QStringLiteral("length not given")));
    // processMasterList and processListSignature read this later to refuse a redirect's body.
    m_responseStatus = code;
    if (updateState == Downloading && downloadSink)
        downloadSink->begin(resp);
    if (code < 300)
        return;
    // A missing signature file means the release is unsigned, not that the server failed.
    if (m_awaitingSignature && (code == 404 || code == 410)) {
        debugOutput(QStringLiteral("The master list is refused: the release is not signed"));
        downloadFullInstallationPackage(ReleaseTrust::Unsigned);
        return;
    }
    // For a 3xx this only shows a message; the transfer still completes, and the completion
    // handler refuses the body.
    if (code < 400) {
        outputStatus(QStringLiteral("Error communicating with update server.  Please retry. [300]"));
    } else if (code < 500) {
        // The update is given up: an error page must not reach the disk behind the box.
        if (downloadSink)
            downloadSink->discard();
        outputStatus(QStringLiteral("Update server error... [400]"));
        downloadFullInstallationPackage(400);
    } else if (code < 600) {
        if (downloadSink)
            downloadSink->discard();
        outputStatus(QStringLiteral("Error contacting update server...  [500]"));
        downloadFullInstallationPackage(500);
    }
}

void BootLoaderDialogImpl::finishedHttpDownload(int sessionId, bool error)
{
    // Completions of any other request carry another id and are dropped here.
    if (sessionId != requestId)
        return;
    // BadRange is left out, so that failure takes the generic error path below, where it may be
    // retried.
    if (error && updateState == Downloading && downloadSink
        && downloadSink->failure() != DownloadSink::NoFailure
        && downloadSink->failure() != DownloadSink::BadRange) {
        // Our side stopped the transfer; the file's own handling reports why.
        processFileDownloadComplete();
        return;
    }
    // The buffer hit the limit it was given. Whether the signature or the list was awaited decides
    // which number the fallback reports.
    if (error && updateState == Syncing && downloadBuffer && downloadBuffer->isOverLimit()) {
        if (m_awaitingSignature) {
            debugOutput(QStringLiteral("The master list is refused: its signature file is longer "
                                       "than %1 bytes")
                            .arg(ListSignature::MaxSize));
            downloadFullInstallationPackage(ReleaseTrust::BadSignature);
            return;
        }
        debugOutput(QStringLiteral("The master list is larger than maxListSize (%1 MiB)")
                        .arg(m_settings.maxListSizeMiB));
        downloadFullInstallationPackage(20);
        return;
    }
    // Outside the Downloading state, a sink left over after a successful answer is not wanted.
    if (downloadSink && !error && updateState != Downloading)
        downloadSink->discard();
    if (error) {
        const QString reason = serverConnection.errorString();
        appendDebug(QStringLiteral("ERROR DOWNLOADING FILE:") + reason);
        m_window->clear();
        // A broken-off file keeps what arrived, for the next try or the next start.
        downloadSink.reset();
        // Cleared so that a retried request is not mistaken for the signature, which is what
        // processing branches on.
        m_awaitingSignature = false;
        m_unverifiedList.clear();
        // Only list and file transfers are retried, and only while m_retry allows it; otherwise
        // the retry count is reset and the failure reported.
        if ((updateState == Syncing || updateState == Downloading) && m_retry.canRetry()) {
            scheduleRetry();
            return;
        }
        m_retry.reset();
        if (updateState == Syncing || updateState == Downloading)
            reportTransportFailure(reason);
        return;
    }
    m_retry.reset();
    switch (updateState) {
    // An answer that arrives while no update is running ends in the fallback with number 50.
    case Idle:
        downloadFullInstallationPackage(50);
        break;
    case Syncing:
        if (m_awaitingSignature)
            processListSignature();
        else
            processMasterList();
        break;
    case Downloading:
        processFileDownloadComplete();
        break;
    default:
        downloadFullInstallationPackage(0);
        break;
    }
}
