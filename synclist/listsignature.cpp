/*
 * Makes and checks the signature files laid out in the header, with Ed25519 through OpenSSL's EVP
 * calls. OpenSSL objects live in unique_ptr wrappers that free them on every return path, and keys
 * are loaded or made, and signatures made or checked, in one library context created on first use.
 * sign() writes the message lines, signs them with each key and appends one signature line per
 * key. verify() parses the same layout, recounts the exact signed prefix, and checks shape, key
 * trust, signature, list digest and expiry in that order, returning the first failure.
 */
#include "listsignature.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <memory>

namespace ListSignature {

namespace {

    // This is the required first line: sign writes it first and verify compares it byte for byte.
    const QByteArray Magic = QByteArrayLiteral("update-utility signature 1");
    constexpr int SignatureSize = 64;

    struct PkeyDeleter
    {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    struct MdContextDeleter
    {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    struct BioDeleter
    {
        void operator()(BIO *bio) const { BIO_free(bio); }
    };
    using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
    using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;
    using Bio = std::unique_ptr<BIO, BioDeleter>;

    // Our own library context: it reads no configuration file, so neither a restricted crypto
    // policy nor a broken openssl.cnf changes what verifies.
    OSSL_LIB_CTX *libraryContext()
    {
        // The context is made once, on first use, because function-local statics initialise once
        // even across threads. A null result is kept, so every later call fails the same way.
        static OSSL_LIB_CTX *const context = [] {
            OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
            // Without the default provider there is no Ed25519, so such a context is freed and
            // null is returned.
            if (c && !OSSL_PROVIDER_load(c, "default")) {
                OSSL_LIB_CTX_free(c);
                c = nullptr;
            }
            return c;
        }();
        return context;
    }

    // Reports the oldest queued OpenSSL error and then empties the queue, so stale errors do not
    // show up in a later report.
    QString opensslError(const char *what)
    {
        char text[256] = "unknown error";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, text, sizeof text);
        ERR_clear_error();
        return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text));
    }

    // An encrypted key would make OpenSSL ask for a passphrase on the terminal; we never do.
    int noPassphrase(char *, int, int, void *)
    {
        return 0;
    }

    // Sets *errorString on every failure, so it must not be null. Accepts only Ed25519 keys and
    // refuses RSA, EC and the rest.
    Pkey readPrivateKey(const QByteArray &pem, QString *errorString)
    {
        OSSL_LIB_CTX *context = libraryContext();
        if (!context) {
            *errorString = opensslError("OpenSSL's default provider cannot be loaded");
            return nullptr;
        }
        Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
        Pkey key(bio ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, noPassphrase, nullptr,
                                                  context, nullptr)
                     : nullptr);
        if (!key) {
            *errorString = opensslError("not a private key in PEM form (or one with a passphrase)");
            return nullptr;
        }
        if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
            *errorString = QStringLiteral("not an Ed25519 private key");
            return nullptr;
        }
        return key;
    }

    // Empty when OpenSSL fails or reports a length other than 32; the callers here take empty as
    // failure.
    QByteArray rawPublicKey(EVP_PKEY *key)
    {
        QByteArray raw(PublicKeySize, Qt::Uninitialized);
        size_t length = size_t(raw.size());
        if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &length)
                != 1
            || length != size_t(PublicKeySize)) {
            ERR_clear_error();
            return QByteArray();
        }
        return raw;
    }

    bool verifySignature(const QByteArray &publicKey, const QByteArray &signature,
                         const QByteArray &message)
    {
        OSSL_LIB_CTX *context = libraryContext();
        if (!context)
            return false;
        Pkey key(EVP_PKEY_new_raw_public_key_ex(
            context, "ED25519", nullptr,
            reinterpret_cast<const unsigned char *>(publicKey.constData()),
            size_t(publicKey.size())));
        MdContext md(EVP_MD_CTX_new());
        // Ed25519 is one-shot: no digest is named, and the whole message goes to EVP_DigestVerify
        // in one call, without update steps.
        const bool ok = key && md
            && EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, context, nullptr, key.get(),
                                       nullptr)
                == 1
            && EVP_DigestVerify(md.get(),
                                reinterpret_cast<const unsigned char *>(signature.constData()),
                                size_t(signature.size()),
                                reinterpret_cast<const unsigned char *>(message.constData()),
                                size_t(message.size()))
                == 1;
        ERR_clear_error();
        return ok;
    }

    // Gives 64 lower-case hex characters, the exact form verify demands on the list-sha256 line.
    QByteArray listDigest(const QByteArray &list)
    {
        return QCryptographicHash::hash(list, QCryptographicHash::Sha256).toHex();
    }

    QByteArray expiryText(const QDateTime &expires)
    {
        // Converts to UTC first, so Qt writes a trailing Z, which verify requires; for example,
        // 13:00 at UTC+1 becomes T12:00:00Z. Milliseconds are not written.
        return expires.toUTC().toString(Qt::ISODate).toLatin1();
    }

    Verdict verdict(Status status, const QString &reason, const QDateTime &expires = QDateTime())
    {
        return Verdict { status, reason, expires };
    }

    // Upper-case hex is refused, so each digest and key id has only one accepted spelling.
    bool isLowerHex(const QByteArray &text, int length)
    {
        if (text.size() != length)
            return false;
        for (const char c : text) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return true;
    }

} // namespace

bool generateKey(QByteArray *privatePem, QByteArray *publicKey, QString *errorString)
{
    OSSL_LIB_CTX *context = libraryContext();
    if (!context) {
        *errorString = opensslError("OpenSSL's default provider cannot be loaded");
        return false;
    }
    Pkey key(EVP_PKEY_Q_keygen(context, nullptr, "ED25519"));
    Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio
        || PEM_write_bio_PrivateKey_ex(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr,
                                       context, nullptr)
            != 1) {
        *errorString = opensslError("cannot make an Ed25519 key");
        return false;
    }
    char *data = nullptr;
    // data points into the BIO's buffer, so it is copied out before bio is freed at return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    *privatePem = QByteArray(data, int(length));
    *publicKey = rawPublicKey(key.get());
    if (publicKey->isEmpty()) {
        *errorString = QStringLiteral("cannot read the new key's public half");
        return false;
    }
    return true;
}

QByteArray publicKeyOf(const QByteArray &privatePem, QString *errorString)
{
    const Pkey key = readPrivateKey(privatePem, errorString);
    if (!key)
        return QByteArray();
    const QByteArray raw = rawPublicKey(key.get());
    if (raw.isEmpty())
        *errorString = QStringLiteral("cannot read the key's public half");
    return raw;
}

QString publicKeyText(const QByteArray &publicKey)
{
    return QString::fromLatin1(publicKey.toBase64());
}

// Blanks around the text are dropped; any other non-base64 character, or a decoded length other
// than 32, gives empty. 32 bytes take 44 characters, one of them '='.
QByteArray parsePublicKey(const QString &text)
{
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != PublicKeySize)
        return QByteArray();
    return decoded.decoded;
}

bool parsePublicKeys(const QString &text, QList<QByteArray> *keys, QString *errorString)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    keys->clear();
    for (const QString &part : text.split(separators, Qt::SkipEmptyParts)) {
        const QByteArray key = parsePublicKey(part);
        if (key.isEmpty()) {
            *errorString
                = QStringLiteral("\"%1\" is not a public key (base64 of 32 bytes)").arg(part);
            keys->clear();
            return false;
        }
        keys->append(key);
    }
    return true;
}

QByteArray keyId(const QByteArray &publicKey)
{
    // Takes the first 8 bytes of the key's SHA-256, as 16 lower-case hex digits; verify uses it
    // only to pick which trusted key to try.
    return QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).left(8).toHex();
}

QByteArray sign(const QByteArray &list, const QList<QByteArray> &privatePems,
                const QDateTime &expires, QString *errorString)
{
    if (privatePems.isEmpty()) {
        *errorString = QStringLiteral("no signing key");
        return QByteArray();
    }
    // Each message line ends in a line feed, and verify takes the signed message as exactly these
    // bytes, so this layout and verify's parsing must change together.
    QByteArray message = Magic + '\n';
    message += "list-sha256 " + listDigest(list) + '\n';
    if (expires.isValid())
        message += "expires " + expiryText(expires) + '\n';

    QByteArray file = message;
    for (const QByteArray &pem : privatePems) {
        const Pkey key = readPrivateKey(pem, errorString);
        if (!key)
            return QByteArray();
        QByteArray signature(SignatureSize, Qt::Uninitialized);
        size_t length = size_t(signature.size());
        MdContext md(EVP_MD_CTX_new());
        if (!md
            || EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, libraryContext(), nullptr,
                                     key.get(), nullptr)
                != 1
            || EVP_DigestSign(md.get(), reinterpret_cast<unsigned char *>(signature.data()),
                              &length, reinterpret_cast<const unsigned char *>(message.constData()),
                              size_t(message.size()))
                != 1
            || length != size_t(SignatureSize)) {
            *errorString = opensslError("cannot sign");
            return QByteArray();
        }
        // The id comes from the key's own public half, so it equals keyId of the matching public
        // key.
        file += "signature " + keyId(rawPublicKey(key.get())) + ' ' + signature.toBase64() + '\n';
    }
    return file;
}

// Cheap structural checks come first; the list digest and the expiry are judged only after a
// trusted signature verifies.
Verdict verify(const QByteArray &signatureFile, const QByteArray &list,
               const QList<QByteArray> &publicKeys, const QDateTime &now)
{
    if (signatureFile.size() > MaxSize)
        return verdict(Status::Malformed, QStringLiteral("the signature file is too long"));
    // A missing final line feed marks a cut-off file. Demanding it also lets chopped(1) remove
    // exactly that line end.
    if (!signatureFile.endsWith('\n'))
        return verdict(Status::Malformed,
                       QStringLiteral("the signature file is truncated (no line end at its end)"));

    // Splitting never gives an empty list: a file of just a line feed yields one empty line, which
    // then fails the magic check.
    const QList<QByteArray> lines = signatureFile.chopped(1).split('\n');
    if (lines.first() != Magic)
        return verdict(Status::Malformed, QStringLiteral("not a signature file"));

    QByteArray digest;
    QDateTime expires;
    // Counts the bytes of the signed prefix so far, starting with the magic line and its line
    // feed.
    qsizetype messageLength = Magic.size() + 1;
    int index = 1;
    // Header lines run until the first signature line. list-sha256 and expires may each appear
    // once; a repeat, an empty line or anything else is Malformed.
    for (; index < lines.size() && !lines.at(index).startsWith("signature "); ++index) {
        const QByteArray &line = lines.at(index);
        messageLength += line.size() + 1;
        if (line.startsWith("list-sha256 ") && digest.isEmpty()) {
            // 12 skips "list-sha256 "; the rest must be exactly 64 lower-case hex digits.
            digest = line.mid(12);
            if (!isLowerHex(digest, 64))
                return verdict(Status::Malformed, QStringLiteral("a malformed list digest"));
        } else if (line.startsWith("expires ") && !expires.isValid()) {
            expires = QDateTime::fromString(QString::fromLatin1(line.mid(8)), Qt::ISODate);
            // 8 skips "expires ". Only a time Qt reads as UTC passes; text with no zone is read as
            // local time and refused.
            if (!expires.isValid() || expires.timeSpec() != Qt::UTC)
                return verdict(Status::Malformed, QStringLiteral("a malformed expiry date"));
        } else {
            return verdict(
                Status::Malformed,
                QStringLiteral("an unknown line: \"%1\"").arg(QString::fromLatin1(line.left(60))));
        }
    }
    if (digest.isEmpty())
        return verdict(Status::Malformed, QStringLiteral("no list digest"));
    if (index == lines.size())
        return verdict(Status::Malformed, QStringLiteral("no signature"));
    // The signed message is the file's own bytes before the first signature line, never a
    // re-rendering of the parsed fields.
    const QByteArray message = signatureFile.left(messageLength);

    // trustedKeySigned separates UnknownKey from BadSignature: a line whose id matches a trusted
    // key but fails to verify counts as a bad signature.
    bool trustedKeySigned = false;
    bool verified = false;
    for (; index < lines.size(); ++index) {
        // A line needs exactly three fields: a doubled or trailing space adds an empty field and
        // makes the line Malformed.
        const QList<QByteArray> fields = lines.at(index).split(' ');
        QByteArray::FromBase64Result signature;
        if (fields.size() == 3)
            signature = QByteArray::fromBase64Encoding(fields.at(2),
                                                       QByteArray::AbortOnBase64DecodingErrors);
        // Only the one spelling of the bytes: base64 leaves spare bits in its last character.
        if (fields.size() != 3 || fields.at(0) != "signature" || !isLowerHex(fields.at(1), 16)
            || !signature || signature.decoded.size() != SignatureSize
            || signature.decoded.toBase64() != fields.at(2)) {
            return verdict(
                Status::Malformed,
                QStringLiteral("a malformed or truncated signature on line %1").arg(index + 1));
        }
        // Every trusted key with this id is tried; one verifying signature from any line suffices,
        // yet every later line must still be well formed.
        for (const QByteArray &key : publicKeys) {
            if (keyId(key) != fields.at(1))
                continue;
            trustedKeySigned = true;
            verified = verified || verifySignature(key, signature.decoded, message);
        }
    }
    if (!trustedKeySigned)
        return verdict(Status::UnknownKey,
                       QStringLiteral("signed only by keys this installation does not trust"));
    if (!verified)
        return verdict(Status::BadSignature, QStringLiteral("the signature does not verify"));
    // From here on, the verdict carries the signed expiry, even when the list does not match.
    if (listDigest(list) != digest)
        return verdict(Status::ListMismatch,
                       QStringLiteral("the list does not match its signature"), expires);
    // The list counts as expired from the instant `now` reaches the expiry; without an expires
    // line, it never expires.
    if (expires.isValid() && now >= expires)
        return verdict(Status::Expired,
                       QStringLiteral("the signed list expired on %1")
                           .arg(QString::fromLatin1(expiryText(expires))),
                       expires);
    return verdict(Status::Valid, QString(), expires);
}

} // namespace ListSignature
