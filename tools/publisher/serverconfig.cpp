/*
 * Builds nginx configuration text from templates stored in the build's resources under
 * ":/server/". fillSite does the shared work: it checks that the release folder is a folder,
 * quotes its path, checks the listen value, reads the release list for its major and minor
 * version, and fills the site template's placeholders. nginxSite puts a header and usage notes
 * before that block; nginxStandalone also quotes a prefix, indents the block by four spaces and
 * puts it into the standalone template at @SITE@. A failure at any step gives an empty text with
 * *errorString set.
 */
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
        QString text = QString::fromUtf8(file.readAll());
        // The template's opening notes are for whoever fills it; the one who runs the result gets
        // a header of its own.
        static const QRegularExpression notes(QStringLiteral("\\A(?:#[^\\n]*\\n|\\n)*"));
        text.remove(notes);
        return text;
    }

    // The listen value goes into the configuration unquoted: anything that could end a directive
    // or start a variable is refused.
    bool checkListen(const QString &value, QString *errorString)
    {
        static const QRegularExpression plain(QStringLiteral("\\A[A-Za-z0-9/._:+@\\[\\]-]+\\z"));
        if (plain.match(value).hasMatch())
            return true;
        *errorString
            = QStringLiteral("listen address \"%1\" holds characters an nginx configuration "
                             "cannot take unquoted (blanks, quotes, ';', '$', '{', '}', ...)")
                  .arg(value);
        return false;
    }

    // A path goes between double quotes; nginx reads a backslash there as an escape. A "$" would
    // still start a variable, and a line break has no place in a path.
    bool quotePath(const QString &what, const QString &path, QString *quoted, QString *errorString)
    {
        for (const QChar c : path) {
            // Checked per UTF-16 unit: codes below 0x20 cover tab and line breaks, and 0x7f is
            // DEL.
            if (c == QLatin1Char('$') || c.unicode() < 0x20 || c.unicode() == 0x7f) {
                *errorString
                    = QStringLiteral("%1 \"%2\" holds a \"$\" or a control character, which "
                                     "an nginx configuration cannot take")
                          .arg(what, path);
                return false;
            }
        }
        *quoted = path;
        // Backslashes are doubled before quotes are escaped, since the reverse order would double
        // the backslash just added for a quote: a"b\c becomes a\"b\\c.
        quoted->replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        quoted->replace(QLatin1Char('"'), QLatin1String("\\\""));
        return true;
    }

    struct Site
    {
        QString block;
        QString root;
        QString version;
    };

    bool fillSite(const QString &releaseDir, const QString &listen, Site *site,
                  QString *errorString)
    {
        const QFileInfo info(releaseDir);
        // root is set before the folder check, so it is filled even when the call fails.
        site->root = QDir::cleanPath(info.absoluteFilePath());
        if (!info.isDir()) {
            *errorString = QStringLiteral("%1: not a folder").arg(releaseDir);
            return false;
        }
        QString quotedRoot;
        if (!quotePath(QStringLiteral("release folder"), site->root, &quotedRoot, errorString)
            || !checkListen(listen, errorString))
            return false;

        // isDone() being false is taken to mean the list could not be read, and the version is
        // only read after it passed.
        const auto list = SyncList::load(site->root, Publisher::ReleaseListName);
        if (!list->isDone()) {
            *errorString = QStringLiteral("%1/%2: cannot be read; publish the release first")
                               .arg(site->root, Publisher::ReleaseListName);
            return false;
        }
        site->version = QStringLiteral("%1.%2").arg(list->majorVersion()).arg(list->minorVersion());
        site->block = readTemplate(QStringLiteral("nginx-site.conf.in"), errorString);
        // readTemplate returns an empty text on failure, so an empty block stops here with its
        // message already set.
        if (site->block.isEmpty())
            return false;
        // The listen value goes in as it is, having passed checkListen; the root goes in quoted.
        // replace substitutes every occurrence of each placeholder.
        site->block.replace(QLatin1String("@LISTEN@"), listen);
        site->block.replace(QLatin1String("@RELEASE_ROOT@"), quotedRoot);
        site->block.replace(QLatin1String("@MAJOR@"), QString::number(list->majorVersion()));
        site->block.replace(QLatin1String("@MINOR@"), QString::number(list->minorVersion()));
        return true;
    }

    QString header(const Site &site)
    {
        // quotePath refused control characters in the root, so it cannot break out of these '#'
        // lines.
        return QStringLiteral(
                   "# Serves the update release in %1 (version %2) to updaters.\n"
                   "# Made by update-publisher nginx-config; make it again for every new "
                   "release.\n")
            .arg(site.root, site.version);
    }

} // namespace

QString nginxSite(const QString &releaseDir, const QString &listen, QString *errorString)
{
    Site site;
    if (!fillSite(releaseDir, listen, &site, errorString))
        return QString();
    return header(site)
        + QStringLiteral("# A server block for nginx's http {} block, e.g. in "
                         "/etc/nginx/sites-enabled/; it needs the\n"
                         "# set-misc module (Debian: libnginx-mod-http-set-misc). Then: nginx -t "
                         "&& nginx -s reload\n\n")
        + site.block;
}

QString nginxStandalone(const QString &releaseDir, const QString &listen, const QString &prefix,
                        QString *errorString)
{
    Site site;
    if (!fillSite(releaseDir, listen, &site, errorString))
        return QString();
    // A relative prefix is resolved against the current directory, so the written config and run
    // line carry an absolute path.
    const QString prefixPath = QDir::cleanPath(QFileInfo(prefix).absoluteFilePath());
    QString quotedPrefix;
    if (!quotePath(QStringLiteral("prefix"), prefixPath, &quotedPrefix, errorString))
        return QString();
    QString text = readTemplate(QStringLiteral("nginx-standalone.conf.in"), errorString);
    if (text.isEmpty())
        return QString();
    text.replace(QLatin1String("@PREFIX@"), quotedPrefix);
    QString indented;
    // Each non-empty line gets four spaces and empty lines stay empty; "a\n\nb\n" becomes "
    // a\n\n    b\n" before the trailing newline is chopped, and leading empty lines vanish because
    // nothing has been added yet.
    for (const QString &line : site.block.split(QLatin1Char('\n'))) {
        if (!indented.isEmpty())
            indented += QLatin1Char('\n');
        if (!line.isEmpty())
            indented += QLatin1String("    ") + line;
    }
    while (indented.endsWith(QLatin1Char('\n')))
        indented.chop(1);
    text.replace(QLatin1String("@SITE@"), indented);
    return header(site)
        + QStringLiteral("# A whole nginx.conf for a private nginx that keeps its logs, pid file "
                         "and temporary files in\n"
                         "# %1. Run it (in the foreground) with:\n"
                         "#   nginx -p '%1' -c '%1/nginx.conf'\n\n")
              .arg(prefixPath)
        + text;
}

} // namespace ServerConfig
