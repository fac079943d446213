/*
 * Decides whether a downloaded master list is trusted and remembers the highest release version
 * accepted. check() lets ListSignature judge the signature file against the list, the keys and the
 * time, maps its status onto this class's error numbers, and then refuses a version below the
 * recorded one. accept() records a version once a list has passed. The record lives in an
 * INI-format state file, or in the object's own fields when no file is given. refusal() keeps
 * releases away from the updater's own files by comparing paths.
 */
#include "releasetrust.h"

#include "net/downloadsink.h"
#include "synclist/listsignature.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace {

const QString VersionKey = QStringLiteral("acceptedVersion");

// The folder resolved through links, so that another spelling of the same folder is caught.
QString normalized(const QString &path)
{
    // Only the folder is resolved. canonicalFilePath() is empty for a folder that does not exist,
    // and then the absolute path is used instead. The file name is kept as given, so a file that
    // does not exist yet can still be compared.
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName();
}

// Windows and macOS see one file under names that differ in case only.
bool samePath(const QString &a, const QString &b)
{
    // The case is ignored on every platform. On a case-sensitive system, two names that differ
    // only in case therefore count as the same file, and the comparison leans toward refusing.
    return normalized(a).compare(normalized(b), Qt::CaseInsensitive) == 0;
}

} // namespace

ReleaseTrust::ReleaseTrust(const QList<QByteArray> &keys, bool required, const QString &keyProblem,
                           const QString &stateFile)
    : m_keys(keys)
    , m_required(required || !keys.isEmpty())
    , m_keyProblem(keyProblem)
    , m_stateFile(stateFile)
{
}

ReleaseTrust::Verdict ReleaseTrust::check(const QByteArray &signatureFile, const QByteArray &list,
                                          Version version, const QDateTime &now) const
{
    using ListSignature::Status;
    const ListSignature::Verdict signature
        = ListSignature::verify(signatureFile, list, m_keys, now);
    switch (signature.status) {
    case Status::Valid:
        break;
    case Status::UnknownKey:
        // With no usable key, every signature is by an unknown key, so keyProblem is the more
        // useful reason.
        return { UnknownKey, m_keys.isEmpty() ? m_keyProblem : signature.reason };
    case Status::Expired:
        return { Expired, signature.reason };
    case Status::Malformed:
    case Status::BadSignature:
    case Status::ListMismatch:
        return { BadSignature, signature.reason };
    }

    Version accepted;
    QString error;
    // A missing or unreadable record skips this test. With 3.5 accepted, a list of 3.4 is a
    // Rollback, while 3.5 itself passes because equal is not older.
    if (acceptedVersion(&accepted, &error) && version < accepted) {
        return { Rollback,
                 QStringLiteral("the list's version %1.%2 is older than %3.%4, which "
                                "this installation has already accepted")
                     .arg(version.major)
                     .arg(version.minor)
                     .arg(accepted.major)
                     .arg(accepted.minor) };
    }
    return {};
}

bool ReleaseTrust::acceptedVersion(Version *version, QString *errorString) const
{
    if (m_stateFile.isEmpty()) {
        *version = m_memoryVersion;
        return m_hasMemoryVersion;
    }
    if (!QFileInfo::exists(m_stateFile))
        return false;
    // Up to ten digits per part, with an optional minus sign. Ten digits beyond the int range
    // match here, but toInt() then fails, and the state file counts as holding no version.
    static const QRegularExpression form(QStringLiteral("\\A(-?\\d{1,10})\\.(-?\\d{1,10})\\z"));
    const QSettings state(m_stateFile, QSettings::IniFormat);
    const QRegularExpressionMatch match = form.match(state.value(VersionKey).toString());
    bool majorOk = false;
    bool minorOk = false;
    if (match.hasMatch()) {
        version->major = match.captured(1).toInt(&majorOk);
        version->minor = match.captured(2).toInt(&minorOk);
    }
    if (!majorOk || !minorOk) {
        if (errorString)
            *errorString = QStringLiteral("%1 holds no version").arg(m_stateFile);
        return false;
    }
    return true;
}

bool ReleaseTrust::accept(Version version, QString *errorString)
{
    Version accepted;
    // Nothing is written when the record is already at least this version: accepting 3.4 after 3.5
    // returns true and keeps 3.5. An unreadable record counts as none and is overwritten.
    if (acceptedVersion(&accepted) && !(accepted < version))
        return true;
    if (m_stateFile.isEmpty()) {
        m_memoryVersion = version;
        m_hasMemoryVersion = true;
        return true;
    }
    // Durable before anything of the release is stored: a crash must not forget it.
    DownloadSink::Options options;
    options.target = m_stateFile;
    options.durable = true;
    DownloadSink sink(std::move(options));
    // The INI form that acceptedVersion() reads back through QSettings, for example
    // "acceptedVersion=3.5" under the [General] section.
    const QByteArray text = QStringLiteral("[General]\n%1=%2.%3\n")
                                .arg(VersionKey)
                                .arg(version.major)
                                .arg(version.minor)
                                .toLatin1();
    if (sink.write(text) != text.size() || !sink.commit()) {
        *errorString = QStringLiteral("cannot write %1").arg(m_stateFile);
        return false;
    }
    return true;
}

void ReleaseTrust::setOwnFiles(const QStringList &replaceableWhenSigned,
                               const QString &neverReplaced)
{
    m_replaceableWhenSigned = replaceableWhenSigned;
    m_neverReplaced = neverReplaced;
}

QString ReleaseTrust::refusal(const QString &path, bool listSigned) const
{
    // The state file is checked before listSigned, so not even a signed list may write it.
    if (!m_neverReplaced.isEmpty() && samePath(path, m_neverReplaced))
        return QStringLiteral("the updater's own state");
    if (listSigned)
        return QString();
    for (const QString &own : m_replaceableWhenSigned) {
        if (!own.isEmpty() && samePath(path, own))
            return QStringLiteral("one of the updater's own files, which only a signed list may "
                                  "replace");
    }
    return QString();
}
