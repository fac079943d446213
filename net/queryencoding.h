#pragma once

#include <QString>

class SyncList;

// The percent-encoding of a query value: the UTF-8 bytes, with every byte of 0x80 or more and
// every byte that could change how the query is read (delimiters, blanks, line breaks, "%")
// written as "%XX" in upper-case hexadecimal. "/" and the other unreserved marks pass.
QString encodeQueryValue(const QString &value);

// key + "=" + the encoded value, followed by "&" unless it is the last field.
QString queryField(const QString &key, const QString &value, bool last);

// The path and query of the request that starts an update and fetches the master list.
QString syncStartPath(const QString &instanceId);

// The path and query of the request for one file of the master list.
QString fileRequestPath(const SyncList &masterList, const QString &instanceId,
                        const QString &file);
