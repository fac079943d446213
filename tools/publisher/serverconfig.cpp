#include "serverconfig.h"

#include "publisher.h"
#include "synclist/synclist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace ServerConfig {

namespace {

QString readTemplate(const QString &name, QString *errorString)
{
    QFile file(QStringLiteral(":/server/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorString = QStringLiteral("template %1 is missing from this build").arg(name);
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

// The values go into nginx's configuration language unquoted: anything that could end a
// directive or start a variable is refused rather than escaped.
bool isPlainValue(const QString &value)
{
    static const QRegularExpression plain(QStringLiteral("\\A[A-Za-z0-9/._:+@\\[\\]-]+\\z"));
    return plain.match(value).hasMatch();
}

bool checkValue(const QString &what, const QString &value, QString *errorString)
{
    if (isPlainValue(value))
        return true;
    *errorString = QStringLiteral("%1 \"%2\" holds characters an nginx configuration cannot take "
                                  "unquoted (blanks, quotes, ';', '$', '{', '}', ...)")
                       .arg(what, value);
    return false;
}

QString fillSite(const QString &releaseDir, const QString &listen, QString *errorString)
{
    const QFileInfo info(releaseDir);
    const QString root = QDir::cleanPath(info.absoluteFilePath());
    if (!info.isDir()) {
        *errorString = QStringLiteral("%1: not a folder").arg(releaseDir);
        return QString();
    }
    if (!checkValue(QStringLiteral("release folder"), root, errorString)
        || !checkValue(QStringLiteral("listen address"), listen, errorString))
        return QString();

    const auto list = SyncList::load(root, Publisher::ReleaseListName);
    if (!list->isDone()) {
        *errorString = QStringLiteral("%1/%2: cannot be read; publish the release first")
                           .arg(root, Publisher::ReleaseListName);
        return QString();
    }

    QString text = readTemplate(QStringLiteral("nginx-site.conf.in"), errorString);
    text.replace(QLatin1String("@LISTEN@"), listen);
    text.replace(QLatin1String("@RELEASE_ROOT@"), root);
    text.replace(QLatin1String("@MAJOR@"), QString::number(list->majorVersion()));
    text.replace(QLatin1String("@MINOR@"), QString::number(list->minorVersion()));
    return text;
}

} // namespace

QString nginxSite(const QString &releaseDir, const QString &listen, QString *errorString)
{
    return fillSite(releaseDir, listen, errorString);
}

QString nginxStandalone(const QString &releaseDir, const QString &listen, const QString &prefix,
                        QString *errorString)
{
    const QString site = fillSite(releaseDir, listen, errorString);
    if (site.isEmpty())
        return QString();
    const QString prefixPath = QDir::cleanPath(QFileInfo(prefix).absoluteFilePath());
    if (!checkValue(QStringLiteral("prefix"), prefixPath, errorString))
        return QString();
    QString text = readTemplate(QStringLiteral("nginx-standalone.conf.in"), errorString);
    if (text.isEmpty())
        return QString();
    text.replace(QLatin1String("@PREFIX@"), prefixPath);
    text.replace(QLatin1String("@SITE@"), site);
    return text;
}

} // namespace ServerConfig
