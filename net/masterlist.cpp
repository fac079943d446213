#include "app/bootloaderdialogimpl.h"
#include "inventory/package.h"
#include "net/downloadsink.h"
#include "net/queryencoding.h"
#include "synclist/listsignature.h"
#include "synclist/synclist.h"

#include <QBuffer>
#include <QDir>
#include <QTimer>

namespace {

const QByteArray InternalErrorMarker = QByteArrayLiteral("WQI_INTERNAL_ERROR");
const QByteArray SyncListErrorMarker = QByteArrayLiteral("WQI_SYNCLIST_ERROR");
const QByteArray RemoteBzErrorMarker = QByteArrayLiteral("WQI_REMOTEBZ_ERROR");

} // namespace

QString BootLoaderDialogImpl::workingDirectory()
{
    QString text = scanDirEdit->text();
    if (text.isEmpty())
        return QDir::current().absolutePath();
    if (text.endsWith(QLatin1Char('\\')) || text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return QDir::toNativeSeparators(text);
}

void BootLoaderDialogImpl::processMasterList()
{
    const QByteArray body = downloadBuffer ? downloadBuffer->data() : QByteArray();
    const qsizetype size = body.size();

    // Any other 18 bytes are read as a package, like every other answer.
    if (body == InternalErrorMarker || body == RemoteBzErrorMarker) {
        downloadFullInstallationPackage(11);
        return;
    }
    if (body == SyncListErrorMarker) {
        downloadFullInstallationPackage(12);
        return;
    }

    // A redirect is answered, not followed: whatever its body holds is not the list.
    if (m_responseStatus >= 300 && m_responseStatus < 400) {
        downloadFullInstallationPackage(20);
        return;
    }

    appendDebug(QStringLiteral("Download %1 MASTERFILE size %2")
                          .arg(QString::number(m_fileCounter), QString::number(size)));

    // An answer that is not a package (an error page from a proxy, say) must not replace the
    // stored list: it would load as an empty list and the update would claim success. Nor may
    // a package that claims more than we accept make us allocate its claim.
    QByteArray data;
    const quint64 limit = quint64(m_settings.maxListSizeMiB) * 1024 * 1024;
    if (!Package::unpack(body, &data, qMin(limit, Package::MaxLength))) {
        downloadFullInstallationPackage(20);
        return;
    }
    downloadBuffer.reset();

    m_listSigned = false;
    if (m_trust.isRequired()) {
        requestListSignature(std::move(data));
        return;
    }
    installMasterList(std::move(data));
}

// The signature travels as one more file of the release, asked for with the version of the
// list we hold: a server that has moved on to another release answers WQI_SYNCLIST_ERROR
// instead of handing out a signature for a list we do not have.
void BootLoaderDialogImpl::requestListSignature(QByteArray list)
{
    QBuffer device(&list);
    device.open(QIODevice::ReadOnly);
    const std::unique_ptr<SyncList> parsed = SyncList::load(workingDirectory(), device);
    m_unverifiedVersion = {parsed->majorVersion(), parsed->minorVersion()};
    m_unverifiedList = std::move(list);
    m_awaitingSignature = true;

    renewDownloadBuffer(ListSignature::MaxSize);
    m_responseStatus = 0;
    const QString path
        = ::fileRequestPath(*parsed, instanceId, QLatin1String(ListSignature::ReleaseFileName));
    logRequest(QStringLiteral("the signature"), path);
    requestId = serverConnection.get(path, downloadBuffer.get());
}

void BootLoaderDialogImpl::processListSignature()
{
    m_awaitingSignature = false;
    const QByteArray body = downloadBuffer ? downloadBuffer->data() : QByteArray();
    downloadBuffer.reset();
    QByteArray list = std::exchange(m_unverifiedList, QByteArray());

    if (body == SyncListErrorMarker) {
        // The release changed between the two requests: start over with the new one.
        debugOutput(QStringLiteral("The release changed while its signature was fetched"));
        restartForNewRelease();
        return;
    }
    if (body == InternalErrorMarker || body == RemoteBzErrorMarker) {
        downloadFullInstallationPackage(11);
        return;
    }

    ReleaseTrust::Verdict verdict;
    if (m_responseStatus >= 300 && m_responseStatus < 400)
        verdict = {ReleaseTrust::BadSignature, QStringLiteral("a redirect instead of the signature")};
    else
        verdict = m_trust.check(body, list, m_unverifiedVersion, QDateTime::currentDateTimeUtc());
    if (verdict.error != ReleaseTrust::NoError) {
        debugOutput(QStringLiteral("The master list is refused: ") + verdict.reason);
        downloadFullInstallationPackage(verdict.error);
        return;
    }
    QString error;
    if (!m_trust.accept(m_unverifiedVersion, &error))
        debugOutput(QStringLiteral("Unable to record the accepted release: ") + error);
    m_listSigned = true;
    debugOutput(QStringLiteral("The master list's signature is valid (version %1.%2)")
                    .arg(m_unverifiedVersion.major)
                    .arg(m_unverifiedVersion.minor));
    installMasterList(std::move(list));
}

void BootLoaderDialogImpl::installMasterList(QByteArray data)
{
    const QString dir = workingDirectory();
    QString error;
    if (!writeMasterList(dir, data, &error)) {
        debugOutput(QStringLiteral("Unable to write [%1]: %2").arg(SyncListFileName, error));
        outputStatus(QStringLiteral("Unable to save syncList to disk"));
        // "Update" tries again once the person has made room or lifted the protection.
        updateState = Idle;
        giveUpAfterWriteFailure(SyncListFileName);
        return;
    }
    data = QByteArray();

    masterList = SyncList::load(dir, SyncListFileName);
    if (!masterList->isDone()) {
        downloadFullInstallationPackage(20);
        return;
    }

    progressBar->reset();
    progressBar->setTotalSteps(masterList->count());
    outputStatus(QStringLiteral("Scanning directory for files to update..."));

    pollTimer->start(100);
    if (localList)
        localList->wait();
    localList = std::make_unique<SyncList>(dir, 0, 0);
    localList->setMode(SyncList::ScanAndCompare);
    localList->setLeftoverFilter(&DownloadSink::isTemporaryName);
    localList->start();
}

// The stored list is what lets the next start finish an update that a crash or power loss
// interrupted, so it reaches the disk, name included, before any installation file is replaced.
// That one sync lets every file after it go without a sync of its own.
bool BootLoaderDialogImpl::writeMasterList(const QString &dir, const QByteArray &data,
                                           QString *error)
{
    DownloadSink::Options options;
    options.target = dir + QLatin1Char('/') + SyncListFileName;
    options.durable = true;
    DownloadSink sink(std::move(options));
    if (sink.write(data) == data.size() && sink.commit())
        return true;
    *error = sink.errorString();
    return false;
}
