// update-publisher: turns a release folder into the list file and packages that a web server
// hands out to updaters, and signs it.

#include "console.h"
#include "publisher.h"
#include "releasecheck.h"
#include "releasepacking.h"
#include "releasesigning.h"
#include "serverconfig.h"
#include "stagedfiles.h"

#include "synclist/synclist.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Exit statuses: a run that failed changed nothing that is served; wrong usage did nothing.
constexpr int Failed = 1;
// Returned by usage() and for a missing command; run() returns it and main() hands it on as the
// exit status, beside 0 for done and Failed.
constexpr int WrongUsage = 2;

// Printed to stderr with WrongUsage when no command is given, and to stdout with status 0 for
// --help, -h or a bare help.
const char Usage[] = R"(Usage: update-publisher COMMAND [options] RELEASE_DIR
       update-publisher keygen KEYFILE
       update-publisher --help | --version

Makes a release folder ready for updaters to fetch: the list file synclist.syn.win (every file
with its digest and type), zlib packages (.wqz) and, if you sign, a signature; and prints an
nginx configuration that serves it.

Commands:
  publish       Scan RELEASE_DIR, write its list, pack it and, with --sign, sign it. All or
                nothing: when anything is wrong, every problem is named and nothing is changed.
  verify        Check a published release: every listed file and package is there and holds
                what the list says.
  nginx-config  Print an nginx configuration that serves a published RELEASE_DIR.
  sign          Sign a published release again, e.g. to extend the signature's expiry.
  keygen        Make a key pair for signing releases.
  list          The first half of publish: only write the list file.
  pack          The second half of publish: pack what the list file (made by list) names.

Run "update-publisher COMMAND --help" for the options of a command.
Exit status: 0 done, 1 failed (nothing new is served), 2 wrong usage.
)";

// Appended by helpText() only for list and publish, the commands whose options decide what is
// listed and with which type.
const char ReleaseRules[] = R"(
Every file in RELEASE_DIR is listed, or the run fails naming it. What cannot be listed:
  - symbolic links: the server never follows a link, so updaters could not fetch one;
    replace a link with a copy of what it points to
  - hidden files and folders (names starting with "."): updaters never see them in an
    installation, and would fetch them again on every run
  - names a list file cannot carry: a comma, a backslash, a control character, a character
    outside Latin-1, white space at the start or end of the path, a name that is not UTF-8
  - folders and files that cannot be read; devices, pipes and sockets
  - files of a packed type (c, e, v) of 4 GiB or more
NAME.wqz beside a file NAME of a packed type (in this list or the one the folder holds) is that
file's package and is not listed; any other .wqz file is listed like every file.

Type letters tell updaters what to do with a file (--type, --default-type):
  u  an ordinary file: fetched when missing or different (the default)
  c  sent as a package and unpacked on arrival; e is the same
  v  sent as a package, and fetched only when missing
  i  fetched only when missing, so local changes are kept; k is the same
  b  a notice: shown to the user after download
  m  a program: started after download once its digest matches
Any other letter is an ordinary file to updaters; it is accepted with a warning.
Globs match case-sensitively (*.dll does not match Big.DLL) unless --ignore-case is given.)";

// Each description below becomes the parser's application description for its command, so it heads
// that command's --help.
const char ListDescription[] = R"(update-publisher list: write the list file of a release.

Scans RELEASE_DIR and writes its list file synclist.syn.win, nothing else. Updaters do not see
it until "update-publisher pack" has packed it; "update-publisher publish" does both.)";

const char PackDescription[] = R"(update-publisher pack: pack a listed release.

Packs the files of packed types that the list file synclist.syn.win names, and the list, into
.wqz packages beside them. Every listed file is first checked to be there and unchanged since it
was listed (files that are not packed are read again); only when all are, the new packages
replace the old ones, the list's package last. The signature of an earlier list is removed.)";

const char PublishDescription[] = R"(update-publisher publish: make a release folder ready to serve.

Scans RELEASE_DIR, writes its list file synclist.syn.win, and packs the files of packed types
and the list into .wqz packages beside them. With --sign, the release is signed too: the
signature file synclist.syn.win.sig is written last. Updaters that trust a public key
(publicKey= in update-utility.ini) refuse a release without a valid signature by that key;
without --sign, the signature of an earlier publication is removed.

All or nothing: the keys are checked first, every file is checked before anything is written,
and the new files are written beside the old ones and replace them only when all are ready,
the list's package (what updaters fetch first) last, then the signature. A failed run leaves
the folder as it was, so publishing again over a live release is safe.

Example:
  update-publisher publish /srv/update/3.12 --release-version 3.12 \
      --type c='*.dll' --type m='tools/*.exe' --type b='notes/*.txt')";

const char VerifyDescription[] = R"(update-publisher verify: check a published release.

Reads every file the list file of RELEASE_DIR names and checks it is a regular file that matches
its digest, that every package unpacks to its file, that the list's package holds the list, and
that a signature, if there is one, is for this list and has not expired (with --public-key: is
valid for that key). Every problem is named; the exit status is 1 when there is any.)";

const char NginxDescription[] = R"(update-publisher nginx-config: print an nginx configuration.

Prints a server block that serves the published release in RELEASE_DIR to updaters, with its
version; with --standalone, a whole nginx.conf for a private nginx. Fails when the release is not
published completely (a listed file or package missing, or the list not packed), since its
first request would fail. Symbolic links inside the release are never followed.)";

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

// Filled by readListOptions() for list and publish only; runList() and runPublish() hand it to
// Publisher::listRelease().
struct ListOptions
{
    int major = 0;
    int minor = 0;
    Publisher::TypeRules rules;
    QString title;
};

void addListOptions(QCommandLineParser &parser)
{
    parser.addOption({ "release-version",
                       "The release's version, MAJOR.MINOR, e.g. 3.12 (required). Each release "
                       "needs a version higher than the one before.",
                       "version" });
    // The name it had first; update-publisher --version tells the tool's own version.
    QCommandLineOption oldName("version", "Same as --release-version.", "version");
    oldName.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(oldName);
    parser.addOption({ "type",
                       "Type rule LETTER=GLOB, first match wins; may be repeated. A glob without "
                       "\"/\" matches file names anywhere (c='*.dll'), one with \"/\" the whole "
                       "path (m='tools/*.exe'); \"*\" does not match \"/\". The letters are "
                       "explained below.",
                       "rule" });
    // Has a default, so setDefaultType() always receives a value.
    parser.addOption(
        { "default-type", "Type of files no rule matches (default: u).", "letter", "u" });
    parser.addOption({ "ignore-case",
                       "Let the globs of --type match regardless of case (*.dll matches "
                       "Big.DLL)." });
    parser.addOption({ "title",
                       "First line of the list file: one line of Latin-1 text, at most 98 "
                       "characters (default: \"update list\").",
                       "text", "update list" });
}

// The options' values, or false with *usageError set.
bool readListOptions(const QCommandLineParser &parser, Console &console, ListOptions *options,
                     QString *usageError)
{
    // Exactly one of the two names must be set: both, or neither, is a usage error.
    const bool named = parser.isSet("release-version");
    if (named == parser.isSet("version")) {
        *usageError = named ? "give the version once, with --release-version"
                            : "--release-version MAJOR.MINOR is required";
        return false;
    }
    const QString version = parser.value(named ? "release-version" : "version");
    // parseVersion() fills major and minor; a refused text leaves the run with a usage error
    // naming it.
    if (!Publisher::parseVersion(version, &options->major, &options->minor)) {
        *usageError = QString("version \"%1\" is not MAJOR.MINOR (e.g. 3.12)").arg(version);
        return false;
    }

    options->rules.setIgnoreCase(parser.isSet("ignore-case"));
    // Rules are added in command-line order, which is the order the help calls first match wins;
    // the first refused rule stops reading with add()'s message.
    for (const QString &rule : parser.values("type")) {
        if (!options->rules.add(rule, usageError))
            return false;
    }
    if (!options->rules.setDefaultType(parser.value("default-type"), usageError))
        return false;
    // A letter without meaning is only a warning. When its lower case is a known type a hint is
    // added: "C" gets "did you mean "c"?".
    for (const QString &letter : options->rules.lettersWithoutMeaning()) {
        const QString lower = letter.toLower();
        console.warn(
            QString("type \"%1\" has no meaning of its own: updaters treat its files as "
                    "ordinary files (u)%2")
                .arg(letter,
                     lower != letter && Publisher::isKnownType(lower)
                         ? QString("; type letters are lower-case: did you mean \"%1\"?").arg(lower)
                         : QString()));
    }

    options->title = parser.value("title");
    QString error;
    // The title is checked by having an empty SyncList render its file text with it; an empty
    // result means it was refused, with the reason in error.
    if (SyncList(QString(), 0, 0).fileText(options->title, &error).isEmpty()) {
        *usageError = QString("--title \"%1\": %2").arg(options->title, error);
        return false;
    }
    return true;
}

// Read for publish and sign; validDays stays 0 when --valid-for is absent, and expiryFor() turns 0
// into no expiry.
struct SignOptions
{
    QStringList keyFiles;
    QStringList publicKeys;
    int validDays = 0; // 0: the signature does not expire
};

// required is appended to the --sign description: empty for publish, a note that a key is needed
// for sign.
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

bool readSignOptions(const QCommandLineParser &parser, SignOptions *options, QString *usageError)
{
    options->keyFiles = parser.values("sign");
    options->publicKeys = parser.values("public-key");
    // --valid-for or --public-key without any --sign is refused; a sign run with none of the three
    // is refused later in run().
    if (options->keyFiles.isEmpty() && (parser.isSet("valid-for") || parser.isSet("public-key"))) {
        *usageError = "--valid-for and --public-key need --sign KEYFILE";
        return false;
    }
    if (parser.isSet("valid-for")
        && !Publisher::parseValidDays(parser.value("valid-for"), &options->validDays)) {
        *usageError = QString("--valid-for \"%1\" is not a whole number of days from 1 to %2")
                          .arg(parser.value("valid-for"))
                          .arg(Publisher::MaxValidDays);
        return false;
    }
    return true;
}

void addPreviousOption(QCommandLineParser &parser)
{
    parser.addOption({ "previous",
                       "An earlier release (its folder or its list file): the summary then also "
                       "tells how many files and bytes an installation of it downloads.",
                       "release" });
}

// problems is taken by value, so sorting leaves the caller's list alone. The stable sort orders by
// path case-insensitively and keeps the order of several problems of one path.
void printProblems(Console &console, const QString &what, Publisher::Problems problems)
{
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Publisher::Problem &a, const Publisher::Problem &b) {
                         return QString::compare(a.path, b.path, Qt::CaseInsensitive) < 0;
                     });
    console.error(
        QString("%1: %2:").arg(what, Console::count(problems.size(), "problem", "problems")));
    QStringList advice;
    for (const Publisher::Problem &problem : std::as_const(problems)) {
        console.note(QString("  ") + Publisher::problemLine(problem));
        // Advice is collected once per distinct text and printed after all problems, in the order
        // it was first seen.
        if (!problem.advice.isEmpty() && !advice.contains(problem.advice))
            advice.append(problem.advice);
    }
    for (const QString &text : std::as_const(advice))
        console.note(text);
}

// Absolute and cleaned, so messages and the Publisher calls use one form: "./3.12/" started in
// /srv/update becomes "/srv/update/3.12".
QString releaseRoot(const QString &dir)
{
    return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

bool checkFolder(Console &console, const QString &dir)
{
    if (QFileInfo(dir).isDir())
        return true;
    console.error(QString("%1: not a folder").arg(dir));
    return false;
}

// Warnings met while loading go to console.warn(); a leading "warning: " is cut first because
// warn() adds its own "update-publisher: warning: " prefix. A failure prints the error and returns
// false.
bool loadKeys(Console &console, const SignOptions &options, Publisher::SigningKeys *keys)
{
    QString error;
    if (Publisher::loadSigningKeys(
            options.keyFiles, options.publicKeys, keys,
            [&console](const QString &line) {
                console.warn(line.startsWith("warning: ") ? line.mid(9) : line);
            },
            &error))
        return true;
    console.error(error);
    return false;
}

// Text for the summaries, e.g. "keys ID1, ID2, without expiry", or "key ID, valid until" with an
// ISO date when an expiry is set.
QString signedText(const Publisher::SigningKeys &keys, const QDateTime &expires)
{
    QStringList ids;
    for (const QByteArray &key : keys.publicKeys)
        ids.append(QString::fromLatin1(ListSignature::keyId(key)));
    return QString("%1 %2, %3")
        .arg(ids.size() == 1 ? "key" : "keys", ids.join(", "),
             expires.isValid() ? "valid until " + expires.toString(Qt::ISODate)
                               : QString("without expiry"));
}

// 0 days gives an invalid QDateTime, which signedText() reports as without expiry.
QDateTime expiryFor(int validDays)
{
    return validDays > 0 ? Publisher::expiryAfter(QDateTime::currentDateTimeUtc(), validDays)
                         : QDateTime();
}

// Lists the release and writes only the list file through StagedFiles; commit() runs only when
// write() succeeded, and a failure at either prints its error and returns Failed.
int runList(Console &console, const QString &dir, const ListOptions &options)
{
    const QString root = releaseRoot(dir);
    Publisher::ReleaseList list;
    Publisher::Problems problems;
    if (!Publisher::listRelease(root, options.major, options.minor, options.rules, options.title,
                                Publisher::packagedPaths(root), console, &list, &problems)) {
        printProblems(console, QString("cannot list %1").arg(root), problems);
        return Failed;
    }
    QString error;
    StagedFiles staged(root);
    if (!staged.write(Publisher::ReleaseListName, list.text, &error) || !staged.commit(&error)) {
        console.error(error);
        return Failed;
    }
    console.print(QString("Listed %1 in %2/%3 (version %4.%5)")
                      .arg(Console::count(list.files.size(), "file", "files"), root,
                           Publisher::ReleaseListName)
                      .arg(options.major)
                      .arg(options.minor));
    return 0;
}

// Packs a listed release and prints what a publisher wants to know of it.
int packAndSummarize(Console &console, const QString &root, Publisher::PackRequest request,
                     const SyncList *earlier, const QString &earlierName, const QString &signedBy)
{
    Publisher::PackResult result;
    Publisher::Problems problems;
    const Publisher::ReleaseList list = request.list;
    if (!Publisher::packRelease(request, console, &result, &problems)) {
        printProblems(console, QString("cannot publish %1 (nothing in it was changed)").arg(root),
                      problems);
        return Failed;
    }
    // Only a warning: the run itself succeeded.
    if (result.signatureRemoved)
        console.warn(QString("removed %1: it signed the earlier list and would not match this "
                             "one (publish with --sign to sign the new list)")
                         .arg(Publisher::SignatureName));

    console.print(
        QString("Published %1, version %2.%3:").arg(root).arg(list.major).arg(list.minor));
    console.print(
        QString("  %1 listed in %2")
            .arg(Console::count(list.files.size(), "file", "files"), Publisher::ReleaseListName));
    console.print(QString("  %1 written, and the list's package %2")
                      .arg(Console::count(result.packages, "package", "packages"),
                           Publisher::ListPackageName));
    if (!result.removedPackages.isEmpty())
        console.print(QString("  %1 the new list no longer needs removed: %2")
                          .arg(Console::count(result.removedPackages.size(), "package", "packages"),
                               result.removedPackages.join(", ")));
    // Counts what an installation fetches from the sizes packRelease() reports; nullptr stands for
    // a new installation, earlier for one of that list.
    const auto downloads = [&](const SyncList *from) {
        const Publisher::Downloads d
            = Publisher::downloadsFrom(list, result.sentSizes, result.listPackageSize, from);
        return QString("%1, %2").arg(Console::count(d.files, "file", "files"),
                                     Console::bytesText(d.bytes));
    };
    console.print(QString("  a new installation downloads %1").arg(downloads(nullptr)));
    if (earlier)
        console.print(QString("  an installation of %1 (version %2.%3) downloads %4")
                          .arg(earlierName)
                          .arg(earlier->majorVersion())
                          .arg(earlier->minorVersion())
                          .arg(downloads(earlier)));
    if (!signedBy.isEmpty())
        console.print(QString("  signed with %1").arg(signedBy));
    return 0;
}

// Three outcomes: no --previous gives null with *ok true; a list that cannot be loaded gives null
// with *ok false and an error printed; otherwise the loaded list. Callers test *ok, not the
// pointer.
std::unique_ptr<SyncList> loadEarlier(Console &console, const QCommandLineParser &parser, bool *ok)
{
    *ok = true;
    if (!parser.isSet("previous"))
        return nullptr;
    QString error;
    auto earlier = Publisher::loadEarlierList(parser.value("previous"), &error);
    if (!earlier) {
        console.error(QString("--previous: %1").arg(error));
        *ok = false;
    }
    return earlier;
}

// Packs a list made earlier by list: the list file is read, not written again, and nothing is
// signed, so signedBy is empty.
int runPack(Console &console, const QCommandLineParser &parser, const QString &dir)
{
    const QString root = releaseRoot(dir);
    bool ok = false;
    const auto earlier = loadEarlier(console, parser, &ok);
    if (!ok)
        return Failed;
    Publisher::PackRequest request;
    request.root = root;
    QString error;
    if (!Publisher::readReleaseList(root, &request.list, &error)) {
        console.error(error + "; make the list first (update-publisher list)");
        return Failed;
    }
    request.earlierPackaged = Publisher::packagedPaths(root);
    return packAndSummarize(console, root, request, earlier.get(), parser.value("previous"),
                            QString());
}

int runPublish(Console &console, const QCommandLineParser &parser, const QString &dir,
               const ListOptions &options, const SignOptions &signOptions,
               const Publisher::SigningKeys &keys)
{
    const QString root = releaseRoot(dir);
    bool ok = false;
    // Read before anything changes: it may be this very folder's list.
    const auto earlier = loadEarlier(console, parser, &ok);
    if (!ok)
        return Failed;

    Publisher::PackRequest request;
    request.root = root;
    // Unlike pack, the list text is new here, so packRelease() also writes the list file.
    request.writeListFile = true;
    // Computed once, before anything is written, and used both for listing and for packing, so
    // both see the same earlier state.
    request.earlierPackaged = Publisher::packagedPaths(root);
    Publisher::Problems problems;
    if (!Publisher::listRelease(root, options.major, options.minor, options.rules, options.title,
                                request.earlierPackaged, console, &request.list, &problems)) {
        printProblems(console, QString("cannot publish %1 (nothing in it was changed)").arg(root),
                      problems);
        return Failed;
    }

    QString signedBy;
    // Signing happens before packing, so a signing failure returns Failed before anything in the
    // folder is written. An empty signature means failure, with the reason in error.
    if (!keys.privatePems.isEmpty()) {
        const QDateTime expires = expiryFor(signOptions.validDays);
        QString error;
        request.signature
            = ListSignature::sign(request.list.text, keys.privatePems, expires, &error);
        if (request.signature.isEmpty()) {
            console.error(error);
            return Failed;
        }
        signedBy = signedText(keys, expires);
    }
    return packAndSummarize(console, root, request, earlier.get(), parser.value("previous"),
                            signedBy);
}

// Uses the options run() built: every file read, the signature checked, and any --public-key
// values required.
int runVerify(Console &console, const QString &dir, const Publisher::CheckOptions &options)
{
    const QString root = releaseRoot(dir);
    Publisher::CheckResult result;
    Publisher::Problems problems;
    if (!Publisher::checkRelease(root, options, console, &result, &problems)) {
        printProblems(console, QString("%1 is not served as its list says").arg(root), problems);
        return Failed;
    }
    console.print(QString("Verified %1, version %2.%3: %4 and %5 match the list%6")
                      .arg(root)
                      .arg(result.list.major)
                      .arg(result.list.minor)
                      .arg(Console::count(result.list.files.size(), "file", "files"),
                           Console::count(result.packages, "package", "packages"),
                           result.signedRelease ? QString(", and so does its signature")
                                                : QString(" (not signed)")));
    return 0;
}

// dir is used as given, not through releaseRoot(), so the message names the folder as typed.
int runSign(Console &console, const QString &dir, const Publisher::SigningKeys &keys, int validDays)
{
    const QDateTime expires = expiryFor(validDays);
    QString error;
    if (!Publisher::signRelease(dir, keys, expires, &error)) {
        console.error(error);
        return Failed;
    }
    console.print(QString("Signed %1/%2 with %3")
                      .arg(dir, Publisher::ReleaseListName, signedText(keys, expires)));
    return 0;
}

// The public key goes to stdout through print() and the reminder to stderr through note(), so
// stdout holds only the key line.
int runKeygen(Console &console, const QString &keyFile)
{
    QByteArray publicKey;
    QString error;
    if (!Publisher::writeNewKey(keyFile, &publicKey, &error)) {
        console.error(error);
        return Failed;
    }
    console.print(ListSignature::publicKeyText(publicKey));
    console.note(QString("Private key written to %1; keep it offline and backed up.\n"
                         "Installations trust the public key above with publicKey=<it> in "
                         "update-utility.ini.")
                     .arg(keyFile));
    return 0;
}

// The folder is checked before its root is made, and checkRelease() runs with default
// CheckOptions, unlike verify. The configuration is written straight to stdout in UTF-8, not
// through the console, and ServerConfig receives dir as given.
int runNginxConfig(Console &console, const QCommandLineParser &parser, const QString &dir)
{
    QString error;
    if (!checkFolder(console, dir))
        return Failed;
    const QString root = releaseRoot(dir);
    Publisher::CheckResult result;
    Publisher::Problems problems;
    if (!Publisher::checkRelease(root, Publisher::CheckOptions(), console, &result, &problems)) {
        printProblems(console, QString("%1 is not published completely").arg(root), problems);
        return Failed;
    }
    const QString text = parser.isSet("standalone")
        ? ServerConfig::nginxStandalone(dir, parser.value("listen"), parser.value("standalone"),
                                        &error)
        : ServerConfig::nginxSite(dir, parser.value("listen"), &error);
    if (text.isEmpty()) {
        console.error(error);
        return Failed;
    }
    std::fputs(text.toUtf8().constData(), stdout);
    return 0;
}

// Replaces the part of the first help line before its newline with the command's own usage; the
// original newline stays after the new one.
QString helpText(const QCommandLineParser &parser, const QString &command, const QString &argument,
                 bool releaseRules)
{
    QString text = parser.helpText();
    // Qt names the executable as it was started; the command belongs there too.
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    text.replace(0, lineEnd,
                 QString("Usage: update-publisher %1 [options] %2\n").arg(command, argument));
    if (releaseRules)
        text += QLatin1String(ReleaseRules) + QLatin1Char('\n');
    return text;
}

// usage() uses this to tell whether a command has its own help to point to.
const QStringList Commands
    = { "list", "pack", "publish", "verify", "sign", "keygen", "nginx-config" };

// Prints the message with a pointer to the right help: the command's own for a known command, the
// general one otherwise. Always returns WrongUsage.
int usage(Console &console, const QString &command, const QString &message)
{
    console.error(message
                  + (Commands.contains(command)
                         ? QString(" (see update-publisher %1 --help)").arg(command)
                         : QString(" (see update-publisher --help)")));
    return WrongUsage;
}

// args holds the program name first, then the command; it is taken by value because help and the
// parser rewrite it.
int run(Console &console, QStringList args)
{
    const QString command = args.value(1);
    if (command.isEmpty()) {
        std::fputs(Usage, stderr);
        return WrongUsage;
    }
    // A bare "help" shows the general usage; "help COMMAND" has at least three arguments here,
    // since size 2 is handled by this test.
    if (command == "--help" || command == "-h" || (command == "help" && args.size() == 2)) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (command == "--version" || command == "-v") {
        std::printf("update-publisher %s\n", UU_VERSION);
        return 0;
    }
    if (command == "help") {
        // "help COMMAND" is "COMMAND --help".
        args = QStringList { args.first(), args.at(2), "--help" };
        return run(console, args);
    }
    // The command is removed so the parser sees the program name, then only options and the one
    // positional argument.
    args.removeAt(1);

    QCommandLineParser parser;
    parser.addHelpOption();
    // keygen takes a key file, every other command a release folder; the name is used in the
    // positional argument, the help's usage line and the count error.
    const QString argument = command == "keygen" ? "KEYFILE" : "RELEASE_DIR";
    if (command == "keygen")
        parser.addPositionalArgument(argument, "The file to write the new private key to.");
    else
        parser.addPositionalArgument(argument, "The release folder.");
    bool releaseRules = false;
    if (command == "list") {
        parser.setApplicationDescription(ListDescription);
        addListOptions(parser);
        releaseRules = true;
    } else if (command == "pack") {
        parser.setApplicationDescription(PackDescription);
        addPreviousOption(parser);
    } else if (command == "publish") {
        parser.setApplicationDescription(PublishDescription);
        addListOptions(parser);
        addPreviousOption(parser);
        addSignOptions(parser, "");
        releaseRules = true;
    } else if (command == "verify") {
        parser.setApplicationDescription(VerifyDescription);
        parser.addOption({ "public-key",
                           "A public key the installations trust (base64): the signature must "
                           "be valid for it. May be repeated.",
                           "key" });
    } else if (command == "sign") {
        parser.setApplicationDescription(SignDescription);
        addSignOptions(parser, " (at least one is required)");
    } else if (command == "keygen") {
        parser.setApplicationDescription(KeygenDescription);
    } else if (command == "nginx-config") {
        parser.setApplicationDescription(NginxDescription);
        parser.addOption(
            { "listen", "Address and port nginx listens on (default: 80).", "address", "80" });
        parser.addOption({ "standalone",
                           "Print a whole nginx.conf for a private instance run with "
                           "nginx -p PREFIX -c PREFIX/nginx.conf.",
                           "prefix" });
    } else {
        // An unknown command returns before parsing, so each later branch only meets the seven
        // known commands.
        return usage(console, command, QString("unknown command \"%1\"").arg(command));
    }

    // Unknown options and missing option values end here with the parser's own text.
    if (!parser.parse(args))
        return usage(console, command, parser.errorText());
    if (parser.isSet("help")) {
        std::fputs(helpText(parser, command, argument, releaseRules).toLocal8Bit().constData(),
                   stdout);
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    // Zero or several positional arguments are both refused.
    if (positional.size() != 1)
        return usage(console, command, QString("expected exactly one %1").arg(argument));
    const QString target = positional.first();

    // Every option is checked before anything is read or written.
    QString usageError;
    SignOptions signOptions;
    // Sign options are read before list options, so for publish a bad --valid-for is reported
    // before any type-letter warnings are printed.
    if ((command == "publish" || command == "sign")
        && !readSignOptions(parser, &signOptions, &usageError))
        return usage(console, command, usageError);
    if (command == "sign" && signOptions.keyFiles.isEmpty())
        return usage(console, command, "sign needs at least one --sign KEYFILE");
    ListOptions listOptions;
    if ((command == "list" || command == "publish")
        && !readListOptions(parser, console, &listOptions, &usageError))
        return usage(console, command, usageError);
    // Built for every command but only used by verify, which reads every file and checks the
    // signature.
    Publisher::CheckOptions checkOptions;
    checkOptions.readFiles = true;
    checkOptions.signature = true;
    // For any command but verify this loops over an empty list; each --public-key value is parsed
    // into checkOptions.publicKeys, and the first refused one ends the run.
    for (const QString &text : command == "verify" ? parser.values("public-key") : QStringList()) {
        if (!ListSignature::parsePublicKeys(text, &checkOptions.publicKeys, &usageError))
            return usage(console, command, "--public-key: " + usageError);
    }

    // keygen and nginx-config come before checkFolder(): keygen's target is a file, and
    // nginx-config checks its folder itself.
    if (command == "keygen")
        return runKeygen(console, target);
    if (command == "nginx-config")
        return runNginxConfig(console, parser, target);
    if (!checkFolder(console, target))
        return Failed;
    if (command == "pack")
        return runPack(console, parser, target);
    if (command == "verify")
        return runVerify(console, target, checkOptions);
    if (command == "list")
        return runList(console, target, listOptions);

    // Every key is read and checked before anything in the release folder is written, so a
    // wrong key never leaves a half-made release.
    Publisher::SigningKeys keys;
    // With no --sign the keys stay empty, and runPublish() then skips signing.
    if (!signOptions.keyFiles.isEmpty() && !loadKeys(console, signOptions, &keys))
        return Failed;
    if (command == "sign")
        return runSign(console, target, keys, signOptions.validDays);
    // Only publish is left here, since every other command returned above.
    return runPublish(console, parser, target, listOptions, signOptions, keys);
}

} // namespace

int main(int argc, char *argv[])
{
    // QCoreApplication is created first; run() takes its argument list, and the console decides
    // here whether stdout is a terminal.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("update-publisher");
    QCoreApplication::setApplicationVersion(UU_VERSION);
    Console console;
    return run(console, app.arguments());
}
