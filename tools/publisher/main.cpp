// update-publisher: turns a release folder into the list file and packages that a web server
// hands out to updaters, and signs it.

#include "publisher.h"
#include "releasesigning.h"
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
       update-publisher keygen KEYFILE

Commands:
  list          Scan RELEASE_DIR and write its list file synclist.syn.win.
  pack          Pack the compressed-type files and the list file into .wqz packages.
  publish       list, then pack; with --sign KEYFILE, then sign.
  sign          Sign a published release again without listing or packing it, e.g. to
                extend the signature's expiry.
  keygen        Make a key pair for signing releases: the private key goes to KEYFILE, the
                public key (for publicKey= in update-utility.ini) is printed.
  nginx-config  Print an nginx server block that serves RELEASE_DIR to updaters.

Run "update-publisher COMMAND --help" for the options of a command.
)";

const char PublishDescription[] = R"(update-publisher publish: list, then pack, then sign.

Scans RELEASE_DIR, writes its list file synclist.syn.win and packs the compressed-type files
and the list into .wqz packages beside them.

With --sign, the release is signed too: the signature file synclist.syn.win.sig is written
last, once the list and every package are done. Updaters that trust a public key (publicKey=
in update-utility.ini) refuse a release without a valid signature by that key. The keys are
checked before anything in RELEASE_DIR is written. Without --sign, the signature file of an
earlier publication is removed, since it would not match the new list.)";

const char SignDescription[] = R"(update-publisher sign: sign a published release again.

Writes a new signature file synclist.syn.win.sig for the list file of RELEASE_DIR as it is,
without listing or packing again: to extend the signature's expiry, or to sign with other
keys. The list's package synclist.syn.win.wqz must unpack to exactly the list file, since
updaters check the package they are served; publish again if it does not.)";

const char KeygenDescription[] = R"(update-publisher keygen: make a key pair for signing releases.

Writes a new Ed25519 private key to KEYFILE, readable by you only; an existing file is never
overwritten. Keep the private key offline and backed up: without it, installations that trust
only this key can be moved to a new key through the full installer alone.

Prints the public key as one line on standard output. Installations trust it with
publicKey=<that line> in update-utility.ini, or through an updater built with
-DUU_DEFAULT_PUBLIC_KEY=<that line>.)";

struct ListOptions
{
    int major = 0;
    int minor = 0;
    Publisher::TypeRules rules;
    QString title;
};

void addListOptions(QCommandLineParser &parser)
{
    parser.addOption({ "version", "Release version, MAJOR.MINOR (required).", "version" });
    parser.addOption({ "type",
                       "Type rule LETTER=GLOB, first match wins; may be repeated. A glob without "
                       "\"/\" matches file names anywhere (c='*.dll'), one with \"/\" the whole "
                       "path (m='tools/*.exe').",
                       "rule" });
    parser.addOption(
        { "default-type", "Type of files no rule matches (default: u).", "letter", "u" });
    parser.addOption({ "title", "First line of the list file.", "text", "update list" });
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

struct SignOptions
{
    QStringList keyFiles;
    QStringList publicKeys;
    int validDays = 0; // 0: the signature does not expire
};

void addSignOptions(QCommandLineParser &parser, const QString &required)
{
    parser.addOption({ "sign",
                       "Sign with the private key in KEYFILE (made with \"update-publisher "
                       "keygen\"). Repeat it to sign with several keys, e.g. the old and the new "
                       "one while installations move to a new key"
                           + required + ".",
                       "keyfile" });
    parser.addOption({ "valid-for",
                       QString("The signature expires DAYS days from now (1 to %1). Updaters then "
                               "refuse the release until it is signed again with "
                               "\"update-publisher sign\", so an old signed list cannot be served "
                               "to them forever. Without it the signature does not expire. "
                               "Needs --sign.")
                           .arg(Publisher::MaxValidDays),
                       "days" });
    parser.addOption({ "public-key",
                       "A public key the installations trust (base64, as keygen prints it and "
                       "publicKey= holds it). Nothing is written unless it belongs to one of the "
                       "--sign keys: a guard against signing with the wrong key. May be "
                       "repeated. Needs --sign.",
                       "key" });
}

bool readSignOptions(const QCommandLineParser &parser, SignOptions *options, QString *error)
{
    options->keyFiles = parser.values("sign");
    options->publicKeys = parser.values("public-key");
    if (options->keyFiles.isEmpty() && (parser.isSet("valid-for") || parser.isSet("public-key"))) {
        *error = "--valid-for and --public-key need --sign KEYFILE";
        return false;
    }
    if (parser.isSet("valid-for")
        && !Publisher::parseValidDays(parser.value("valid-for"), &options->validDays)) {
        *error = QString("--valid-for \"%1\" is not a whole number of days from 1 to %2")
                     .arg(parser.value("valid-for"))
                     .arg(Publisher::MaxValidDays);
        return false;
    }
    return true;
}

bool loadKeys(const SignOptions &options, Publisher::SigningKeys *keys)
{
    QString error;
    const auto warn
        = [](const QString &line) { err() << "update-publisher: " << line << Qt::endl; };
    if (Publisher::loadSigningKeys(options.keyFiles, options.publicKeys, keys, warn, &error))
        return true;
    fail(error);
    return false;
}

int runList(const QString &dir, const ListOptions &options, bool signing)
{
    QString error;
    const int listed = Publisher::writeReleaseList(dir, options.major, options.minor, options.rules,
                                                   options.title, &error);
    if (listed < 0)
        return fail(error);
    out() << "Listed " << listed << " files in " << dir << "/" << Publisher::ReleaseListName
          << " (version " << options.major << "." << options.minor << ")" << Qt::endl;

    // An earlier signature goes with the list it signed; when signing, a new one comes last.
    bool removed = false;
    if (!Publisher::removeSignature(dir, &removed, &error))
        return fail(error);
    if (removed && !signing)
        err() << "update-publisher: removed " << Publisher::SignatureName
              << ": it signed the earlier list and would not match this one (publish with --sign "
                 "to sign the new list)"
              << Qt::endl;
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

int runSign(const QString &dir, const Publisher::SigningKeys &keys, int validDays)
{
    QDateTime expires;
    if (validDays > 0)
        expires = Publisher::expiryAfter(QDateTime::currentDateTimeUtc(), validDays);
    QString error;
    if (!Publisher::signRelease(dir, keys, expires, &error))
        return fail(error);
    QStringList ids;
    for (const QByteArray &key : keys.publicKeys)
        ids.append(QString::fromLatin1(ListSignature::keyId(key)));
    out() << "Signed " << dir << "/" << Publisher::ReleaseListName << " with "
          << (ids.size() == 1 ? "key " : "keys ") << ids.join(", ") << ", "
          << (expires.isValid() ? "valid until " + expires.toString(Qt::ISODate)
                                : QString("without expiry"))
          << Qt::endl;
    return 0;
}

int runKeygen(const QString &keyFile)
{
    QByteArray publicKey;
    QString error;
    if (!Publisher::writeNewKey(keyFile, &publicKey, &error))
        return fail(error);
    out() << ListSignature::publicKeyText(publicKey) << Qt::endl;
    err() << "Private key written to " << keyFile << "; keep it offline and backed up.\n"
          << "Installations trust the public key above with publicKey=<it> in "
             "update-utility.ini."
          << Qt::endl;
    return 0;
}

int runNginxConfig(const QCommandLineParser &parser, const QString &dir)
{
    QString error;
    QString text;
    if (parser.isSet("standalone"))
        text = ServerConfig::nginxStandalone(dir, parser.value("listen"),
                                             parser.value("standalone"), &error);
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
    const QString argument = command == "keygen" ? "KEYFILE" : "RELEASE_DIR";
    if (command == "keygen")
        parser.addPositionalArgument(argument, "The file to write the new private key to.");
    else
        parser.addPositionalArgument(argument, "The release folder.");
    if (command == "list") {
        addListOptions(parser);
    } else if (command == "publish") {
        parser.setApplicationDescription(PublishDescription);
        addListOptions(parser);
        addSignOptions(parser, "");
    } else if (command == "sign") {
        parser.setApplicationDescription(SignDescription);
        addSignOptions(parser, " (at least one is required)");
    } else if (command == "keygen") {
        parser.setApplicationDescription(KeygenDescription);
    } else if (command == "nginx-config") {
        parser.addOption(
            { "listen", "Address and port nginx listens on (default: 80).", "address", "80" });
        parser.addOption({ "standalone",
                           "Print a whole nginx.conf for a private instance run with "
                           "nginx -p PREFIX -c PREFIX/nginx.conf.",
                           "prefix" });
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
        return fail(QString("expected exactly one %1 (see --help)").arg(argument));
    const QString target = positional.first();

    if (command == "keygen")
        return runKeygen(target);
    if (command == "pack")
        return runPack(target);
    if (command == "nginx-config")
        return runNginxConfig(parser, target);

    QString error;
    SignOptions signOptions;
    if ((command == "publish" || command == "sign")
        && !readSignOptions(parser, &signOptions, &error))
        return fail(error);
    if (command == "sign" && signOptions.keyFiles.isEmpty())
        return fail("sign needs at least one --sign KEYFILE");
    ListOptions listOptions;
    if (command != "sign" && !readListOptions(parser, &listOptions, &error))
        return fail(error);

    // Every key is read and checked before anything in the release folder is written, so a
    // wrong key never leaves a half-made release.
    const bool signing = !signOptions.keyFiles.isEmpty();
    Publisher::SigningKeys keys;
    if (signing && !loadKeys(signOptions, &keys))
        return 1;
    if (command == "sign")
        return runSign(target, keys, signOptions.validDays);

    const int listStatus = runList(target, listOptions, signing);
    if (listStatus != 0 || command == "list")
        return listStatus;
    const int packStatus = runPack(target);
    if (packStatus != 0) {
        if (signing)
            err() << "update-publisher: not signed, since packing failed" << Qt::endl;
        return packStatus;
    }
    return signing ? runSign(target, keys, signOptions.validDays) : 0;
}
