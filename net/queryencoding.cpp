/*
 * Builds the request paths sent to the update server. Each query value is turned into UTF-8 and
 * percent-encoded byte by byte, then the pairs are joined as key=value with "&" between them. Both
 * paths put fixed keys in a fixed order after the script's path; only the id, the list's version
 * numbers, the compressed flag and the file name vary.
 */
#include "queryencoding.h"

#include "synclist/synclist.h"

#include <QByteArray>

namespace {

bool needsEscape(unsigned char byte)
{
    // Every byte of a multi-byte UTF-8 character is 0x80 or more, so each one is escaped on its
    // own.
    if (byte >= 0x80)
        return true;
    static constexpr char escaped[] = "+<>#@\"&%$:,;?={}|^~[]'`\\ \n\t\r";
    for (const char *c = escaped; *c; ++c) {
        if (byte == static_cast<unsigned char>(*c))
            return true;
    }
    return false;
}

} // namespace

QString encodeQueryValue(const QString &value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    // Three bytes per input byte covers the worst case, where every byte becomes "%XX", so the
    // loop never grows the buffer.
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte)) {
            out += '%';
            // High nibble, then low nibble: a space (0x20) becomes "%20", and the UTF-8 byte 0xC3
            // becomes "%C3".
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    // Only ASCII is left in out, so reading it as Latin-1 yields the same characters.
    return QString::fromLatin1(out);
}

QString queryField(const QString &key, const QString &value, bool last)
{
    QString field = key + QLatin1Char('=') + encodeQueryValue(value);
    if (!last)
        field += QLatin1Char('&');
    return field;
}

QString syncStartPath(const QString &instanceId)
{
    return QStringLiteral("/wqsync/") + QStringLiteral("wqsyncstart.php?")
           + queryField(QStringLiteral("bv"), QStringLiteral("1"), false)
           + queryField(QStringLiteral("id"), instanceId, false)
           + queryField(QStringLiteral("c"), QStringLiteral("t"), false)
           + queryField(QStringLiteral("os"), QStringLiteral("win"), true);
}

QString fileRequestPath(const SyncList &masterList, const QString &instanceId,
                        const QString &file)
{
    // The "c" value follows the list's own flag for this file. The file name goes last in "dl" and
    // is escaped like any other value, so a name holding "&" or "=" cannot add fields.
    const QString compressed =
        masterList.isCompressed(file) ? QStringLiteral("t") : QStringLiteral("f");
    return QStringLiteral("/wqsync/") + QStringLiteral("wqsync.php?")
           + queryField(QStringLiteral("bv"), QStringLiteral("1"), false)
           + queryField(QStringLiteral("jv"), QString::number(masterList.majorVersion()), false)
           + queryField(QStringLiteral("nv"), QString::number(masterList.minorVersion()), false)
           + queryField(QStringLiteral("id"), instanceId, false)
           + queryField(QStringLiteral("c"), compressed, false)
           + queryField(QStringLiteral("os"), QStringLiteral("win"), false)
           + queryField(QStringLiteral("dl"), file, true);
}
