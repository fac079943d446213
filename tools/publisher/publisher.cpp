#include "publisher.h"

#include "inventory/package.h"
#include "synclist/synclist.h"

#include <QDir>
#include <QFileInfo>

namespace Publisher {

namespace {

bool isDigestText(const QString &digest)
{
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return hex.match(digest).hasMatch();
}

bool isTypeLetter(const QString &type)
{
    return type.size() == 1 && type.at(0).unicode() > 0x20 && type.at(0).unicode() < 0x7f
        && type != QLatin1String(",");
}

bool isPublisherFile(const QString &path)
{
    return path == ReleaseListName || path == SignatureName
        || path.endsWith(QLatin1String(Package::Extension));
}

} // namespace

bool parseVersion(const QString &text, int *major, int *minor)
{
    static const QRegularExpression form(QStringLiteral("\\A(\\d{1,9})\\.(\\d{1,9})\\z"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return false;
    *major = match.captured(1).toInt();
    *minor = match.captured(2).toInt();
    return true;
}

bool TypeRules::add(const QString &rule, QString *errorString)
{
    const int equals = rule.indexOf(QLatin1Char('='));
    const QString type = rule.left(equals);
    const QString glob = rule.mid(equals + 1);
    if (equals < 0 || !isTypeLetter(type) || glob.isEmpty()) {
        *errorString = QStringLiteral("type rule \"%1\" is not LETTER=GLOB").arg(rule);
        return false;
    }
    Rule r;
    r.type = type;
    r.wholePath = glob.contains(QLatin1Char('/'));
    r.pattern = QRegularExpression(QRegularExpression::wildcardToRegularExpression(glob));
    if (!r.pattern.isValid()) {
        *errorString = QStringLiteral("type rule \"%1\": %2").arg(rule, r.pattern.errorString());
        return false;
    }
    m_rules.append(r);
    return true;
}

bool TypeRules::setDefaultType(const QString &type, QString *errorString)
{
    if (!isTypeLetter(type)) {
        *errorString = QStringLiteral("default type \"%1\" is not a single letter").arg(type);
        return false;
    }
    m_defaultType = type;
    return true;
}

QString TypeRules::typeFor(const QString &path) const
{
    const QString name = path.section(QLatin1Char('/'), -1);
    for (const Rule &rule : m_rules) {
        if (rule.pattern.match(rule.wholePath ? path : name).hasMatch())
            return rule.type;
    }
    return m_defaultType;
}

int writeReleaseList(const QString &releaseDir, int major, int minor, const TypeRules &rules,
                     const QString &title, QString *errorString)
{
    const QFileInfo info(releaseDir);
    if (!info.isDir()) {
        *errorString = QStringLiteral("%1: not a folder").arg(releaseDir);
        return -1;
    }
    const QString root = QDir::cleanPath(info.absoluteFilePath());

    SyncList scanned(root, 0, 0);
    scanned.setMode(SyncList::ScanOnly);
    scanned.start();
    scanned.wait();

    SyncList release(root, major, minor);
    for (const QString &path : scanned.paths()) {
        if (isPublisherFile(path))
            continue;
        const SyncEntry found = scanned.entry(path);
        const QString digest = found.digest();
        // Hexadecimal text, the empty-file text included; anything else says it was unreadable.
        if (!isDigestText(digest)) {
            *errorString = QStringLiteral("%1: cannot be read").arg(path);
            return -1;
        }
        release.addEntry(SyncEntry(path, digest, rules.typeFor(path)));
    }

    if (!release.save(root + QLatin1Char('/') + ReleaseListName, title, errorString))
        return -1;
    return release.count();
}

PackResult packRelease(const QString &releaseDir, const LineSink &progress, QString *errorString)
{
    PackResult result;
    const QString root = QDir::cleanPath(QFileInfo(releaseDir).absoluteFilePath());
    const auto list = SyncList::load(root, ReleaseListName);
    if (!list->isDone()) {
        *errorString = QStringLiteral("%1/%2: cannot be read; make the list first")
                           .arg(root, ReleaseListName);
        result.failed = 1;
        return result;
    }

    auto drain = [&] {
        for (const QString &line : list->takeMessages()) {
            if (line.startsWith(QLatin1String("Error")))
                ++result.failed;
            else
                ++result.packed;
            progress(line);
        }
    };
    list->setMode(SyncList::Package);
    list->start();
    while (!list->wait(100))
        drain();
    drain();
    // Every "compressing file" line is followed by an error line when that file failed.
    result.packed -= result.failed;

    for (const QString &path : list->paths()) {
        if (!list->isCompressed(path))
            continue;
        const QString source = root + QLatin1Char('/') + path;
        if (!QFileInfo::exists(source))
            continue; // already reported by the pass
        const QString digest = SyncList::fileDigest(source);
        if (digest != list->entry(path).digest()) {
            progress(QStringLiteral("Error: %1 has changed since the list was made").arg(path));
            ++result.failed;
        }
    }
    return result;
}

} // namespace Publisher
