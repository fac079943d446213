// update-publisher: turns a release folder into the list file and packages that a web server
// hands out to updaters.

#include "publisher.h"
#include "serverconfig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

int fail(const QString &message)
{
    err() << "update-publisher: " << message << Qt::endl;
    return 1;
}

const char Usage[] = R"(Usage: update-publisher COMMAND [options] RELEASE_DIR

Commands:
  list          Scan RELEASE_DIR and write its list file synclist.syn.win.
  pack          Pack the compressed-type files and the list file into .wqz packages.
  publish       list, then pack.
  nginx-config  Print an nginx server block that serves RELEASE_DIR to updaters.

Run "update-publisher COMMAND --help" for the options of a command.
)";

struct ListOptions
{
    int major = 0;
    int minor = 0;
    Publisher::TypeRules rules;
    QString title;
};

void addListOptions(QCommandLineParser &parser)
{
    parser.addOption({"version", "Release version, MAJOR.MINOR (required).", "version"});
    parser.addOption({"type",
                      "Type rule LETTER=GLOB, first match wins; may be repeated. A glob without "
                      "\"/\" matches file names anywhere (c='*.dll'), one with \"/\" the whole "
                      "path (m='tools/*.exe').",
                      "rule"});
    parser.addOption({"default-type", "Type of files no rule matches (default: u).", "letter", "u"});
    parser.addOption({"title", "First line of the list file.", "text", "update list"});
}

bool readListOptions(const QCommandLineParser &parser, ListOptions *options, QString *error)
{
    if (!parser.isSet("version")) {
        *error = "--version MAJOR.MINOR is required";
        return false;
    }
    if (!Publisher::parseVersion(parser.value("version"), &options->major, &options->minor)) {
        *error = QString("version \"%1\" is not MAJOR.MINOR").arg(parser.value("version"));
        return false;
    }
    for (const QString &rule : parser.values("type")) {
        if (!options->rules.add(rule, error))
            return false;
    }
    if (!options->rules.setDefaultType(parser.value("default-type"), error))
        return false;
    options->title = parser.value("title");
    return true;
}

int runList(const QString &dir, const ListOptions &options)
{
    QString error;
    const int listed = Publisher::writeReleaseList(dir, options.major, options.minor,
                                                   options.rules, options.title, &error);
    if (listed < 0)
        return fail(error);
    out() << "Listed " << listed << " files in " << dir << "/" << Publisher::ReleaseListName
          << " (version " << options.major << "." << options.minor << ")" << Qt::endl;
    return 0;
}

int runPack(const QString &dir)
{
    QString error;
    const Publisher::PackResult result = Publisher::packRelease(
        dir, [](const QString &line) { out() << "  " << line << Qt::endl; }, &error);
    if (!error.isEmpty())
        return fail(error);
    out() << "Packed " << result.packed << " files";
    if (result.failed > 0)
        out() << ", " << result.failed << " failed";
    out() << Qt::endl;
    return result.failed > 0 ? 1 : 0;
}

int runNginxConfig(const QCommandLineParser &parser, const QString &dir)
{
    QString error;
    QString text;
    if (parser.isSet("standalone"))
        text = ServerConfig::nginxStandalone(dir, parser.value("listen"), parser.value("standalone"),
                                             &error);
    else
        text = ServerConfig::nginxSite(dir, parser.value("listen"), &error);
    if (text.isEmpty())
        return fail(error);
    out() << text;
    out().flush();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("update-publisher");

    QStringList args = app.arguments();
    const QString command = args.value(1);
    if (command.isEmpty() || command == "--help" || command == "-h" || command == "help") {
        out() << Usage;
        out().flush();
        return command.isEmpty() ? 1 : 0;
    }
    args.removeAt(1);

    QCommandLineParser parser;
    parser.setApplicationDescription("update-publisher " + command);
    parser.addHelpOption();
    parser.addPositionalArgument("RELEASE_DIR", "The release folder.");
    if (command == "list" || command == "publish") {
        addListOptions(parser);
    } else if (command == "nginx-config") {
        parser.addOption({"listen", "Address and port nginx listens on (default: 80).", "address",
                          "80"});
        parser.addOption({"standalone",
                          "Print a whole nginx.conf for a private instance run with "
                          "nginx -p PREFIX -c PREFIX/nginx.conf.",
                          "prefix"});
    } else if (command != "pack") {
        err() << "update-publisher: unknown command \"" << command << "\"\n\n" << Usage;
        return 1;
    }
    if (!parser.parse(args))
        return fail(parser.errorText());
    if (parser.isSet("help")) {
        out() << parser.helpText();
        out().flush();
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return fail("expected exactly one RELEASE_DIR (see --help)");
    const QString dir = positional.first();

    if (command == "pack")
        return runPack(dir);
    if (command == "nginx-config")
        return runNginxConfig(parser, dir);

    ListOptions options;
    QString error;
    if (!readListOptions(parser, &options, &error))
        return fail(error);
    const int status = runList(dir, options);
    if (status != 0 || command == "list")
        return status;
    return runPack(dir);
}
