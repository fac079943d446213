/*
 * Starts an update by asking the configured host for the sync list, into a new download buffer
 * sized from the list-size setting, and maps a file name to its request path through the master
 * list.
 */
#include "app/bootloaderdialogimpl.h"
#include "net/queryencoding.h"
#include "synclist/synclist.h"

#include "net/downloadsink.h"

void BootLoaderDialogImpl::syncButtonClicked()
{
    if (updateState != Idle)
        return;
    updateState = Syncing;
    currentFile = QStringLiteral("Patch Description");
    serverConnection.setHost(m_settings.updateHost);
    m_awaitingSignature = false;
    // The setting is in MiB; it is widened to qint64 before multiplying, so a large value cannot
    // overflow int.
    renewDownloadBuffer(qint64(m_settings.maxListSizeMiB) * 1024 * 1024);
    m_responseStatus = 0;
    outputStatus(QStringLiteral("Retrieving sync file from host"));
    const QString path = syncStartPath(instanceId);
    logRequest(QStringLiteral("the list"), path);
    requestId = serverConnection.get(path, downloadBuffer.get());
}

QString BootLoaderDialogImpl::fileRequestPath(const QString &file) const
{
    return ::fileRequestPath(*masterList, instanceId, file);
}
